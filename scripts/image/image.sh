# shellcheck shell=bash
# Sourced by scripts/build-image and scripts/check-image, from the top of the
# tree after scripts/deps.sh: where the image goes, podman's settings, the
# tools, emulation of the other architecture and the local debian:12 base.

# IMAGE_ARCHIVE may name another archive to check.
IMAGE_ARCHIVE=${IMAGE_ARCHIVE:-build/image/health-server.oci.tar}
# The name the archive gives the image when it is loaded.
IMAGE_NAME=${IMAGE_NAME:-health-server:latest}
IMAGE_ARCHS=(amd64 arm64)
# The build stage's base, as deploy/Dockerfile names it.
IMAGE_BASE=docker.io/library/debian:12

export CONTAINERS_CONF="$PWD/scripts/image/containers.conf"

# Rootful podman: the scripts run as root, through sudo when they can.
image_need_root() {
    [ "$(id -u)" -eq 0 ] && return 0
    command -v sudo >/dev/null || {
        echo "$(basename "$0"): needs root for podman" >&2
        exit 1
    }
    exec sudo "$0" "$@"
}

image_tools() {
    need_packages podman skopeo runc qemu-user-static ca-certificates git "$@"
}

# The qemu name of a Debian architecture: amd64 -> x86_64, arm64 -> aarch64.
image_qemu_arch() {
    case "$1" in
    amd64) echo x86_64 ;;
    arm64) echo aarch64 ;;
    *) return 1 ;;
    esac
}

# image_emulation: every architecture in IMAGE_ARCHS that is not this
# machine's runs through qemu. The F flag opens the emulator at registration,
# so it works inside containers, whose roots do not hold it.
image_emulation() {
    local dir=/proc/sys/fs/binfmt_misc host arch name
    host=$(dpkg --print-architecture)
    [ -e "$dir/register" ] || mount -t binfmt_misc binfmt_misc "$dir"
    for arch in "${IMAGE_ARCHS[@]}"; do
        [ "$arch" = "$host" ] && continue
        name=qemu-$(image_qemu_arch "$arch")
        [ -e "$dir/$name" ] || cat "/usr/lib/binfmt.d/$name.conf" >"$dir/register"
        grep -qx enabled "$dir/$name" || {
            echo "$name is registered but disabled in $dir" >&2
            return 1
        }
    done
}

# image_mirror: the Debian archive this machine's apt uses.
image_mirror() {
    local uri
    uri=$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
        tr ' ' '\n' | grep -v -e security -e '^$' | head -n 1 || true)
    if [ -z "$uri" ]; then
        uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            awk '$1 == "deb" && !/security/ { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) { print $i; exit } }')
    fi
    echo "${uri:-http://deb.debian.org/debian}"
}

# image_base: with no registry to pull debian:12 from, makes it here from
# Debian's packages, unless a local one exists. Its apt gets this machine's
# sources and their settings (proxy, validity), so that the Dockerfile's own
# apt-get reaches the same archive; they live only in the local image.
image_base() {
    podman image exists "$IMAGE_BASE" && return 0
    need_packages debootstrap
    local root=build/image/base-root proxy=
    # A failed debootstrap may leave /proc mounted in the root: stay on this
    # file system.
    rm -rf --one-file-system "$root"
    mkdir -p "$root"
    eval "$(apt-config shell proxy Acquire::http::Proxy)"
    echo "== debian:12 from debootstrap (minbase, $(dpkg --print-architecture))"
    http_proxy=${proxy:-${http_proxy:-}} debootstrap --variant=minbase bookworm "$root" "$(image_mirror)" \
        >build/image/debootstrap.log 2>&1 || {
        tail -20 build/image/debootstrap.log >&2
        return 1
    }
    rm -f "$root"/etc/apt/sources.list "$root"/var/cache/apt/archives/*.deb
    rm -rf "$root"/var/lib/apt/lists/*
    find /etc/apt/sources.list.d -maxdepth 1 -type f \( -name '*.sources' -o -name '*.list' \) \
        -exec cp -t "$root/etc/apt/sources.list.d/" {} +
    [ ! -f /etc/apt/sources.list ] || cp /etc/apt/sources.list "$root/etc/apt/"
    grep -l 'Acquire' /etc/apt/apt.conf.d/* 2>/dev/null |
        xargs -r cp -t "$root/etc/apt/apt.conf.d/"
    # As in Debian's own images: a build container needs no fsync per file.
    echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/docker-apt-speedup"
    tar -C "$root" -c . | podman import -q --arch "$(dpkg --print-architecture)" \
        --change 'CMD ["bash"]' - "$IMAGE_BASE" >/dev/null
    rm -rf --one-file-system "$root"
}
