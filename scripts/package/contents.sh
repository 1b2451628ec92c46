# shellcheck shell=bash
# Sourced by scripts/check-package: the checks of a package that this machine
# does not run, by what it holds.

# deb_paths DEB: each file's mode and path, sorted.
deb_paths() { dpkg-deb --contents "$1" | awk '{ print $1, $6 }' | sort -k 2; }

# deb_script DEB NAME: the maintainer script NAME (postinst, prerm, postrm).
deb_script() { dpkg-deb --ctrl-tarfile "$1" | tar -xO "./$2" 2>/dev/null; }

# deb_machine ARCH: the machine readelf names for a Debian architecture.
deb_machine() {
    case "$1" in
    amd64) echo X86-64 ;;
    arm64) echo AArch64 ;;
    esac
}

# check_contents DEB REF ARCH: DEB's fields; the same files and maintainer
# scripts as REF, the package that runs here; its programs built for ARCH,
# static and stripped.
check_contents() {
    local deb=$1 ref=$2 arch=$3 n=$failures field want got s prog desc machine
    machine=$(deb_machine "$arch")
    echo "== $(basename "$deb")"
    for field in Package=health-server Version="$version" Architecture="$arch" Depends=; do
        want=${field#*=}
        field=${field%%=*}
        got=$(dpkg-deb --field "$deb" "$field")
        [ "$got" = "$want" ] || fail "$arch package: $field is '$got', want '$want'"
    done
    [ -n "$(dpkg-deb --field "$deb" Maintainer)" ] || fail "$arch package: no Maintainer"
    [ -n "$(dpkg-deb --field "$deb" Description)" ] || fail "$arch package: no Description"
    pass "$n" "$arch metadata: health-server $version, Architecture $arch, no dependency"

    n=$failures
    if ! diff <(deb_paths "$ref") <(deb_paths "$deb") >"$work/paths.diff"; then
        fail "$arch package: its files differ from $(basename "$ref")'s: $(cat "$work/paths.diff")"
    fi
    for s in postinst prerm postrm; do
        [ "$(deb_script "$deb" "$s")" = "$(deb_script "$ref" "$s")" ] ||
            fail "$arch package: its $s differs from $(basename "$ref")'s"
    done
    deb_script "$deb" postinst | grep -q "deb-systemd-helper enable 'health-server.service'" ||
        fail "$arch package: the postinst does not enable the unit"
    # Restarting the socket would close the port that it holds through the upgrade.
    ! deb_script "$deb" postinst | grep -q "health-server.socket" ||
        fail "$arch package: the postinst restarts or starts the socket of its own"
    pass "$n" "$arch contents: the same $(deb_paths "$deb" | grep -vc '^d') files and maintainer scripts as $(basename "$ref")"

    n=$failures
    mkdir "$work/$arch"
    dpkg-deb --extract "$deb" "$work/$arch"
    grep -qx 'ExecStart=/usr/sbin/health-server' "$work/$arch/lib/systemd/system/health-server.service" ||
        fail "$arch package: the unit does not start /usr/sbin/health-server"
    [ -f "$work/$arch/lib/systemd/system/health-server.socket" ] ||
        fail "$arch package: no health-server.socket beside the service"
    for prog in usr/sbin/health-server usr/bin/health-probe; do
        desc=$(file -b "$work/$arch/$prog")
        readelf -h "$work/$arch/$prog" | grep -q "Machine:.*$machine" || fail "$prog: not for $machine: $desc"
        [[ $desc == *"statically linked"* ]] || fail "$prog: not static: $desc"
        ! readelf -l "$work/$arch/$prog" | grep -q INTERP || fail "$prog: has a program interpreter"
        [[ $desc == *stripped* && $desc != *"not stripped"* ]] || fail "$prog: not stripped: $desc"
    done
    pass "$n" "$arch programs: usr/sbin/health-server and usr/bin/health-probe are $machine, static, stripped"
}

# check_docs DEB ARCH: Built-Using names the sources of the C library and the
# compiler's libraries linked into the programs; the man pages are in their
# sections; the README names no folder or script of the source tree, which a
# host with the package does not have; the manifest comes as an example.
check_docs() {
    local deb=$1 arch=$2 n=$failures using readme dir=$work/docs-$2
    using=$(dpkg-deb --field "$deb" Built-Using)
    [[ $using =~ (^|, )(glibc|cross-toolchain-base)\ \(=\  ]] ||
        fail "$arch package: Built-Using names no C library source: '$using'"
    [[ $using =~ (^|, )gcc-[0-9]+(-cross)?\ \(=\  ]] ||
        fail "$arch package: Built-Using names no compiler source: '$using'"
    for f in usr/share/man/man1/health-probe.1.gz usr/share/man/man8/health-server.8.gz \
        usr/share/doc/health-server/examples/kubernetes.yaml; do
        deb_paths "$deb" | grep -q " \./$f\$" || fail "$arch package: no $f"
    done
    mkdir -p "$dir"
    dpkg-deb --extract "$deb" "$dir"
    # dh_compress packs the longer documents.
    readme=$work/readme-$arch
    zcat -f "$dir"/usr/share/doc/health-server/README.md* >"$readme" 2>/dev/null || true
    if [ ! -s "$readme" ]; then
        fail "$arch package: no README.md"
    elif grep -nE '(^|[^[:alnum:]/._-])(scripts|bench|tests|fuzz|cmake|packaging|docs|deploy|\.ci)/|source tree -->' \
        "$readme" >"$work/readme-tree"; then
        fail "$arch package: its README names the source tree: $(cat "$work/readme-tree")"
    fi
    pass "$n" "$arch docs: Built-Using: $using; man pages in sections 1 and 8; a README ($(grep -c . "$readme" 2>/dev/null) lines) that names no part of the source tree; the manifest as an example"
}
