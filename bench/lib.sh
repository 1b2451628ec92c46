# Sourced by bench/run: starting and stopping the servers, and reading
# what the kernel counts for their processes. Uses run's root, build,
# baseline, tmp, started and tick.

fail() {
    echo "bench: $*" >&2
    exit 1
}

# Sets port to a loopback port that nothing listens on, below the range the
# kernel hands out to clients and different from every port picked before.
usedPorts=" "
pickPort() {
    local low i
    read -r low _ </proc/sys/net/ipv4/ip_local_port_range
    for i in $(seq 1 500); do
        port=$((10000 + RANDOM % (low - 10000)))
        [[ $usedPorts == *" $port "* ]] && continue
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            usedPorts+="$port "
            return
        fi
    done
    fail "no free port found"
}

# nginxSetup PORT: writes the nginx configuration for PORT under its own
# prefix and sets nginxArgs to the command line that runs it in the
# foreground. Its connection table, which nginx fills at start, is sized by
# nginxConns.
nginxConns=512
nginxSetup() {
    local dir=$tmp/nginx-$1
    mkdir -p "$dir"
    cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
master_process off;
worker_rlimit_nofile $((nginxConns + 1000));
pid $dir/nginx.pid;
error_log $dir/error.log;
events {
    worker_connections $nginxConns;
}
http {
    access_log off;
    keepalive_requests 1000000000;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$1;
        location = /health {
            default_type "text/plain; charset=utf-8";
            return 200 "ok";
        }
    }
}
EOF
    nginxArgs=(nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -g 'daemon off;')
}

# commandFor KIND PORT: sets cmd to the command line that serves on PORT.
commandFor() {
    case $1 in
    server) cmd=("$build/server") ;;
    floor) cmd=("$build/bench/floor") ;;
    baseline) cmd=("$baseline") ;;
    nginx)
        nginxSetup "$2"
        cmd=("${nginxArgs[@]}")
        ;;
    *) fail "unknown server kind $1" ;;
    esac
}

# startKind KIND PORT: starts it pinned to CPU 0, waits until it accepts, and
# sets lastPid and lastPids (the process and its descendants).
startKind() {
    commandFor "$1" "$2"
    PORT=$2 taskset -c 0 "${cmd[@]}" 2>>"$tmp/$1.log" &
    lastPid=$!
    started+=("$lastPid")
    local i
    for i in $(seq 1 400); do
        kill -0 "$lastPid" 2>/dev/null || fail "$1 exited at start: $(tail -3 "$tmp/$1.log")"
        if (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null; then
            lastPids=$(treePids "$lastPid")
            return
        fi
        sleep 0.025
    done
    fail "$1 does not accept on port $2 after 10 s"
}

# Ends a process this script started: SIGTERM, then SIGKILL after 10 s.
stopPid() {
    local i
    kill "$1" 2>/dev/null || true
    for i in $(seq 1 100); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -9 "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    forget "$1"
}

forget() {
    local p keep=()
    for p in "${started[@]}"; do
        [ "$p" = "$1" ] || keep+=("$p")
    done
    started=("${keep[@]}")
}

# Prints PID and all its descendants.
treePids() {
    local -A kids=()
    local f line rest ppid
    for f in /proc/[0-9]*/stat; do
        { read -r line <"$f"; } 2>/dev/null || continue
        rest=${line##*) }
        read -r _ ppid _ <<<"$rest"
        kids[$ppid]+="${line%% *} "
    done
    local queue=("$1") out=() p
    while [ ${#queue[@]} -gt 0 ]; do
        p=${queue[0]}
        queue=("${queue[@]:1}")
        out+=("$p")
        # shellcheck disable=SC2206
        queue+=(${kids[$p]:-})
    done
    echo "${out[@]}"
}

# Prints the user and the system CPU time of the processes, in clock ticks.
cpuTicks() {
    local user=0 sys=0 p line f
    for p in "$@"; do
        read -r line <"/proc/$p/stat"
        read -ra f <<<"${line##*) }"
        user=$((user + f[11]))
        sys=$((sys + f[12]))
    done
    echo "$user $sys"
}

# Prints the resident set of the processes, in KiB.
rssKiB() {
    local sum=0 p v
    for p in "$@"; do
        v=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status")
        sum=$((sum + v))
    done
    echo "$sum"
}

# Prints the context switches, voluntary and not, of every thread of the
# processes.
switches() {
    local p
    for p in "$@"; do
        cat /proc/"$p"/task/*/status
    done | awk '/^(non)?voluntary_ctxt_switches:/ {n += $2} END {print n + 0}'
}

# hold PORT N: opens N kept-alive connections, each after one GET /health,
# and sets holdPid to the process that keeps them open.
hold() {
    local out=$tmp/hold.out i
    : >"$out"
    taskset -c 1 "$build/bench/conns" "$1" "$2" >"$out" 2>>"$tmp/conns.log" &
    holdPid=$!
    started+=("$holdPid")
    for i in $(seq 1 1200); do
        grep -q '^ready' "$out" && return
        kill -0 "$holdPid" 2>/dev/null || fail "conns: $(tail -1 "$tmp/conns.log")"
        sleep 0.05
    done
    fail "conns: $2 connections to port $1 not ready after 60 s"
}

# median FILE-OF-NUMBERS: prints the median.
median() {
    sort -g | awk '{v[NR] = $1} END {
        if (NR == 0) { print "nan"; exit }
        m = int((NR + 1) / 2)
        print (NR % 2 == 1) ? v[m] : (v[m] + v[m + 1]) / 2
    }'
}
