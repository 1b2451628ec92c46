# Sourced by scripts/fuzz and scripts/fuzz-ci: the fuzz targets, the options
# every run uses, and the clang build. Run from the top of the tree.
FUZZ_TARGETS=(fuzz_head fuzz_router fuzz_conn)
FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-build/fuzz}

# Builds the targets with clang into $FUZZ_BUILD_DIR.
fuzz_build() {
    cmake -S . -B "$FUZZ_BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON -DBUILD_TESTING=OFF -DWERROR=ON >/dev/null
    cmake --build "$FUZZ_BUILD_DIR" -j2 --target "${FUZZ_TARGETS[@]}"
}

fuzz_binary() {
    echo "$FUZZ_BUILD_DIR/fuzz/$1"
}

# Prints the libFuzzer options for target $1.
fuzz_options() {
    local dict=fuzz/http.dict
    [ "$1" = fuzz_router ] && dict=fuzz/router.dict
    echo "-max_len=70000 -timeout=10 -dict=$dict -print_final_stats=1"
}

# Runs each file in fuzz/regressions/$1/ once; fails if any of them fails.
fuzz_replay() {
    local dir=fuzz/regressions/$1 failed=0 f
    [ -d "$dir" ] || return 0
    for f in "$dir"/*; do
        [ -f "$f" ] || continue
        if ! "$(fuzz_binary "$1")" "$f" >"$f.log.tmp" 2>&1; then
            echo "FAIL $1 regression $f:" >&2
            grep -E 'invariant failed|ERROR|runtime error' "$f.log.tmp" >&2 || tail -20 "$f.log.tmp" >&2
            failed=1
        fi
        rm -f "$f.log.tmp"
    done
    return $failed
}
