# Sourced by bench/run: user-space instructions per reply, counted by
# callgrind, which no noise on the machine moves. Each server runs twice
# under callgrind, serving callFew and then callMany replies one after
# another; the difference of the two totals over the difference of the
# replies leaves out start-up and stop. Three clients: GET /health kept alive
# on one connection, and the probes of W4 and W5 (bench/probes), each on a
# new connection, whose accept and close the count then includes.

callFew=1000
callMany=6000

# callgrindTotal KIND N CLIENT...: sets total to the instructions the server
# KIND executed in a run in which CLIENT PORT N got N replies.
callgrindTotal() {
    local k=$1 n=$2 out=$tmp/callgrind.$1.$2 pid i
    shift 2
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
    local client=("$1" "$port" "$n" "${@:2}")
    taskset -c 1 timeout 120 "${client[@]}" >/dev/null ||
        fail "$* against $k under callgrind"
    stopPid "$pid"
    total=$(awk '/^(summary|totals):/ {print $2; exit}' "$out")
    [ -n "$total" ] || fail "no callgrind total for $k"
}

# perReply KEY CLIENT...: res[KEY.kind] for every kind.
perReply() {
    local key=$1 k few total
    shift
    for k in "${kinds[@]}"; do
        callgrindTotal "$k" "$callFew" "$@"
        few=$total
        callgrindTotal "$k" "$callMany" "$@"
        res[$key.$k]=$(((total - few) / (callMany - callFew)))
        echo "  $k, $key: ${res[$key.$k]} instructions per reply" >&2
    done
}

measureInstructions() {
    perReply instr "$build/bench/keepalive"
    perReply instrW4 "$build/bench/probes" kubelet
    perReply instrW5 "$build/bench/probes" http10
}
