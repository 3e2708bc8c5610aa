#!/bin/sh
# Builds the Debian package in a build directory and checks it the way a
# board would take it: installed with apt into a fresh Debian 12 root
# (debootstrap, with systemd), its units verified and the bridge's sandbox
# measured, both programs run from it as their units run them, both
# services run by the root's own systemd (the root booted with
# systemd-nspawn), then the configuration files' life through a reinstall,
# a purge and a first installation over a file of one's own.
#
#   scripts/check-deb.sh BUILD_DIR
#
# Needs root (debootstrap, chroot, systemd-nspawn), Debian's debootstrap,
# systemd-container and mbpoll, and the network to a Debian mirror: the
# one this machine's apt uses (see scripts/debian-mirror.sh), or
# VALDOR_DEBIAN_MIRROR.
#
# A step this machine cannot take (booting the root, where it has no
# cgroups to delegate or no namespaces) is skipped, saying why; with
# VALDOR_STAGE_NOTES set, the reason is also appended to that file as a
# line, for the test command's summary.
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR disable=SC1091
# shellcheck source=debian-mirror.sh
. "$HERE/debian-mirror.sh"

BUILD=$(cd "${1:?usage: check-deb.sh BUILD_DIR}" && pwd)
WORK=$BUILD/deb-check
ROOT=$WORK/root

fail() {
    echo "check-deb: $*" >&2
    exit 1
}

# skipped STEP REASON: says that STEP was skipped and why, here and in the
# stage's notes.
skipped() {
    echo "---- skipped: $1: $2"
    if [ -n "${VALDOR_STAGE_NOTES:-}" ]; then
        echo "$1 skipped: $2" >>"$VALDOR_STAGE_NOTES"
    fi
}

cleanup() {
    # Nothing may run inside the root, and /proc must be gone from it,
    # before it is removed. The init of a booted root takes everything of
    # its container with it.
    if [ -n "${BOOTED:-}" ]; then
        kill -9 "$BOOTED" 2>/dev/null || true
        [ -z "${NSPAWN:-}" ] || wait "$NSPAWN" 2>/dev/null || true
        BOOTED=""
    fi
    if [ -d "$ROOT/proc" ]; then
        for pid in $(processes_in_root); do
            kill -9 "$pid" 2>/dev/null || true
        done
        # A killed process holds the mount until it is gone.
        wait_until 50 root_empty || true
        if mountpoint -q "$ROOT/proc"; then
            umount "$ROOT/proc" 2>/dev/null || umount -l "$ROOT/proc"
        fi
    fi
    if ! mountpoint -q "$ROOT/proc" 2>/dev/null; then
        rm -rf "$WORK"
    fi
}

in_root() {
    chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        DEBIAN_FRONTEND=noninteractive LC_ALL=C "$@"
}

# wait_until TENTHS COMMAND...: true as soon as COMMAND succeeds, tried
# every tenth of a second; false once TENTHS tries have failed.
wait_until() {
    tries=$1
    shift
    for _ in $(seq "$tries"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

has_line() {
    grep -qF -- "$2" "$1" 2>/dev/null
}

gone() {
    ! kill -0 "$1" 2>/dev/null
}

# Waits up to 10 s for a line in a file.
wait_for_line() {
    file=$1
    text=$2
    wait_until 100 has_line "$file" "$text" && return 0
    echo "---- $file:" >&2
    cat "$file" >&2 || true
    fail "no line '$text' within 10 s"
}

# Waits up to 10 s for a child to end and sets STATUS to its exit status.
wait_child() {
    if ! wait_until 100 gone "$1"; then
        kill -9 "$1" 2>/dev/null || true
        fail "process $1 did not end within 10 s"
    fi
    STATUS=0
    wait "$1" || STATUS=$?
}

root_empty() {
    [ -z "$(processes_in_root)" ]
}

# The processes whose root directory is the scratch root.
processes_in_root() {
    for dir in /proc/[0-9]*; do
        if [ "$(readlink "$dir/root" 2>/dev/null)" = "$ROOT" ]; then
            echo "${dir#/proc/}"
        fi
    done
}

[ "$(id -u)" -eq 0 ] || fail "needs root for debootstrap and chroot"
MIRROR=$(debian_mirror bookworm) ||
    fail "no Debian mirror in /etc/apt/sources.list or /etc/apt/sources.list.d; set VALDOR_DEBIAN_MIRROR"

echo "---- the package"
rm -f "$BUILD"/valdor_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
DEB=$(ls "$BUILD"/valdor_*.deb)
echo "$DEB"
dpkg-deb --field "$DEB" Depends | grep -q 'libmodbus5' || fail "Depends lacks libmodbus5"
dpkg-deb --field "$DEB" Depends | grep -q 'libgpiod2' || fail "Depends lacks libgpiod2"
dpkg-deb --field "$DEB" Depends | grep -q 'libsystemd0' || fail "Depends lacks libsystemd0"
dpkg-deb --field "$DEB" Recommends | grep -qx 'wiringpi' || fail "Recommends is not wiringpi"
dpkg-deb --ctrl-tarfile "$DEB" | tar -xO ./conffiles | sort >"$BUILD/deb-conffiles"
printf '/etc/default/pinbridge\n/etc/pacer/pacertab\n/etc/valdor/pinmap.conf\n' | cmp -s - "$BUILD/deb-conffiles" \
    || fail "conffiles: $(cat "$BUILD/deb-conffiles")"
dpkg-deb --contents "$DEB" >"$BUILD/deb-contents"
for path in ./usr/bin/pacer ./usr/bin/pinbridge ./usr/lib/libgeneralfce.a \
    ./usr/include/generalfce/generalfce.h ./usr/lib/pkgconfig/generalfce.pc \
    ./usr/lib/cmake/generalfce/generalfceConfig.cmake \
    ./usr/lib/systemd/system/pacer.service ./usr/lib/systemd/system/pinbridge.service \
    ./usr/lib/sysusers.d/valdor.conf \
    ./usr/share/doc/valdor/examples/pacertab ./etc/pacer/pacertab ./etc/valdor/pinmap.conf ./etc/default/pinbridge; do
    grep -q " $path\$" "$BUILD/deb-contents" || fail "the package lacks $path"
done
# The manual pages, built only where scdoc was found when the build was
# configured.
for path in ./usr/share/man/man8/pacer.8.gz ./usr/share/man/man5/pacertab.5.gz \
    ./usr/share/man/man8/pinbridge.8.gz ./usr/share/man/man5/pinbridge-pinmap.5.gz; do
    grep -q " $path\$" "$BUILD/deb-contents" \
        || fail "the package lacks $path (was scdoc installed when $BUILD was configured?)"
done

trap cleanup EXIT INT TERM
cleanup
mkdir -p "$WORK"

echo "---- a fresh Debian 12 root, from $MIRROR"
# man-db: systemd-analyze verify looks up the units' Documentation= pages
# with man, and finds none without it.
debootstrap --variant=minbase --include=systemd,man-db bookworm "$ROOT" "$MIRROR" >"$WORK/debootstrap.log" 2>&1 \
    || { tail -20 "$WORK/debootstrap.log" >&2; fail "debootstrap failed"; }
mount -t proc proc "$ROOT/proc"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
cp "$DEB" "$ROOT/tmp/valdor.deb"
in_root apt-get update -q >"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log" >&2; fail "apt-get update failed"; }

install_package() {
    in_root apt-get install -y -q "$@" /tmp/valdor.deb </dev/null >"$WORK/apt.log" 2>&1 \
        || { cat "$WORK/apt.log" >&2; fail "apt-get install $* failed"; }
}

echo "---- apt install ./valdor.deb"
install_package
in_root getent passwd pinbridge | grep -qx 'pinbridge:x:[0-9]*:[0-9]*:Modbus GPIO bridge:/nonexistent:/usr/sbin/nologin' \
    || fail "no system user pinbridge as sysusers.d declares it: $(in_root getent passwd pinbridge)"
for unit in pacer.service pinbridge.service; do
    [ -L "$ROOT/etc/systemd/system/multi-user.target.wants/$unit" ] || fail "$unit is not enabled"
done
verify=$(in_root systemd-analyze verify pacer.service pinbridge.service 2>&1) || true
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
# The bridge may open the GPIO devices and no other.
devices=$(grep -E '^Device(Policy|Allow)=' "$ROOT/usr/lib/systemd/system/pinbridge.service" | tr '\n' ' ')
[ "$devices" = "DevicePolicy=closed DeviceAllow=char-gpiochip rw DeviceAllow=char-*gpiomem rw " ] \
    || fail "pinbridge.service allows the devices: $devices"
# The bridge faces the network: its sandbox is held to an exposure of 2.0
# at most, as the root's own systemd measures it (offline, without PID 1).
# The threshold counts in tenths; the command fails above it.
status=0
in_root systemd-analyze security --offline=true --threshold=20 --no-pager pinbridge.service \
    >"$WORK/security.out" 2>&1 || status=$?
exposure=$(sed -n 's/^.* Overall exposure level for pinbridge\.service: //p' "$WORK/security.out")
echo "---- pinbridge.service exposure (systemd-analyze security, 2.0 at most): ${exposure:-none}"
if [ "$status" != 0 ] || [ -z "$exposure" ]; then
    grep -v '^[+✓]' "$WORK/security.out" >&2 || true
    fail "systemd-analyze security of pinbridge.service ended with $status, exposure ${exposure:-not measured}"
fi
cmp -s "$ROOT/etc/pacer/pacertab" "$ROOT/usr/share/doc/valdor/examples/pacertab" \
    || fail "/etc/pacer/pacertab is not the example"

# The command lines of the units, as installed.
PACER_CMD=$(sed -n 's/^ExecStart=//p' "$ROOT/usr/lib/systemd/system/pacer.service")
BRIDGE_CMD=$(sed -n 's/^ExecStart=//p' "$ROOT/usr/lib/systemd/system/pinbridge.service")
# systemd fills the bridge's $PINBRIDGE_OPTIONS from its environment file,
# split into words.
PINBRIDGE_OPTIONS=""
# shellcheck disable=SC1091
. "$ROOT/etc/default/pinbridge"
line=""
for word in $BRIDGE_CMD; do
    # The unit's own word, not this shell's variable.
    # shellcheck disable=SC2016
    [ "$word" = '$PINBRIDGE_OPTIONS' ] && word=$PINBRIDGE_OPTIONS
    line="$line $word"
done
BRIDGE_CMD=$line

echo "---- pacer as its unit runs it: the installed table runs nothing"
# A simple command in the background, so that $! is the program's own pid.
# shellcheck disable=SC2086
chroot "$ROOT" $PACER_CMD >"$WORK/pacer.out" 2>&1 &
pid=$!
wait_for_line "$WORK/pacer.out" "Nothing to run"
kill -INT "$pid"
wait_child "$pid"
[ "$STATUS" = 0 ] || fail "pacer ended with status $STATUS on SIGINT, not 0"
grep -q "^--------Pocet aktivnich prikazu: 0-----------" "$WORK/pacer.out" || fail "pacer read commands"
grep -q "^Uvolnuji Prostredky" "$WORK/pacer.out" || fail "pacer did not shut down"

echo "---- pacer ends with its commands on the unit's SIGTERM"
printf '0;sleep 300;0\n' >"$ROOT/tmp/sleeper.tab"
setsid chroot "$ROOT" /usr/bin/pacer /tmp/sleeper.tab >"$WORK/pacer-term.out" 2>&1 &
pid=$!
wait_for_line "$WORK/pacer-term.out" "Thread_1"
sleep 0.5
kill -TERM "-$pid"
wait_child "$pid"
[ "$STATUS" = 143 ] || fail "pacer ended with status $STATUS on SIGTERM"
sleep 0.5
[ -z "$(processes_in_root)" ] || fail "a command of pacer outlived SIGTERM"

echo "---- pinbridge as its unit runs it, on a machine without wiringPi or a GPIO chip"
status=0
# shellcheck disable=SC2086
in_root $BRIDGE_CMD >"$WORK/bridge.out" 2>&1 || status=$?
[ "$status" = 1 ] || fail "pinbridge without wiringPi or a GPIO chip ended with $status, not 1"
grep -qi "wiringpi" "$WORK/bridge.out" || fail "pinbridge did not name wiringPi: $(cat "$WORK/bridge.out")"
grep -q "no GPIO chip of the 40-pin header" "$WORK/bridge.out" \
    || fail "pinbridge did not name the header's chip: $(cat "$WORK/bridge.out")"

echo "---- pinbridge as user pinbridge with only CAP_NET_BIND_SERVICE on port 502"
bridge_caps() {
    echo "--inh-caps=-all$1 --ambient-caps=-all$1 --bounding-set=-all$1"
}
AS_BRIDGE_USER="setpriv --reuid=pinbridge --regid=pinbridge --init-groups --no-new-privs"
status=0
# Each a list of words.
# shellcheck disable=SC2086,SC2046
chroot "$ROOT" $AS_BRIDGE_USER $(bridge_caps "") $BRIDGE_CMD --gpio sim:/tmp/pins.sim \
    >"$WORK/bridge.out" 2>&1 || status=$?
[ "$status" = 255 ] || fail "pinbridge bound port 502 without the capability (status $status)"
# shellcheck disable=SC2086,SC2046
chroot "$ROOT" $AS_BRIDGE_USER $(bridge_caps ",+net_bind_service") $BRIDGE_CMD --gpio sim:/tmp/pins.sim \
    >"$WORK/bridge.out" 2>&1 &
pid=$!
wait_for_line "$WORK/bridge.out" "Valdor pinbridge slave"
writes_coil() {
    mbpoll -m tcp -p 502 -0 -1 -t 0 -r 0 -o 1 127.0.0.1 1 >"$WORK/mbpoll.out" 2>&1
}
wait_until 50 writes_coil || { cat "$WORK/mbpoll.out" >&2; fail "mbpoll could not write a coil"; }
wait_for_line "$WORK/bridge.out" "New connection from 127.0.0.1"
kill -TERM "$pid"
wait_child "$pid"
[ "$STATUS" = 0 ] || fail "pinbridge ended with status $STATUS on SIGTERM, not 0"

echo "---- both services under systemd, the root booted with systemd-nspawn"
# in_boot COMMAND...: COMMAND inside the booted root, beside its systemd.
in_boot() {
    nsenter --target "$BOOTED" --all /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"
}
# unit_property UNIT PROPERTY: the property's value, as systemctl shows it.
unit_property() {
    in_boot systemctl show --property="$2" --value "$1"
}
# Sets BOOTED to the container's init; true once it is there, or once
# systemd-nspawn has ended without one.
init_found() {
    BOOTED=$(pgrep --parent "$NSPAWN" --exact systemd || true)
    [ -n "$BOOTED" ] || gone "$NSPAWN"
}
# Sets state to how the container's systemd is doing; true once it has
# settled, or once its init has ended.
system_settled() {
    state=$(in_boot systemctl is-system-running 2>/dev/null || true)
    case $state in
    running | degraded) return 0 ;;
    esac
    gone "$BOOTED"
}
# restarted_once UNIT: the unit has been restarted once and is active again.
restarted_once() {
    [ "$(unit_property "$1" NRestarts)" = 1 ] && [ "$(in_boot systemctl is-active "$1.service")" = active ]
}
# Watchdogs of 3 s instead of 30, for a check that waits for them; the
# bridge on a simulated header, since the root has no GPIO.
for unit in pacer pinbridge; do
    mkdir -p "$ROOT/etc/systemd/system/$unit.service.d"
    printf '[Service]\nWatchdogSec=3s\n' >"$ROOT/etc/systemd/system/$unit.service.d/check.conf"
done
cp "$ROOT/etc/default/pinbridge" "$WORK/default-pinbridge"
echo 'PINBRIDGE_OPTIONS="--gpio sim:/tmp/pins.sim"' >>"$ROOT/etc/default/pinbridge"
umount "$ROOT/proc"
systemd-nspawn --quiet --register=no --keep-unit --boot --directory="$ROOT" </dev/null >"$WORK/nspawn.log" 2>&1 &
NSPAWN=$!
BOOTED=""
started=$(date +%s)
wait_until 300 init_found || true
init_seconds=$(($(date +%s) - started))
state=""
if [ -n "$BOOTED" ]; then
    # Its bus comes up a moment after its init; until then systemctl
    # cannot ask, nor wait.
    started=$(date +%s)
    wait_until 1200 system_settled || true
    settle_seconds=$(($(date +%s) - started))
fi
case $state in
running | degraded)
    for unit in pacer pinbridge; do
        [ "$(in_boot systemctl is-active "$unit.service")" = active ] \
            || fail "$unit.service is not active under systemd: $(in_boot systemctl status --no-pager "$unit.service")"
    done
    # Active means READY=1 has come, with the status for systemctl status.
    [ "$(unit_property pacer StatusText)" = "Active commands: 0" ] \
        || fail "pacer's status: $(unit_property pacer StatusText)"
    [ "$(unit_property pinbridge StatusText)" = "Serving 0 pins on port 502" ] \
        || fail "pinbridge's status: $(unit_property pinbridge StatusText)"
    mbpoll -m tcp -p 502 -0 -1 -t 0 -r 0 127.0.0.1 >"$WORK/mbpoll.out" 2>&1 \
        || { cat "$WORK/mbpoll.out" >&2; fail "the sandboxed bridge did not answer mbpoll"; }
    # Four watchdog intervals of healthy running: nobody restarted.
    sleep 12
    for unit in pacer pinbridge; do
        if [ "$(unit_property "$unit" NRestarts)" != 0 ] || [ "$(in_boot systemctl is-active "$unit.service")" != active ]; then
            fail "healthy $unit.service was restarted: $(in_boot journalctl --no-pager -u "$unit.service" | tail -5)"
        fi
    done
    # Stopped, neither says it is alive: systemd kills and restarts both.
    in_boot systemctl kill --signal=SIGSTOP --kill-who=main pacer.service pinbridge.service
    for unit in pacer pinbridge; do
        wait_until 300 restarted_once "$unit" || true
        in_boot journalctl --no-pager -u "$unit.service" | grep -q "Watchdog timeout" \
            || fail "stopped $unit.service was not found out by the watchdog: $(in_boot journalctl --no-pager -u "$unit.service" | tail -5)"
        [ "$(unit_property "$unit" NRestarts)" = 1 ] || fail "$unit.service was not restarted after its watchdog"
        echo "     $unit.service: ready, alive for 12 s, a stopped one killed by the watchdog and started afresh"
    done
    ;;
*)
    # A machine that cannot boot a container (no cgroups to delegate, no
    # namespaces) still has every other step of the check. What the
    # container's console shows tells a root that never came up from one
    # whose systemd came up but could not be asked.
    booted_line=$(grep -m 1 -E 'Reached target|login:[[:space:]]*$|Welcome to' "$WORK/nspawn.log" |
        sed 's/\x1b\[[0-9;]*[A-Za-z]//g' | tr -d '\r' || true)
    if [ -n "$BOOTED" ]; then
        if gone "$BOOTED"; then
            why="the root's init ended while it booted (state '${state:-none}')"
        else
            case $state in
            "" | offline | unknown)
                why="the root booted but systemctl did not answer in $settle_seconds s (state '${state:-none}')"
                ;;
            *) why="the root booted but its systemd did not settle in $settle_seconds s (state '$state')" ;;
            esac
        fi
    elif [ -n "$booted_line" ]; then
        why="the root booted (its console: '$booted_line') but its init was not found among systemd-nspawn's children in $init_seconds s"
    elif gone "$NSPAWN"; then
        status=0
        wait "$NSPAWN" || status=$?
        why="the root did not boot (systemd-nspawn ended with status $status after $init_seconds s, no init found)"
    else
        why="the root did not boot (no init found in $init_seconds s)"
    fi
    skipped "systemd step" "$why"
    echo "     the end of systemd-nspawn's log:"
    tail -5 "$WORK/nspawn.log" | sed 's/^/     /'
    ;;
esac
[ -z "$BOOTED" ] || in_boot systemctl poweroff >/dev/null 2>&1 || true
wait_until 300 gone "$NSPAWN" || true
[ -z "$BOOTED" ] || kill -9 "$BOOTED" 2>/dev/null || true
# One that booted nothing may wait on for ever.
wait_until 100 gone "$NSPAWN" || kill -9 "$NSPAWN" 2>/dev/null || true
wait "$NSPAWN" 2>/dev/null || true
BOOTED=""
rm -r "$ROOT/etc/systemd/system/pacer.service.d" "$ROOT/etc/systemd/system/pinbridge.service.d"
cp "$WORK/default-pinbridge" "$ROOT/etc/default/pinbridge"
mount -t proc proc "$ROOT/proc"

echo "---- configuration files: kept through a reinstall, gone with a purge"
echo "# the administrator's own" >"$ROOT/etc/valdor/pinmap.conf"
install_package --reinstall
grep -q "administrator's own" "$ROOT/etc/valdor/pinmap.conf" || fail "reinstall replaced pinmap.conf"
in_root apt-get purge -y -q valdor </dev/null >"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log" >&2; fail "purge failed"; }
for path in /etc/pacer/pacertab /etc/valdor/pinmap.conf /usr/bin/pacer /usr/lib/systemd/system/pacer.service \
    /etc/systemd/system/multi-user.target.wants/pacer.service; do
    if [ -e "$ROOT$path" ] || [ -L "$ROOT$path" ]; then
        fail "$path is left after the purge"
    fi
done

echo "---- a first installation keeps a table that is already there"
mkdir -p "$ROOT/etc/pacer"
printf '60;echo mine;0\n' >"$ROOT/etc/pacer/pacertab"
install_package
[ "$(cat "$ROOT/etc/pacer/pacertab")" = "60;echo mine;0" ] || fail "the installation replaced a table of one's own"
[ ! -e "$ROOT/etc/pacer/pacertab.dpkg-new" ] || fail "dpkg left pacertab.dpkg-new"
[ ! -e "$ROOT/etc/pacer/pacertab.valdor-own" ] || fail "the table set aside was not put back"
cmp -s "$ROOT/etc/valdor/pinmap.conf" "$ROOT/usr/share/doc/valdor/examples/pinmap.conf" \
    || fail "/etc/valdor/pinmap.conf is not the example"
in_root dpkg-query --search /etc/pacer/pacertab >/dev/null || fail "the table is not the package's conffile"
# dpkg-query's own field, not this shell's variable.
# shellcheck disable=SC2016
in_root dpkg-query --showformat='${Conffiles}\n' --show valdor | grep -q '^ /etc/default/pinbridge ' \
    || fail "/etc/default/pinbridge is not a conffile of the package"

echo "---- the package installs and runs"
