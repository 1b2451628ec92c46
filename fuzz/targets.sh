# Sourced by scripts/fuzz and scripts/fuzz-ci: the fuzz targets, the options
# every run uses, and the clang build (preset fuzz, in build/fuzz). Run from
# the top of the tree.
FUZZ_TARGETS=(fuzz_head fuzz_router fuzz_conn)

fuzz_build() {
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j2
}

fuzz_binary() {
    echo "build/fuzz/fuzz/$1"
}

# Prints the libFuzzer options for target $1.
fuzz_options() {
    local dict=fuzz/http.dict
    [ "$1" = fuzz_router ] && dict=fuzz/router.dict
    echo "-max_len=70000 -timeout=10 -dict=$dict -print_final_stats=1"
}

# Runs each file in fuzz/regressions/$1/ once; fails if any of them fails.
fuzz_replay() {
    local dir=fuzz/regressions/$1 failed=0 f log
    [ -d "$dir" ] || return 0
    log=$(mktemp)
    for f in "$dir"/*; do
        [ -f "$f" ] || continue
        if ! "$(fuzz_binary "$1")" "$f" >"$log" 2>&1; then
            echo "FAIL $1 regression $f:" >&2
            grep -E 'invariant failed|ERROR|runtime error' "$log" >&2 || tail -20 "$log" >&2
            failed=1
        fi
    done
    rm -f "$log"
    return $failed
}
