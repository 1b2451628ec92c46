# Sourced by the scripts: installs the Debian packages named in "$@" that are
# missing, with sudo when not root.
need_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "installing: ${missing[*]}" >&2
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

BUILD_PACKAGES=(g++ cmake ninja-build make ca-certificates)
# clang only recommends its sanitizer and libFuzzer run-times, which the fuzz
# targets link.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
