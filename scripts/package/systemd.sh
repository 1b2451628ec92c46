# shellcheck shell=bash
# Sourced by scripts/check-package: a package installed and run under systemd
# as PID 1 in a container named $ctr, which has only its loopback.

# in_ctr ARGS: runs ARGS in the container, for 60 s at most.
in_ctr() { timeout 60 podman exec "$ctr" "$@"; }

# wait_until SECONDS CMD...: runs CMD every 0.2 s until it succeeds, for about
# SECONDS at most.
wait_until() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 0.2
    done
}

# ask [PORT]: the reply to GET /health on the container's 127.0.0.1:PORT
# (8080 by default), without CRs.
ask() {
    in_ctr timeout 2 bash -c 'exec 3<>/dev/tcp/127.0.0.1/'"${1:-8080}"' &&
        printf "GET /health HTTP/1.0\r\n\r\n" >&3 && cat <&3' 2>/dev/null | tr -d '\r' || true
}

# healthy [PORT]: GET /health there answers 200 "ok".
healthy() {
    local reply
    reply=$(ask "$@")
    [[ $reply == "HTTP/1.0 200 OK"$'\n'* && $reply == *$'\n\nok' ]]
}

# port_taken: something accepts connections on the container's port 8080.
port_taken() { in_ctr timeout 1 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080' 2>/dev/null; }

# mark: the journal's cursor now; journal_has CURSOR TEXT: a line about the
# unit after CURSOR holds TEXT.
mark() { in_ctr journalctl -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p'; }
journal_since() { in_ctr journalctl --no-pager -o cat -u health-server --after-cursor "$1"; }
journal_has() { journal_since "$1" | grep -qF -- "$2"; }

unit_prop() { in_ctr systemctl show --value -p "$1" health-server; }

system_up() {
    local state
    state=$(in_ctr systemctl is-system-running 2>/dev/null || true)
    [ "$state" = running ] || [ "$state" = degraded ]
}

start_container() {
    podman build --pull=never --network host -t "$systemdImage" \
        -f scripts/package/Containerfile "$work" >"$work/image.log" 2>&1 || {
        tail -20 "$work/image.log" >&2
        echo "check-package: the systemd image failed to build" >&2
        exit 1
    }
    started=1
    podman run -d --name "$ctr" --privileged --systemd=always --network none \
        "$systemdImage" >/dev/null
    podman cp "$watch" "$ctr:/usr/local/bin/health-watch"
    wait_until 30 system_up || {
        podman logs "$ctr" 2>&1 | tail -20 >&2
        echo "check-package: systemd did not come up in the container" >&2
        exit 1
    }
}

check_install() {
    local deb=$1 name n=$failures cursor
    name=$(basename "$deb")
    cursor=$(mark)
    podman cp "$deb" "$ctr:/tmp/"
    if ! timeout 60 podman exec -w /tmp "$ctr" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y "./$name" >"$work/install.log" 2>&1; then
        cat "$work/install.log" >&2
        fail "apt-get install ./$name"
        return 1
    fi
    in_ctr rm "/tmp/$name"
    [ "$(in_ctr systemctl is-enabled health-server || true)" = enabled ] || fail "the service is not enabled"
    wait_until 5 healthy || fail "GET /health answered: $(ask)"
    local unit
    for unit in health-server.socket health-server.service; do
        [ "$(in_ctr systemctl is-active "$unit" || true)" = active ] || fail "$unit is not active"
    done
    [ "$(unit_prop Type)" = notify ] || fail "the service is Type=$(unit_prop Type), not notify"
    pass "$n" "apt-get install: the service is enabled, it and its socket active; GET /health answers 200 \"ok\""
    n=$failures
    wait_until 5 journal_has "$cursor" "listening on :8080" ||
        fail "no \"listening on :8080\" in the journal: $(journal_since "$cursor")"
    pass "$n" "the journal has \"listening on :8080\""
}

# The server closes its own sandbox under the unit's filter: its status shows
# seccomp in filter mode with two filters stacked, systemd's and its own.
check_sandbox() {
    local n=$failures pid status
    pid=$(unit_prop MainPID)
    status=$(in_ctr cat "/proc/$pid/status" 2>/dev/null || true)
    grep -qx $'Seccomp:\t2' <<<"$status" || fail "process $pid: $(grep '^Seccomp:' <<<"$status")"
    grep -qx $'NoNewPrivs:\t1' <<<"$status" || fail "process $pid: no no_new_privs"
    local filters
    filters=$(sed -n 's/^Seccomp_filters:\t//p' <<<"$status")
    [ "${filters:-0}" -ge 2 ] || fail "process $pid: ${filters:-no} seccomp filters, want 2"
    pass "$n" "the server runs confined under the unit's filter: Seccomp 2, $filters filters, no_new_privs"
}

check_exposure() {
    local n=$failures report score
    report=$(in_ctr systemd-analyze security --no-pager health-server)
    score=$(sed -n 's/.*Overall exposure level for health-server.service: \([0-9.]*\).*/\1/p' \
        <<<"$report")
    if ! awk -v s="$score" -v max="$maxExposure" 'BEGIN { exit !(s != "" && s <= max) }'; then
        fail "exposure level ${score:-unknown}, want at most $maxExposure: $(grep '✗' <<<"$report")"
    fi
    pass "$n" "systemd-analyze security: exposure level $score (at most $maxExposure)"
}

check_stop() {
    local n=$failures cursor ms
    cursor=$(mark)
    ms=$(in_ctr bash -c 'start=$(date +%s%N); systemctl stop health-server;
        echo $((($(date +%s%N) - start) / 1000000))')
    [ "$ms" -le "$maxStopMs" ] || fail "systemctl stop took $ms ms, more than $maxStopMs"
    wait_until 5 journal_has "$cursor" "Deactivated successfully" ||
        fail "no clean deactivation in the journal: $(journal_since "$cursor")"
    journal_since "$cursor" | grep -q ' stopped$' ||
        fail "no \"stopped\" line in the journal: $(journal_since "$cursor")"
    [ "$(unit_prop Result)" = success ] || fail "the unit's result is $(unit_prop Result)"
    [ "$(unit_prop ExecMainStatus)" = 0 ] || fail "exit status $(unit_prop ExecMainStatus)"
    # Stopped for good: the socket went with it, and no connection starts it again.
    [ "$(in_ctr systemctl is-active health-server.socket || true)" = inactive ] ||
        fail "the socket is $(in_ctr systemctl is-active health-server.socket) after the stop"
    ! port_taken || fail "after the stop something still accepts on 8080"
    [ "$(in_ctr systemctl is-active health-server || true)" = inactive ] ||
        fail "a connection after the stop started the service again"
    pass "$n" "systemctl stop health-server: \"stopped\", exit status 0 and a clean deactivation in $ms ms; the socket stopped too, and 8080 refuses"
}

# socket_says CURSOR TEXT: a line about the socket after CURSOR holds TEXT.
# The whole journal is read: systemd binds in a short-lived helper process,
# which the journal may not tie to the unit when it has gone before its
# line is read, but whose line names the unit.
socket_says() {
    in_ctr journalctl --no-pager -o cat --after-cursor "$1" |
        grep -F -- "health-server.socket" | grep -qF -- "$2"
}

# check_taken_port: with another process on the port, starting the socket,
# or the service, which needs it, fails and says why; once the port is free
# the service starts.
check_taken_port() {
    local n=$failures cursor status=0
    cursor=$(mark)
    # A listener on 0.0.0.0:8080 also keeps the socket's [::]:8080 from binding.
    in_ctr systemd-run --quiet --collect --unit=port-holder -p RuntimeMaxSec=20 \
        perl -MIO::Socket::INET -e 'my $s = IO::Socket::INET->new(LocalAddr => "0.0.0.0",
            LocalPort => 8080, Listen => 128, ReuseAddr => 1) or die "listen: $!\n"; sleep 60'
    wait_until 3 port_taken || fail "nothing holds port 8080"
    in_ctr systemctl start health-server.socket 2>/dev/null || status=$?
    [ "$status" -ne 0 ] || fail "systemctl start health-server.socket returned 0 with the port taken"
    status=0
    in_ctr systemctl start health-server 2>/dev/null || status=$?
    [ "$status" -ne 0 ] || fail "systemctl start health-server returned 0 with the port taken"
    # systemd binds in a helper process, whose line may reach the journal last.
    wait_until 10 socket_says "$cursor" "Address already in use" ||
        fail "no line that says the address is in use: $(in_ctr journalctl --no-pager -o cat --after-cursor "$cursor" | grep -F health-server.socket)"
    in_ctr systemctl stop port-holder
    in_ctr systemctl reset-failed health-server health-server.socket 2>/dev/null || true
    in_ctr systemctl start health-server || fail "systemctl start health-server failed once the port was free"
    wait_until 5 healthy || fail "not serving once the port was free: $(journal_since "$cursor")"
    pass "$n" "port 8080 held: systemctl start of the socket and of the service fail, exit status $status, \"Address already in use\" in the journal; serving once it is free"
}

# err_line CURSOR TEXT: a line of the service after CURSOR at priority err
# or higher holds TEXT.
err_line() {
    in_ctr journalctl --no-pager -o cat -p err -u health-server --after-cursor "$1" | grep -qF -- "$2"
}

# check_not_ready: a server that cannot serve (here PORT names another port
# than the socket's) fails systemctl start with its fatal line in the journal
# at priority err, which a reader sees unchanged.
check_not_ready() {
    local n=$failures cursor status=0 line
    cursor=$(mark)
    in_ctr mkdir -p /etc/systemd/system/health-server.service.d
    printf '[Service]\nEnvironment=PORT=9999\n' | timeout 60 podman exec -i "$ctr" \
        bash -c 'cat >/etc/systemd/system/health-server.service.d/port.conf'
    in_ctr systemctl daemon-reload
    in_ctr systemctl restart health-server 2>/dev/null || status=$?
    [ "$status" -ne 0 ] || fail "systemctl restart returned 0 for a server that cannot serve"
    line="socket activation: PORT is \"9999\", but the socket passed listens on port 8080"
    wait_until 5 err_line "$cursor" "$line" ||
        fail "no fatal line at priority err: $(journal_since "$cursor" | tail -5)"
    # The journal took the prefix off: the line reads as it would anywhere.
    in_ctr journalctl --no-pager -o cat -p err -u health-server --after-cursor "$cursor" |
        grep -F -- "$line" | head -n 1 | grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} socket' ||
        fail "the fatal line in the journal does not begin with its date: $(journal_since "$cursor" | grep -F -- "$line" | head -n 1)"
    in_ctr rm -rf /etc/systemd/system/health-server.service.d
    in_ctr systemctl daemon-reload
    in_ctr systemctl reset-failed health-server health-server.socket 2>/dev/null || true
    in_ctr systemctl start health-server || fail "systemctl start failed once PORT was gone"
    wait_until 5 healthy || fail "not serving once PORT was gone"
    pass "$n" "a server that cannot serve fails systemctl restart (status $status) with its fatal line at priority err"
}

check_remove_purge() {
    local n=$failures left
    in_ctr bash -c 'dpkg-query -L health-server; ls -d /var/lib/dpkg/info/health-server.*' \
        >"$work/files"
    in_ctr env DEBIAN_FRONTEND=noninteractive apt-get remove -y health-server >"$work/remove.log" 2>&1 ||
        fail "apt-get remove: $(cat "$work/remove.log")"
    [ "$(unit_prop MainPID)" = 0 ] || fail "after remove the server still runs as $(unit_prop MainPID)"
    ! port_taken || fail "after remove something still listens on 8080"
    pass "$n" "apt-get remove stops the service and its socket"
    n=$failures
    in_ctr env DEBIAN_FRONTEND=noninteractive apt-get purge -y health-server >"$work/purge.log" 2>&1 ||
        fail "apt-get purge: $(cat "$work/purge.log")"
    # Each file the package had or made, then anything named after it.
    left=$(timeout 60 podman exec -i "$ctr" bash -c '
        while read -r f; do
            [ -d "$f" ] || { [ ! -e "$f" ] && [ ! -L "$f" ]; } || echo "$f"
        done
        find / -xdev \( -path /proc -o -path /sys \) -prune -o -name "*health-server*" -print' \
        <"$work/files")
    [ -z "$left" ] || fail "after purge these remain: $left"
    ! in_ctr dpkg-query -W health-server >/dev/null 2>&1 || fail "dpkg still knows health-server"
    pass "$n" "apt-get purge leaves no file of the package behind ($(grep -c . "$work/files") paths checked)"
}

# check_under_systemd DEB UPGRADE: the whole sequence, in one container;
# UPGRADE is the same tree's package with a higher version.
check_under_systemd() {
    echo "== $(basename "$1") under systemd in a container"
    start_container
    check_install "$1" || return 0
    check_sandbox
    check_exposure
    check_stop
    check_taken_port
    check_not_ready
    check_steps "$1" "$2"
    check_hang
    check_low_port
    check_remove_purge
    systemdDone=1
}
