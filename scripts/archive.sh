# shellcheck shell=bash
# Sourced by the scripts that pack release files, after scripts/version.sh.

# archive_tar OUT DIR NAME...: writes OUT, a tar of the NAMEs in DIR, in bytes
# that depend on their contents alone: the names sorted, every time
# SOURCE_DATE_EPOCH, root as the owner, and each mode rw-r--r-- or rwxr-xr-x
# whatever the umask gave. OUT ending in .gz is compressed, with no name or
# time in its header.
archive_tar() {
    local out=$1 dir=$2
    shift 2
    local args=(--create --format=gnu --sort=name --mtime="@$SOURCE_DATE_EPOCH"
        --owner=0 --group=0 --numeric-owner --mode='a=rX,u+w' -C "$dir" -- "$@")
    if [[ $out == *.gz ]]; then
        LC_ALL=C tar "${args[@]}" | gzip -9 -n >"$out"
    else
        LC_ALL=C tar "${args[@]}" >"$out"
    fi
}
