# Sourced by bench/run: user-space instructions per kept-alive reply, counted
# by callgrind, which no noise on the machine moves. Each server runs twice
# under callgrind, serving callFew and then callMany GET /health one after
# another on one connection; the difference of the two totals over the
# difference of the replies leaves out start-up and stop.

callFew=1000
callMany=6000

# callgrindTotal KIND N: sets total to the instructions the server KIND
# executed in a run that served N kept-alive replies.
callgrindTotal() {
    local k=$1 n=$2 out=$tmp/callgrind.$1.$2 pid i
    pickPort
    commandFor "$k" "$port"
    PORT=$port taskset -c 0 valgrind --tool=callgrind --callgrind-out-file="$out" \
        "${cmd[@]}" 2>>"$tmp/$k.callgrind.log" &
    pid=$!
    started+=("$pid")
    for i in $(seq 1 600); do
        kill -0 "$pid" 2>/dev/null || fail "$k under callgrind exited: $(tail -3 "$tmp/$k.callgrind.log")"
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.05
    done
    taskset -c 1 timeout 120 "$build/bench/keepalive" "$port" "$n" >/dev/null ||
        fail "keepalive client against $k under callgrind"
    stopPid "$pid"
    total=$(awk '/^(summary|totals):/ {print $2; exit}' "$out")
    [ -n "$total" ] || fail "no callgrind total for $k"
}

measureInstructions() {
    local k few total
    for k in "${kinds[@]}"; do
        callgrindTotal "$k" "$callFew"
        few=$total
        callgrindTotal "$k" "$callMany"
        res[instr.$k]=$(((total - few) / (callMany - callFew)))
        echo "  $k: ${res[instr.$k]} instructions per reply" >&2
    done
}
