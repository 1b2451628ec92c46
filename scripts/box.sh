# shellcheck shell=bash
# Sourced by scripts/check-box and scripts/check-box-vm, from the top of the
# tree after scripts/deps.sh: the box the manifest gives the server, the
# release preset of this machine, and the flood client built by it.

BOX_FLOODS_ALL=(idle bigheads unfinished pipeline stuck longread longunread pipe404 pipe405
    stuck301 mixed)
# The floods run again with the limit on a parent cgroup only, the server's
# own cgroup having none.
BOX_PARENT_FLOODS_ALL=(bigheads longunread)
# The descriptors the server is given in the box, as a node's runtime gives a
# container at least.
BOX_FILES=20000

# box_manifest_limit: the memory limit of the Deployment's container in
# deploy/kubernetes.yaml, in bytes. The figure may be an alias ("*memory") of
# an anchor set before it ("&memory 16Mi"), as YAML has anchors come first.
box_manifest_limit() {
    local q
    q=$(awk '{ for (i = 1; i < NF; i++) if ($i ~ /^&/) anchor[substr($i, 2)] = $(i + 1) }
        /^[[:space:]]*limits:[[:space:]]*$/ { depth = match($0, /[^ ]/); inside = 1; next }
        inside && match($0, /[^ ]/) <= depth { inside = 0 }
        inside && $1 == "memory:" {
            v = $2
            if (v ~ /^\*/) v = anchor[substr(v, 2)]
            gsub(/["'"'"']/, "", v); print v; exit
        }' deploy/kubernetes.yaml)
    case "$q" in
    *Ki) echo $((${q%Ki} * 1024)) ;;
    *Mi) echo $((${q%Mi} * 1024 * 1024)) ;;
    *Gi) echo $((${q%Gi} * 1024 * 1024 * 1024)) ;;
    *k) echo $((${q%k} * 1000)) ;;
    *M) echo $((${q%M} * 1000 * 1000)) ;;
    *G) echo $((${q%G} * 1000 * 1000 * 1000)) ;;
    *[!0-9]* | "")
        echo "$(basename "$0"): no memory limit to read in deploy/kubernetes.yaml: '$q'" >&2
        return 1
        ;;
    *) echo "$q" ;;
    esac
}

# box_manifest_cpus: the CPU limit of the Deployment's container in
# deploy/kubernetes.yaml, as podman's --cpus takes it ("100m" is 0.1).
box_manifest_cpus() {
    local q
    q=$(awk '/^[[:space:]]*limits:[[:space:]]*$/ { depth = match($0, /[^ ]/); inside = 1; next }
        inside && match($0, /[^ ]/) <= depth { inside = 0 }
        inside && $1 == "cpu:" { v = $2; gsub(/["'"'"']/, "", v); print v; exit }' deploy/kubernetes.yaml)
    case "$q" in
    *m) awk -v m="${q%m}" 'BEGIN { print m / 1000 }' ;;
    *[!0-9.]* | "")
        echo "$(basename "$0"): no CPU limit to read in deploy/kubernetes.yaml: '$q'" >&2
        return 1
        ;;
    *) echo "$q" ;;
    esac
}

# box_preset [ARCH]: the release preset that builds static programs for ARCH
# (default: this machine's).
box_preset() {
    case "${1:-$(dpkg --print-architecture)}" in
    amd64) echo x86_64-static ;;
    arm64) echo aarch64 ;;
    *)
        echo "$(basename "$0"): no release preset for ${1:-$(dpkg --print-architecture)}" >&2
        return 1
        ;;
    esac
}

# box_build PRESET LOG: builds the static server and flood client of PRESET
# (the client is built on request only: no install rule, no image, no package
# holds it).
box_build() {
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" --target server flood >"$2" 2>&1 || {
        tail -40 "$2" >&2
        echo "$(basename "$0"): the $1 build failed" >&2
        return 1
    }
}

# box_mib BYTES: BYTES in MiB, to a tenth.
box_mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

# box_worst REPORT: the worst probe the flood client's report names.
box_worst() { sed -n 's/.*, worst \([0-9.]*\) ms.*/\1 ms/p' <<<"$1" | tail -n 1; }
