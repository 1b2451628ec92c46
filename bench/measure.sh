# Sourced by bench/run: the three phases of measurement. Each fills res with
# its figures, keyed "figure.kind"; the load phase also writes every run to
# $tmp/rounds.txt.

declare -A res=()

# Idle RSS after one GET /health, and wake-ups in idleSeconds with one
# kept-alive connection open.
measureIdle() {
    local k holders=()
    local -A pidsOf=() portOf=() before=()
    for k in "${kinds[@]}"; do
        pickPort
        startKind "$k" "$port"
        pidsOf[$k]=$lastPids
        portOf[$k]=$port
        hold "$port" 1
        stopPid "$holdPid"
    done
    sleep 0.3
    for k in "${kinds[@]}"; do
        # shellcheck disable=SC2086
        res[idleRss.$k]=$(rssKiB ${pidsOf[$k]})
        hold "${portOf[$k]}" 1
        holders+=("$holdPid")
    done
    sleep 0.3
    for k in "${kinds[@]}"; do
        # shellcheck disable=SC2086
        before[$k]=$(switches ${pidsOf[$k]})
    done
    sleep "$idleSeconds"
    for k in "${kinds[@]}"; do
        # shellcheck disable=SC2086
        res[wake.$k]=$(($(switches ${pidsOf[$k]}) - before[$k]))
    done
    for k in "${holders[@]}"; do
        stopPid "$k"
    done
    for k in "${kinds[@]}"; do
        stopPid "${pidsOf[$k]%% *}"
    done
}

# RSS growth per idle kept-alive connection, from holdConns connections that
# each got one reply. nginx gets a connection table big enough for them.
measureConns() {
    local k base full
    for k in "${kinds[@]}"; do
        pickPort
        nginxConns=$((holdConns + 1000)) startKind "$k" "$port"
        hold "$port" 1
        stopPid "$holdPid"
        sleep 0.3
        # shellcheck disable=SC2086
        base=$(rssKiB $lastPids)
        hold "$port" "$holdConns"
        sleep 0.3
        # shellcheck disable=SC2086
        full=$(rssKiB $lastPids)
        stopPid "$holdPid"
        stopPid "$lastPid"
        res[perConn.$k]=$(awk -v a="$base" -v b="$full" -v n="$holdConns" \
            'BEGIN {printf "%.3f", (b - a) / n}')
    done
}

# The median time from exec to the first 200 answer over startRuns starts.
measureStart() {
    local k out=$tmp/start.out
    for k in "${kinds[@]}"; do
        pickPort
        commandFor "$k" "$port"
        PORT=$port taskset -c 1 "$build/bench/firstreply" "$port" "$startRuns" 0 "${cmd[@]}" \
            >"$out" 2>>"$tmp/$k.log" &
        started+=("$!")
        wait "$!" || fail "exec to first answer of $k: $(tail -2 "$tmp/$k.log")"
        forget "$!"
        res[start.$k]=$(awk '/^median_ms/ {print $2}' "$out")
        echo "  $k: $(tr '\n' ' ' <"$out")" >>"$tmp/start.txt"
    done
}

# runWrk ROUND WORKLOAD KIND PORT PIDS: one wrk run; appends "round workload
# kind replies ticks req/s microseconds-per-reply user-microseconds-per-reply"
# to $tmp/rounds.txt.
runWrk() {
    local r=$1 w=$2 k=$3 port=$4 pids=$5 out=$tmp/wrk.out t0 t1 u0 s0 u1 s1 replies reqps
    local args=(-t1 -c32 "-d${duration}s") probe=
    case $w in
    W1) ;;
    W2) args+=(-H 'Connection: close') ;;
    W3) args+=(-s "$root/bench/pipeline.lua") ;;
    W4 | W5)
        # Probes on 16 lanes, each a new connection with the probe's request.
        args=(-t1 -c16 "-d${duration}s" -s "$root/bench/probe.lua")
        probe=$([ "$w" = W4 ] && echo kubelet || echo http10)
        ;;
    esac
    # shellcheck disable=SC2086
    t0=$(cpuTicks $pids)
    PROBE=$probe taskset -c 1 timeout $((duration + 30)) wrk "${args[@]}" \
        "http://127.0.0.1:$port/health" >"$out" 2>&1 &
    local wrkPid=$!
    started+=("$wrkPid")
    wait "$wrkPid" || fail "wrk against $k: $(tail -3 "$out")"
    forget "$wrkPid"
    sleep 0.3 # the server's last closes belong to this run
    # shellcheck disable=SC2086
    t1=$(cpuTicks $pids)
    replies=$(grep -oE '[0-9]+ requests in' "$out" | awk '{print $1}')
    reqps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
    if [ -z "$replies" ] || [ "$replies" -eq 0 ]; then
        fail "wrk against $k got no replies"
    fi
    grep -E 'Non-2xx|Socket errors' "$out" | sed "s/^ */round $r $w $k: /" >>"$tmp/warnings.txt" || true
    read -r u0 s0 <<<"$t0"
    read -r u1 s1 <<<"$t1"
    awk -v r="$r" -v w="$w" -v k="$k" -v n="$replies" -v u=$((u1 - u0)) -v t=$((u1 - u0 + s1 - s0)) \
        -v hz="$tick" -v q="$reqps" 'BEGIN {
            printf "%s %s %s %d %d %.0f %.3f %.3f\n", r, w, k, n, t, q, t / hz / n * 1e6, u / hz / n * 1e6
        }' >>"$tmp/rounds.txt"
    tail -1 "$tmp/rounds.txt" |
        awk '{printf "  round %s %s %-6s %9.0f req/s %7.3f us/reply (user %.3f)\n", $1, $2, $3, $6, $7, $8}' >&2
}

# Rounds of every workload, each run on every server in turn, so that drift
# on the machine hits them all alike. Keeps the medians.
measureLoad() {
    local k r w
    local -A pidsOf=() portOf=()
    : >"$tmp/rounds.txt"
    for k in "${kinds[@]}"; do
        pickPort
        startKind "$k" "$port"
        pidsOf[$k]=$lastPids
        portOf[$k]=$port
    done
    for r in $(seq 1 "$rounds"); do
        for w in "${workloads[@]}"; do
            for k in "${kinds[@]}"; do
                runWrk "$r" "$w" "$k" "${portOf[$k]}" "${pidsOf[$k]}"
            done
        done
    done
    for k in "${kinds[@]}"; do
        stopPid "${pidsOf[$k]%% *}"
        for w in "${workloads[@]}"; do
            res[$w.cost.$k]=$(awk -v w="$w" -v k="$k" '$2 == w && $3 == k {print $7}' "$tmp/rounds.txt" | median)
            res[$w.user.$k]=$(awk -v w="$w" -v k="$k" '$2 == w && $3 == k {print $8}' "$tmp/rounds.txt" | median)
            res[$w.rps.$k]=$(awk -v w="$w" -v k="$k" '$2 == w && $3 == k {print $6}' "$tmp/rounds.txt" | median)
        done
    done
}
