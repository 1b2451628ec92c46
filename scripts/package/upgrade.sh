# shellcheck shell=bash
# Sourced by scripts/check-package after systemd.sh: an upgrade and a
# downgrade of the running service, with a port drop-in in place and a probe
# every 100 ms, and the drop-in for a port below 1024 that the README gives.

dropInDir=/etc/systemd/system/health-server.service.d
dropInPort=9090
maxGapMs=1000

# set_drop_in TEXT: the unit's only drop-in becomes TEXT (none when empty),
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

# start_gap_probe: from now on, in the container, a probe of the drop-in's
# port every 100 ms writes "MILLISECONDS ok|fail" lines to /tmp/gap.log, for
# 60 s at most or until /tmp/gap.stop appears; /tmp/gap.done marks its end.
# It is a copy of the installed probe, so that the package it checks does not
# replace it under it.
start_gap_probe() {
    in_ctr bash -c 'cp /usr/bin/health-probe /usr/local/bin/gap-probe &&
        rm -f /tmp/gap.log /tmp/gap.stop /tmp/gap.done'
    podman exec -d "$ctr" bash -c '
        for _ in $(seq 600); do
            [ -e /tmp/gap.stop ] && break
            t=$(date +%s%3N)
            if /usr/local/bin/gap-probe --port '"$dropInPort"' --timeout 500ms 2>/dev/null; then
                echo "$t ok"
            else
                echo "$t fail"
            fi >>/tmp/gap.log
            sleep 0.1
        done
        touch /tmp/gap.done' >/dev/null
}

# stop_gap_probe: ends the probe and prints the longest time, in ms, from a
# failed probe to the next good one; a run of failures that never ended
# counts to the last probe, and the result is "none" when no probe passed
# after the last failure.
stop_gap_probe() {
    in_ctr touch /tmp/gap.stop
    wait_until 5 in_ctr test -e /tmp/gap.done || true
    in_ctr cat /tmp/gap.log 2>/dev/null | awk '
        $2 == "fail" && start == "" { start = $1 }
        $2 == "ok" && start != "" { if ($1 - start > gap) gap = $1 - start; start = "" }
        { last = $1; oks += $2 == "ok" }
        END {
            if (start != "" || oks == 0) { print "none"; exit }
            print gap + 0
        }'
}

# swap_to DEB VERSION WHAT: installs DEB (version VERSION) over the running
# service while the probe runs, and checks what must hold afterwards.
swap_to() {
    local deb=$1 want=$2 what=$3 n=$failures name cursor oldPid pid exe gap
    name=$(basename "$deb")
    podman cp "$deb" "$ctr:/tmp/"
    oldPid=$(unit_prop MainPID)
    cursor=$(mark)
    start_gap_probe
    # A few good probes first, so that a gap at the very start still shows.
    sleep 0.5
    if ! timeout 120 podman exec -w /tmp "$ctr" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --allow-downgrades "./$name" >"$work/$what.log" 2>&1; then
        cat "$work/$what.log" >&2
        fail "$what: apt-get install ./$name"
    fi
    in_ctr rm -f "/tmp/$name"
    wait_until 5 healthy "$dropInPort" || fail "$what: GET /health on :$dropInPort answered: $(ask "$dropInPort")"
    sleep 0.5
    gap=$(stop_gap_probe)
    [ "$(in_ctr dpkg-query -W -f '${Version}' health-server)" = "$want" ] ||
        fail "$what: the installed version is $(in_ctr dpkg-query -W -f '${Version}' health-server), want $want"
    [ "$(in_ctr cat "$dropInDir/port.conf" 2>/dev/null)" = "$portDropIn" ] ||
        fail "$what: the drop-in changed: $(in_ctr cat "$dropInDir/port.conf" 2>&1)"
    [ "$(in_ctr systemctl is-active health-server || true)" = active ] || fail "$what: the unit is not active"
    pid=$(unit_prop MainPID)
    exe=$(in_ctr readlink "/proc/$pid/exe" 2>&1 || true)
    [ "$pid" != "$oldPid" ] || fail "$what: the server was not restarted (still process $pid)"
    [ "$exe" = /usr/sbin/health-server ] || fail "$what: process $pid runs $exe, not the installed file"
    journal_has "$cursor" "listening on :$dropInPort" ||
        fail "$what: no \"listening on :$dropInPort\" after it: $(journal_since "$cursor")"
    if [ "$gap" = none ]; then
        fail "$what: probes on :$dropInPort did not pass again after failing: $(in_ctr cat /tmp/gap.log | tail -5)"
    elif [ "$gap" -gt "$maxGapMs" ]; then
        fail "$what: probes failed for $gap ms, more than $maxGapMs"
    fi
    pass "$n" "$what to $want: the drop-in kept, the new process $pid serving on :$dropInPort from /usr/sbin/health-server, probes failed for $gap ms (at most $maxGapMs)"
}

# check_upgrades RELEASE UPGRADE: with the release running under a port
# drop-in, upgrades to UPGRADE (the same tree, a higher version), then goes
# back to RELEASE.
check_upgrades() {
    local n=$failures up
    up=$(dpkg-deb --field "$2" Version)
    portDropIn=$(printf '[Service]\nEnvironment=PORT=%s' "$dropInPort")
    set_drop_in "$portDropIn"
    in_ctr systemctl restart health-server
    wait_until 5 healthy "$dropInPort" || fail "the drop-in's port $dropInPort does not answer: $(ask "$dropInPort")"
    pass "$n" "a drop-in moves the server to :$dropInPort"
    [ "$failures" -eq "$n" ] || return 0
    swap_to "$2" "$up" upgrade
    swap_to "$1" "$version" downgrade
}

# check_low_port: the README's drop-in for a port below 1024 serves on 80;
# then the unit goes back to its own settings.
check_low_port() {
    local n=$failures cursor
    cursor=$(mark)
    set_drop_in "$(printf '%s\n' '[Service]' 'Environment=PORT=80' \
        'CapabilityBoundingSet=CAP_NET_BIND_SERVICE' 'AmbientCapabilities=CAP_NET_BIND_SERVICE' \
        'PrivateUsers=no')"
    in_ctr systemctl restart health-server
    wait_until 5 healthy 80 || fail "the low-port drop-in: nothing answers on :80: $(journal_since "$cursor")"
    journal_has "$cursor" "listening on :80" || fail "no \"listening on :80\": $(journal_since "$cursor")"
    set_drop_in ""
    in_ctr systemctl restart health-server
    wait_until 5 healthy || fail "without the drop-ins, nothing answers on :8080"
    pass "$n" "the drop-in for a port below 1024 (PORT=80, CAP_NET_BIND_SERVICE, PrivateUsers=no) serves on :80"
}
