#!/bin/bash
# The board's cases: the armhf package installed with apt on the emulated
# board, its units run by systemd with their sandbox, the bridge driving
# the simulated pin controller from Modbus on the host, pacer's table and
# both watchdogs. Run on the host by scripts/run-board-vm.sh (see
# scripts/test-board.sh), with on the job disk (/job): valdor.deb, the
# armhf supervised_sample, pinmap.conf, pacertab, and the TLS files
# (ca.pem, server.pem, server.key, roles; operator and observer
# certificates with their keys in $CERTS on the host).
#
#   tests/board/cases.sh [--break NAME]
#
# --break NAME breaks the board on purpose, to show which cases catch it.
# The installed units: ioctl (a filter that refuses ioctl), devices (a
# DeviceAllow= without the GPIO chips), watchdog (no WatchdogSec=),
# nofilter (no system call filter), readonly (pacer's commands cannot
# write /run, where the increment files are), nostop (the bridge ignores
# the stop, from just before the stop's case on). The board before the
# installation: nogroup (no group gpio), failedunit (a unit that has
# failed).
set -uo pipefail
. "$(dirname "$0")/lib.sh"
: "${CERTS:?CERTS names the directory of the TLS certificates on the host}"

break_dropin=""
break_late=""
break_before=""
if [ "${1:-}" = --break ]; then
    case ${2:-} in
    ioctl) break_dropin="pinbridge:[Service]\nSystemCallFilter=~ioctl" ;;
    devices) break_dropin="pinbridge:[Service]\nDeviceAllow=\nDeviceAllow=char-*gpiomem rw" ;;
    watchdog) break_dropin="pinbridge pacer:[Service]\nWatchdogSec=0" ;;
    nofilter) break_dropin="pinbridge:[Service]\nSystemCallFilter=\nSystemCallErrorNumber=" ;;
    readonly) break_dropin="pacer:[Service]\nReadOnlyPaths=/run" ;;
    nostop) break_late="pinbridge:[Service]\nKillSignal=SIGCONT\nSendSIGKILL=no\nTimeoutStopSec=5" ;;
    nogroup) break_before="groupdel gpio" ;;
    failedunit) break_before="systemd-run --unit=board-broken false" ;;
    *)
        echo "usage: cases.sh [--break ioctl|devices|watchdog|nofilter|readonly|nostop|nogroup|failedunit]" >&2
        exit 64
        ;;
    esac
    echo "$SUITE: broken on purpose: ${2}"
fi
[ -z "$break_before" ] || guest "$break_before; sleep 1" >>"$CASES_LOG" 2>&1

# The kernel the guest must run: the 32-bit one, or the 64-bit one with
# this 32-bit user space.
case $BOARD_KERNEL in
armmp) machine=armv7l ;;
arm64) machine=aarch64 ;;
esac
check "the boot ends running, no failed unit, systemd PID 1 on the $BOARD_KERNEL kernel ($machine)" guest -t 300 \
    "systemctl is-system-running --wait; systemctl --failed --no-legend; uname -rm; systemd-analyze
[ \"\$(systemctl is-system-running)\" = running ] && [ \"\$(cat /proc/1/comm)\" = systemd ] &&
[ \"\$(uname -m)\" = $machine ] && [ \"\$(dpkg --print-architecture)\" = armhf ]"
check "the pin controller is there: a chip labelled pinctrl-bcm2711 of 58 lines" guest \
    'gpiodetect; gpiodetect | grep -q "\[pinctrl-bcm2711\] (58 lines)"'

# Drop-ins of --break, after the installation, whose start they may fail.
# break_units UNITS:TEXT [restart]: the drop-in TEXT for each of UNITS.
break_units() {
    [ -n "$1" ] || return 0
    local units=${1%%:*} text=${1#*:}
    guest "for u in $units; do mkdir -p /etc/systemd/system/\$u.service.d
printf '$text\n' >/etc/systemd/system/\$u.service.d/broken.conf; done
systemctl daemon-reload; [ -z '${2:-}' ] || systemctl restart $units; true"
}
check "apt installs the package: the user pinbridge in the group gpio, both units enabled and active" guest -t 600 \
    'DEBIAN_FRONTEND=noninteractive apt-get install -y /job/valdor.deb </dev/null 2>&1 | grep -v "Reading database"
id pinbridge; id -nG pinbridge | grep -qw gpio && getent group pinbridge >/dev/null &&
systemctl is-enabled pacer pinbridge && systemctl is-active pacer pinbridge'
break_units "$break_dropin" restart >>"$CASES_LOG" 2>&1

# Pins 11, 13, 15 are discrete inputs 0 to 2 on GPIO 17, 27, 22; pins 12,
# 16, 18 coils 0 to 2 on GPIO 18, 23, 24.
check "--gpio auto takes the chardev backend: gpioinfo shows the 6 lines held by \"pinbridge\"" guest \
    'cp /job/pinmap.conf /etc/valdor/pinmap.conf
sed -i "s/^PINBRIDGE_OPTIONS=.*/PINBRIDGE_OPTIONS=\"--gpio auto\"/" /etc/default/pinbridge
systemctl restart pinbridge; systemctl is-active pinbridge; gpioinfo pinctrl-bcm2711 | grep pinbridge
[ "$(gpioinfo pinctrl-bcm2711 | grep -c "\"pinbridge\"")" = 6 ]'
coils() {
    mb_write 0 0 "$@" >/dev/null && until_ok 10 expect "$*" sim_values 18 23 24
}
inputs() { # inputs PULL17 PULL27 PULL22 WANT
    sim_pull 17 "$1" && sim_pull 27 "$2" && sim_pull 22 "$3" && until_ok 10 expect "$4" mb_read 1 0 3
}
check "coils 1 0 1 written from the host drive lines 18 23 24" coils 1 0 1
check "coils 0 1 0 written from the host drive lines 18 23 24" coils 0 1 0
check "pulls up down up on lines 17 27 22 read as discrete inputs 1 0 1" inputs up down up "1 0 1"
check "pulls down up down read as discrete inputs 0 1 0" inputs down up down "0 1 0"
check "the coils read back as written" expect "0 1 0" mb_read 0 0 3

# The exposure figure goes into the stage's output, for the record.
sandbox() {
    local o
    o=$(guest 'p=$(systemctl show -P MainPID pinbridge); grep -E "^(Seccomp|NoNewPrivs|CapEff):" /proc/$p/status
a=$(systemd-analyze security --threshold=20 pinbridge --no-pager); below=$?; printf "%s\n" "$a" | tail -n 1
grep -q "^Seccomp:[[:space:]]*2" /proc/$p/status && [ $below -eq 0 ]')
    local status=$?
    printf '%s\n' "$o"
    echo "$SUITE: pinbridge's $(printf '%s\n' "$o" | grep -o 'Overall exposure level.*')" >&3
    return $status
}
check "the bridge's sandbox: Seccomp 2 in its status, exposure 2.0 at most (systemd-analyze security)" sandbox 3>&1

# Which calls the bridge makes on ARM, run by hand under strace with Modbus
# traffic, and whether each is one the unit's filter lets through, as this
# systemd expands its groups on this architecture.
syscall_survey() {
    guest 'systemctl stop pinbridge
strace -f -qq -o /run/pb.strace /usr/bin/pinbridge --quiet --config /etc/valdor/pinmap.conf --gpio auto >/run/pb.out 2>&1 &
echo $! >/run/pb.pid; i=0; until ss -Hltn "sport = :502" | grep -q . || [ $i -ge 60 ]; do sleep 0.5; i=$((i + 1)); done
cat /run/pb.out' || return 1
    local traffic=0
    mb_write 0 0 1 0 1 >/dev/null && mb_read 1 0 3 >/dev/null && mb_read 0 0 3 >/dev/null &&
        mb_write 0 0 0 0 0 >/dev/null || traffic=1
    [ $traffic -eq 0 ] || echo "the Modbus traffic to the traced bridge failed"
    guest 'kill -TERM $(pgrep -P $(cat /run/pb.pid)); i=0
while kill -0 $(cat /run/pb.pid) 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
sed -n "s/^[0-9]* *\([a-z_0-9A-Z]*\)(.*/\1/p" /run/pb.strace | sort -u >/run/pb.calls
expand() {
    for g in "$@"; do
        case $g in
        @*) case " $seen " in *" $g "*) continue ;; esac
            seen="$seen $g"
            expand $(systemd-analyze syscall-filter "$g" | sed -n "s/^  *\([@a-z_0-9-]*\)$/\1/p") ;;
        *) echo "$g" ;;
        esac
    done
}
seen=""; allowed=$(expand @system-service | sort -u)
seen=""; denied=$(expand @privileged @resources | sort -u)
echo "calls made: $(tr "\n" " " </run/pb.calls)"
bad=""
for c in $(cat /run/pb.calls); do
    printf "%s\n" "$allowed" | grep -qx "$c" || { bad="$bad $c(not in @system-service)"; continue; }
    printf "%s\n" "$denied" | grep -qx "$c" && bad="$bad $c(in @privileged or @resources)"
done
echo "refused by the unit: ${bad:-none}"
systemctl start pinbridge; systemctl is-active pinbridge; [ -z "$bad" ]' && [ $traffic -eq 0 ]
}
check "every call the bridge makes on ARM is one its unit's filter allows (strace survey)" syscall_survey

# The packaged filter answers a refused call with EPERM, which the bridge
# would see only as a failing call; with the filter's default action the
# same refusal kills it with SIGSYS, and the audit record names the call.
# The cases up to the no-SIGSYS one run so. (systemd shows the kill
# action as the error number 2147483646.)
check "the bridge starts under its unit's filter with refusals made fatal (SystemCallErrorNumber= empty)" guest \
    'mkdir -p /run/systemd/system/pinbridge.service.d
printf "[Service]\nSystemCallErrorNumber=\n" >/run/systemd/system/pinbridge.service.d/fatal.conf
systemctl daemon-reload; systemctl restart pinbridge; sleep 2
systemctl show pinbridge -p SystemCallErrorNumber -p MainPID
systemctl is-active pinbridge && [ "$(systemctl show -P SystemCallErrorNumber pinbridge)" = 2147483646 ]'
strict_traffic() {
    local p1 p2
    p1=$(guest 'systemctl show -P MainPID pinbridge')
    mb_write 0 0 1 1 1 >/dev/null || return 1
    mb_read 0 0 3 && mb_read 1 0 3 || return 1
    mb_write 0 5000 1 2>&1 | tail -n 1 || true # beyond the coils served
    mb_read 3 0 2 2>&1 | tail -n 1 || true     # no input registers without counters
    mb_read 4 0 2 2>&1 | tail -n 1 || true     # no holding registers
    for _ in 1 2 3 4 5; do mb_read 1 0 3 >/dev/null || return 1; done
    mb_write 0 0 0 0 0 >/dev/null || return 1
    sleep 2
    p2=$(guest 'systemctl show -P MainPID pinbridge; systemctl is-active -q pinbridge') || return 1
    echo "main PID before $p1, after $p2"
    [ "$p1" = "$p2" ]
}
check "Modbus traffic (writes, reads, refused addresses and tables) under the fatal filter" strict_traffic

# Fail-safe outputs: pin 16 (coil 1, GPIO 23) safe high, the others low.
failsafe() {
    bridge_options "--gpio auto --failsafe 10 --safe-high 16" || return 1
    until_ok 10 expect "0 1 0" sim_values 18 23 24 || return 1
    mb_write 0 0 1 0 1 >/dev/null && until_ok 5 expect "1 0 1" sim_values 18 23 24 || return 1
    # Silence: the lines go safe within the 10 s and some slack.
    until_ok 40 expect "0 1 0" sim_values 18 23 24 || return 1
    guest 'journalctl -u pinbridge -b --no-pager | grep "Fail-safe: no request for"' || return 1
    until_ok 5 expect "0 1" mb_read 3 2001 2
}
check "fail-safe: silent masters for 10 s drive the outputs safe (pin 16 high), one trip counted" failsafe

# Counted pulses on pin 11 (discrete input 0, GPIO 17): its count in input
# registers 0 and 1, its rising edge latched until read.
counted() {
    bridge_options "--gpio auto --count 11" || return 1
    sim_pull 17 down >/dev/null && sleep 1 || return 1
    local before after
    before=$(mb_read 3 0 2) || return 1
    mb_read 1 0 1 >/dev/null # the latch of any edge before, read away
    guest "s=$SIM; for i in 1 2 3 4 5; do echo pull-up >\$s/sim_gpio17/pull; sleep 0.3; echo pull-down >\$s/sim_gpio17/pull; sleep 0.3; done" ||
        return 1
    after=$(until_ok 10 expect "$(echo "$before" | awk '{ n = $1 * 65536 + $2 + 5; print int(n / 65536), n % 65536 }')" mb_read 3 0 2) || {
        echo "count before: $before; $after"
        return 1
    }
    echo "count before: $before; $after"
    expect "1" mb_read 1 0 1 && expect "0" mb_read 1 0 1
}
check "counted input: 5 pulses on line 17 add 5 to input registers 0-1, the rising edge latched until read" counted

# Modbus/TCP Security: an Operator's write drives line 18; an Observer's is
# answered with exception 01 and drives nothing.
tls() {
    guest 'install -m 0640 -g pinbridge /job/ca.pem /job/server.pem /job/server.key /job/roles /etc/valdor/tls/' || return 1
    bridge_options "--gpio auto --tls-cert /etc/valdor/tls/server.pem --tls-key /etc/valdor/tls/server.key --tls-ca /etc/valdor/tls/ca.pem --tls-roles /etc/valdor/tls/roles" ||
        return 1
    mb_write 0 0 0 0 0 >/dev/null || return 1
    # Write Single Coil 0 on: the answer echoes the request.
    expect 000100000006ff050000ff00 tls_request operator 000100000006ff050000ff00 || return 1
    until_ok 5 expect "1 0 0" sim_values 18 23 24 || return 1
    # Write Single Coil 1 on, as an Observer: exception 01.
    expect 000200000003ff8501 tls_request observer 000200000006ff050001ff00 || return 1
    sleep 1
    expect "1 0 0" sim_values 18 23 24 || return 1
    guest 'journalctl -u pinbridge -b --no-pager | grep "TLS connection from" | tail -n 2'
}
check "TLS: an Operator's write drives line 18, an Observer's is refused with exception 01" tls

check "no SIGSYS, no seccomp record in this boot's journal" guest \
    'journalctl -b --no-pager | grep -E "status=31|type=1326" | tail -n 5
! journalctl -b --no-pager | grep -qE "status=31/SYS|type=1326"'
guest 'rm -rf /run/systemd/system/pinbridge.service.d; systemctl daemon-reload' >>"$CASES_LOG" 2>&1

# watchdog UNIT: SIGSTOP to its main process; systemd must report the
# watchdog's time-out and start another.
watchdog() {
    guest -t 150 "u=$1; i=0; until systemctl is-active -q \$u || [ \$i -ge 30 ]; do sleep 0.5; i=\$((i + 1)); done
p=\$(systemctl show -P MainPID \$u); [ \"\$p\" -gt 1 ] || { echo \"\$u has no main process\"; exit 1; }
kill -STOP \$p; t0=\$(date +%s); n=\$p
while [ \$((\$(date +%s) - t0)) -lt 100 ]; do n=\$(systemctl show -P MainPID \$u); [ \"\$n\" != \"\$p\" ] && [ \"\$n\" != 0 ] && systemctl is-active -q \$u && break; sleep 1; done
echo \"main PID \$p stopped, \$n running after \$((\$(date +%s) - t0)) s\"; systemctl show \$u -p NRestarts
journalctl -u \$u -b --no-pager | grep -E 'Watchdog timeout|code=killed|Scheduled restart' | tail -n 4
[ \"\$n\" != \"\$p\" ] && journalctl -u \$u -b --no-pager | grep -q 'Watchdog timeout'"
}
check "the watchdog restarts a SIGSTOPped bridge" watchdog pinbridge
check "the restarted bridge drives the coils again" coils 1 1 0

check "pacer runs the example table under its unit: the echoes, File OK, File DEAD, the hung program killed and started again" \
    guest -t 150 'cp /job/supervised_sample /usr/local/bin/; cp /job/pacertab /etc/pacer/pacertab
pacer --check /etc/pacer/pacertab; systemctl restart pacer; systemctl is-active pacer
sleep 35; j=$(journalctl -u pacer -b --no-pager --since "-40s"); printf "%s\n" "$j" | tail -n 25
printf "%s\n" "$j" | grep -q "example: the time is" &&
printf "%s\n" "$j" | grep -q "File OK --> /run/pacer-counter.inc" &&
printf "%s\n" "$j" | grep -q "File DEAD --> /run/pacer-stuck.inc" &&
[ "$(pgrep -fxc "/usr/local/bin/supervised_sample /run/pacer-stuck.inc 3")" = 1 ] &&
[ "$(printf "%s\n" "$j" | grep -c "supervised_sample /run/pacer-stuck.inc 3")" -ge 2 ]'
check "the watchdog restarts a SIGSTOPped pacer" watchdog pacer

break_units "$break_late" >>"$CASES_LOG" 2>&1
check "stopping both services frees the 6 lines the bridge held" guest \
    'held() { gpioinfo pinctrl-bcm2711 | grep -c "\"pinbridge\""; }
before=$(held); systemctl stop pinbridge pacer; systemctl is-active pinbridge pacer
echo "lines held before the stop: $before, after: $(held)"; [ "$before" = 6 ] && [ "$(held)" = 0 ]'
check "still no SIGSYS in the journal and no failed unit" guest \
    'systemctl --failed --no-legend; [ -z "$(systemctl --failed --no-legend)" ] &&
! journalctl -b --no-pager | grep -qE "status=31/SYS|type=1326"'

finish
