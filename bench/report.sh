# Sourced by bench/run: the markdown report of the figures in res.

# ratio A B: prints A/B with two decimals, or "-" when B is zero or missing.
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN {
        if (b == "" || b == "-" || b + 0 == 0) { print "-"; exit }
        printf "%.2f", a / b
    }'
}

# atMost VALUE LIMIT: prints "met" or "missed".
atMost() {
    awk -v v="$1" -v l="$2" 'BEGIN {print (v != "-" && v + 0 <= l + 0) ? "met" : "missed"}'
}

# row FIGURE KEY TARGET RESULT: one line of the table for res[KEY.kind]; with
# a baseline, its figure follows the server's and the ratio to it comes first.
row() {
    local s=${res[$2.server]:--} n=${res[$2.nginx]:--} f=${res[$2.floor]:--} bCol='' bRatio=''
    if [ -n "$baseline" ]; then
        bCol=" ${res[$2.baseline]:--} |"
        bRatio=" $(ratio "$s" "${res[$2.baseline]:-}") |"
    fi
    echo "| $1 | $s |$bCol $n | $f |$bRatio $(ratio "$s" "$n") | $(ratio "$s" "$f") | $3 | $4 |"
}

# floorRow FIGURE KEY LIMIT: a row judged by the server's ratio to the floor,
# which does the least any server of this kind can do; nginx is shown beside it.
floorRow() {
    row "$1" "$2" "<= ${3}x floor" "$(atMost "$(ratio "${res[$2.server]:-}" "${res[$2.floor]:-}")" "$3")"
}

# peerRow FIGURE KEY LIMIT: a row judged by the server's ratio to the floor
# and to nginx, which it must not trail.
peerRow() {
    local f n
    f=$(atMost "$(ratio "${res[$2.server]:-}" "${res[$2.floor]:-}")" "$3")
    n=$(atMost "$(ratio "${res[$2.server]:-}" "${res[$2.nginx]:-}")" 1)
    row "$1" "$2" "<= ${3}x floor, <= nginx" "$([ "$f$n" = metmet ] && echo met || echo missed)"
}

loadRows() {
    local w name
    for w in "${workloads[@]}"; do
        case $w in
        W1) name="W1 keep-alive" ;;
        W2) name="W2 connection per request" ;;
        W3) name="W3 16 pipelined per write" ;;
        W4) name="W4 kubelet probe, connection per probe" ;;
        W5) name="W5 HTTP/1.0 check without Host, connection per probe" ;;
        esac
        if [ "$w" = W4 ] || [ "$w" = W5 ]; then
            peerRow "$name: CPU per reply (us)" "$w.cost" 1.05
        else
            floorRow "$name: CPU per reply (us)" "$w.cost" 1.1
        fi
        row "$name: of it user space (us)" "$w.user" "" ""
        row "$name: replies/s" "$w.rps" "" ""
    done
}

report() {
    local cpu commit dirty
    cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
    commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
    dirty=$(git -C "$root" status --porcelain -- base http route net lifecycle sandbox cmd CMakeLists.txt 2>/dev/null)
    [ -n "$dirty" ] && commit+=" (with uncommitted changes to the server's sources)"
    res[size.server]=$(stat -c %s "$build/server")

    echo "# Benchmark against peers"
    echo
    echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "- CPU: $cpu, $(nproc) cores; kernel $(uname -r)"
    echo "- Commit: $commit"
    echo "- Peers: $(nginx -v 2>&1 | sed 's/^nginx version: //') (master_process off: one process;"
    echo "  access_log off; keepalive_requests 1000000000; worker_connections 512, and"
    echo "  $((holdConns + 1000)) for the connection count) and the floor (bench/floor: finds head ends,"
    echo "  writes a fixed reply; no-delay and keep-alive on its listener, reads a new connection at once)"
    echo "- Load average before the run: $loadBefore"
    echo "- Each server pinned to CPU 0, wrk to CPU 1; $rounds rounds of ${duration} s runs, medians."
    echo "  W1-W3: 32 connections; W4 and W5: 16 lanes, a new connection per probe (bench/probe.lua):"
    echo "  W4 a kubelet's httpGet probe (Host, User-Agent: kube-probe/1.30, Connection: close,"
    echo "  Accept: */*), W5 \"GET /health HTTP/1.0\" with no field at all."
    echo "  CPU per reply = the server's user + system time over the run / replies wrk counted;"
    echo "  the user-space part is shown apart (the kernel's tick sampling makes it coarse)."
    echo
    if [ -n "$baseline" ]; then
        res[size.baseline]=$(stat -c %s "$baseline")
        echo "| Figure | server | baseline | nginx | floor | server/baseline | server/nginx | server/floor | Target | Result |"
        echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- | --- |"
    else
        echo "| Figure | server | nginx | floor | server/nginx | server/floor | Target | Result |"
        echo "| --- | ---: | ---: | ---: | ---: | ---: | --- | --- |"
    fi
    loadRows
    floorRow "User-space instructions per kept-alive reply (callgrind)" instr 1.5
    floorRow "User-space instructions per W4 probe, connection included (callgrind)" instrW4 1.5
    row "User-space instructions per W5 probe, connection included (callgrind)" instrW5 "" ""
    row "Idle RSS after one GET /health (KiB)" idleRss "<= 1536 KiB (1.5 MiB)" \
        "$(atMost "${res[idleRss.server]}" 1536)"
    row "RSS per idle kept-alive connection at $holdConns (KiB)" perConn "<= 0.25 KiB" \
        "$(atMost "${res[perConn.server]}" 0.25)"
    row "Wake-ups in ${idleSeconds} s idle, one kept-alive connection" wake "0" \
        "$(atMost "${res[wake.server]}" 0)"
    floorRow "Exec to first 200 (ms, median of $startRuns)" start 1.1
    row "Static stripped binary (bytes)" size "<= 1048576 (1 MiB)" \
        "$(atMost "${res[size.server]}" 1048576)"
    if [ -n "$baseline" ]; then
        echo
        echo "Baseline: ${BASELINE_NAME:-$BASELINE}, run beside the others in every phase;"
        echo "it has no target of its own."
    fi
    echo
    echo "## Every run"
    echo
    echo "| Round | Workload | Server | Replies | CPU ticks | Replies/s | CPU per reply (us) | user (us) |"
    echo "| ---: | --- | --- | ---: | ---: | ---: | ---: | ---: |"
    awk '{printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, $7, $8}' "$tmp/rounds.txt"
    echo
    echo "Exec to first 200, each start (ms):"
    echo
    sed 's/^/    /' "$tmp/start.txt"
    if [ -s "$tmp/warnings.txt" ]; then
        echo
        echo "wrk reported:"
        echo
        sed 's/^/    /' "$tmp/warnings.txt"
    fi
}
