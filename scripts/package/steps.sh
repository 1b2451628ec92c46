# shellcheck shell=bash
# Sourced by scripts/check-package after systemd.sh: the steps an operator
# takes with the service running that must refuse no connection, each under a
# watch (tests/watch) that opens a fresh connection with GET /health every
# 20 ms; a hung loop that the watchdog must end; and the drop-in for a port
# below 1024.

dropInDir=/etc/systemd/system/health-server.socket.d
dropInPort=9090
# How long a probe may wait in the socket's queue for its answer.
watchTimeoutMs=2000

# set_drop_in TEXT: the socket's only drop-in becomes TEXT (none when empty),
# and systemd reads it.
set_drop_in() {
    if [ -n "$1" ]; then
        printf '%s\n' "$1" | timeout 60 podman exec -i "$ctr" bash -c \
            "mkdir -p $dropInDir && cat >$dropInDir/port.conf"
    else
        in_ctr rm -rf "$dropInDir"
    fi
    in_ctr systemctl daemon-reload
}

# The port drop-in, as the README gives it.
port_drop_in() { printf '[Socket]\nListenStream=\nListenStream=%s' "$1"; }

# watch_start PORT: from now on a probe of PORT every 20 ms runs in the
# container, until watch_stop.
watch_start() {
    in_ctr rm -f /tmp/watch.out /tmp/watch.pid
    podman exec -d "$ctr" bash -c 'echo $$ >/tmp/watch.pid
        exec /usr/local/bin/health-watch --every 20 --timeout '"$watchTimeoutMs $1"' >/tmp/watch.out' \
        >/dev/null
    wait_until 5 in_ctr test -s /tmp/watch.pid
}

# watch_stop: ends the watch, once its last probes have had their time, and
# prints its report line, "probes N: answered N, refused N, unanswered N,
# cut N; worst W ms", and the first fault when there was one.
watch_stop() {
    in_ctr bash -c 'kill -INT "$(cat /tmp/watch.pid)"'
    wait_until 10 in_ctr grep -q '^probes' /tmp/watch.out || true
    in_ctr cat /tmp/watch.out
}

# count REPORT CLASS: the number of probes of CLASS in a watch's report.
count() { sed -n "s/.* $2 \([0-9]*\).*/\1/p" <<<"$1" | head -n 1; }

# serving_anew OLDPID: a process other than OLDPID is the unit's main one,
# the unit is active and GET /health answers on the drop-in's port.
serving_anew() {
    local pid
    pid=$(unit_prop MainPID)
    [ "$pid" != 0 ] && [ "$pid" != "$1" ] &&
        [ "$(in_ctr systemctl is-active health-server || true)" = active ] && healthy "$dropInPort"
}

# step WHAT CMD...: runs CMD in the container with the watch on, then checks
# that a new process serves the installed program on the drop-in's port and
# that no probe was refused or left unanswered.
step() {
    local what=$1 n=$failures oldPid report cut exe pid
    shift
    in_ctr systemctl reset-failed health-server health-server.socket 2>/dev/null || true
    oldPid=$(unit_prop MainPID)
    watch_start "$dropInPort"
    # A few good probes first, so that a fault at the very start shows.
    sleep 0.5
    if ! timeout 120 podman exec -w /tmp "$ctr" "$@" >"$work/$what.log" 2>&1; then
        cat "$work/$what.log" >&2
        fail "$what: $*"
    fi
    wait_until 10 serving_anew "$oldPid" ||
        fail "$what: no new process serves on :$dropInPort: $(in_ctr systemctl status --no-pager health-server 2>&1 | tail -5)"
    sleep 0.5
    report=$(watch_stop)
    pid=$(unit_prop MainPID)
    exe=$(in_ctr readlink "/proc/$pid/exe" 2>&1 || true)
    [ "$exe" = /usr/sbin/health-server ] || fail "$what: process $pid runs $exe, not the installed file"
    [ "$(count "$report" refused)" = 0 ] && [ "$(count "$report" unanswered)" = 0 ] &&
        [ "$(count "$report" answered)" -gt 0 ] ||
        fail "$what: probes refused or unanswered: $report"
    cut=$(count "$report" cut)
    [ "$cut" = 0 ] || fail "$what: probes cut: $report"
    pass "$n" "$what: process $pid serves on :$dropInPort; ${report%%$'\n'*}"
}

# check_steps RELEASE UPGRADE: with the release running on a port drop-in of
# the socket, each step must refuse no probe and leave none unanswered for
# 2 s: a restart, a reinstall, an upgrade to UPGRADE (the same tree, a higher
# version) and a downgrade back, and the server's death by SIGKILL and by
# SIGHUP, which systemd restarts at once.
check_steps() {
    local n=$failures up release upgrade
    up=$(dpkg-deb --field "$2" Version)
    release=$(basename "$1") upgrade=$(basename "$2")
    podman cp "$1" "$ctr:/tmp/"
    podman cp "$2" "$ctr:/tmp/"
    set_drop_in "$(port_drop_in "$dropInPort")"
    in_ctr systemctl restart health-server.socket health-server
    wait_until 5 healthy "$dropInPort" || fail "the socket's drop-in port $dropInPort does not answer: $(ask "$dropInPort")"
    ! healthy || fail "the socket's drop-in leaves port 8080 answering"
    pass "$n" "a drop-in of the socket moves the server to :$dropInPort"
    [ "$failures" -eq "$n" ] || return 0
    local install=(env DEBIAN_FRONTEND=noninteractive apt-get install -y --allow-downgrades)
    step "systemctl restart" systemctl restart health-server
    step "reinstall of $version" "${install[@]}" --reinstall "./$release"
    step "upgrade to $up" "${install[@]}" "./$upgrade"
    [ "$(in_ctr dpkg-query -W -f '${Version}' health-server)" = "$up" ] || fail "the upgrade left another version"
    step "downgrade to $version" "${install[@]}" "./$release"
    [ "$(in_ctr dpkg-query -W -f '${Version}' health-server)" = "$version" ] || fail "the downgrade left another version"
    [ "$(in_ctr cat "$dropInDir/port.conf" 2>/dev/null)" = "$(port_drop_in "$dropInPort")" ] ||
        fail "the drop-in changed: $(in_ctr cat "$dropInDir/port.conf" 2>&1)"
    step "kill -9" systemctl kill -s KILL health-server
    step "kill -HUP" systemctl kill -s HUP health-server
    in_ctr rm -f "/tmp/$release" "/tmp/$upgrade"
}

# check_hang: a server whose loop hangs (SIGSTOP stands in for it) stops
# feeding the watchdog; systemd ends it and starts another, which answers.
check_hang() {
    local n=$failures cursor oldPid watchdog start report
    in_ctr systemctl reset-failed health-server health-server.socket 2>/dev/null || true
    cursor=$(mark)
    oldPid=$(unit_prop MainPID)
    # The interval as systemd gives it to the server, in microseconds.
    watchdog=$(in_ctr cat "/proc/$oldPid/environ" | tr '\0' '\n' | sed -n 's/^WATCHDOG_USEC=//p')
    if [ -z "$watchdog" ]; then
        fail "kill -STOP: the server was given no watchdog"
        return 0
    fi
    watchdog=$((watchdog / 1000000))
    watch_start "$dropInPort"
    start=$SECONDS
    in_ctr bash -c "kill -STOP $oldPid"
    wait_until $((watchdog + 15)) serving_anew "$oldPid" ||
        fail "kill -STOP: not serving again $((watchdog + 15)) s later: $(journal_since "$cursor" | tail -5)"
    local back=$((SECONDS - start))
    sleep 0.5
    report=$(watch_stop)
    journal_has "$cursor" "Watchdog timeout" || fail "kill -STOP: no watchdog timeout in the journal"
    [ "$back" -le $((watchdog + 5)) ] ||
        fail "kill -STOP: serving again after $back s, more than WatchdogSec=$watchdog s and 5 s"
    pass "$n" "kill -STOP: the watchdog ended it after ${watchdog}s and a new process served $back s after the stop; ${report%%$'\n'*}"
}

# check_low_port: the README's drop-in for a port below 1024 serves on 80
# with no capability in the service; then the units go back to their own
# settings.
check_low_port() {
    local n=$failures cursor
    in_ctr systemctl reset-failed health-server health-server.socket 2>/dev/null || true
    cursor=$(mark)
    set_drop_in "$(port_drop_in 80)"
    in_ctr systemctl restart health-server.socket health-server
    wait_until 5 healthy 80 || fail "the low-port drop-in: nothing answers on :80: $(journal_since "$cursor")"
    journal_has "$cursor" "listening on :80" || fail "no \"listening on :80\": $(journal_since "$cursor")"
    [ "$(in_ctr grep '^CapEff:' "/proc/$(unit_prop MainPID)/status" | tr -d '\t')" = CapEff:0000000000000000 ] ||
        fail "the server on :80 holds capabilities"
    set_drop_in ""
    in_ctr systemctl restart health-server.socket health-server
    wait_until 5 healthy || fail "without the drop-ins, nothing answers on :8080"
    pass "$n" "the socket's drop-in for a port below 1024 (ListenStream=80) serves on :80 with no capability"
}
