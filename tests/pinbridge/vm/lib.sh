# Sourced by the guest's test scripts (busybox sh, as root, in the guest
# that scripts/run-in-vm.sh boots): gpio-sim chips made through configfs,
# the bridge started in the background and stopped, the Modbus client, and
# one line per case. The script sets SUITE first; PINBRIDGE and CLIENT
# name the programs (run.sh passes them on).

SIM_CONFIG=/sys/kernel/config/gpio-sim
SIM_DEVICES=/sys/bus/gpio/devices

# The guest is emulated, on a machine that may be busy with other builds:
# every wait is bounded, but generously, in tenths of a second. A process
# starting or ending gets a minute; a level the bridge drives, which it
# does within milliseconds of its answer, 20 s, so that a bridge that
# drives nothing fails each case in that time rather than the whole run
# in the guest's.
DEADLINE=600
LEVEL_DEADLINE=200

: "${PINBRIDGE:?PINBRIDGE names the bridge}" "${CLIENT:?CLIENT names the Modbus client}"
[ -x "$PINBRIDGE" ] || {
    echo "FAIL $SUITE: no bridge at $PINBRIDGE"
    exit 1
}

WORK=$(mktemp -d "/tmp/$SUITE.XXXXXX")
# The bridge reads its map from here also when it runs as nobody.
chmod 755 "$WORK"
# Each bridge listens on a port of its own, so that nothing of the one
# before (a socket in TIME_WAIT, a bridge that would not end) is in its way.
PORT=1500
BRIDGE_PID=""
HOLDER_PID=""
chips=""
passed=0
failed=0

# --- waiting -----------------------------------------------------------------

# wait_until TENTHS COMMAND [ARGS...]: true once COMMAND is, false when it
# still is not after TENTHS tenths of a second.
wait_until() {
    tenths=$1
    shift
    waited=0
    until "$@"; do
        [ "$waited" -ge "$tenths" ] && return 1
        sleep 0.1
        waited=$((waited + 1))
    done
}

# not COMMAND [ARGS...]: the opposite of COMMAND, for wait_until.
not() {
    ! "$@"
}

# --- cases -------------------------------------------------------------------

# check NAME COMMAND [ARGS...]: one case. COMMAND runs in this shell, so
# that a case can leave the bridge running for the next; it sets why when
# it fails.
check() {
    case_name=$1
    shift
    why=""
    if "$@"; then
        passed=$((passed + 1))
        echo "ok   $SUITE: $case_name"
    else
        failed=$((failed + 1))
        echo "FAIL $SUITE: $case_name: ${why:-failed}"
    fi
}

# Removes the chips, prints the count and returns non-zero when a case
# failed.
finish() {
    bridge_kill
    holder_stop
    for chip in $chips; do
        sim_remove "$chip"
    done
    rm -rf "$WORK"
    echo "$SUITE: $passed passed, $failed failed"
    [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
}

# A set-up that failed leaves nothing to test.
setup_failed() {
    echo "FAIL $SUITE: set-up: $*"
    failed=$((failed + 1))
    finish
    exit 1
}

# --- gpio-sim ----------------------------------------------------------------

# sim_chip NAME LABEL LINES: a live chip of one bank, made through configfs.
# Chips take the lowest free gpiochipN number in the order they are made.
sim_chip() {
    d=$SIM_CONFIG/$1
    mkdir "$d" "$d/bank0" && echo "$3" >"$d/bank0/num_lines" && echo "$2" >"$d/bank0/label" &&
        echo 1 >"$d/live" || setup_failed "cannot make the gpio-sim chip $2 of $3 lines"
    chips="$chips $1"
}

# sim_live NAME 0|1: takes the chip away or brings it back.
sim_live() {
    echo "$2" >"$SIM_CONFIG/$1/live"
}

sim_remove() {
    [ -d "$SIM_CONFIG/$1" ] || return 0
    echo 0 >"$SIM_CONFIG/$1/live"
    rmdir "$SIM_CONFIG/$1/bank0" "$SIM_CONFIG/$1"
}

# chip_of NAME: the chip's device name, gpiochipN.
chip_of() {
    cat "$SIM_CONFIG/$1/bank0/chip_name"
}

# pull CHIP OFFSET up|down: what the line's outside world pulls it to; the
# level of a line that is not driven.
pull() {
    echo "pull-$3" >"$SIM_DEVICES/$1/sim_gpio$2/pull"
}

# pull_all CHIP LINES up|down
pull_all() {
    i=0
    while [ "$i" -lt "$2" ]; do
        pull "$1" "$i" "$3"
        i=$((i + 1))
    done
}

# read_level CHIP OFFSET: sets LEVEL to the line's level, 0 or 1.
read_level() {
    read -r LEVEL <"$SIM_DEVICES/$1/sim_gpio$2/value"
}

# wait_level CHIP OFFSET LEVEL: true once the line is at LEVEL. The bridge
# drives an output in the refresh after it has answered the write, so the
# client's answer may come first.
wait_level() {
    wait_until "$LEVEL_DEADLINE" level_is "$@"
}

# level_is CHIP OFFSET LEVEL: the line is at LEVEL now.
level_is() {
    read_level "$1" "$2" && [ "$LEVEL" = "$3" ]
}

# high_lines CHIP LINES: sets HIGH to the offsets whose level is 1,
# blank-separated ("" when none is).
high_lines() {
    HIGH=""
    i=0
    while [ "$i" -lt "$2" ]; do
        read_level "$1" "$i"
        [ "$LEVEL" = 1 ] && HIGH="${HIGH:+$HIGH }$i"
        i=$((i + 1))
    done
}

# line_info CHIP OFFSET: sets INFO to gpioinfo's line for it, e.g.
#   line  18:      unnamed  "pinbridge"  output  active-high [used]
line_info() {
    INFO=$(gpioinfo "$1" | grep "^[[:space:]]*line *$2:")
}

# held CHIP OFFSET input|output: true when the bridge holds the line in that
# direction.
held() {
    line_info "$1" "$2"
    case $INFO in
    *'"pinbridge"'*" $3 "*) return 0 ;;
    esac
    why="line $2 of $1 is not held by pinbridge as an $3: ${INFO:-no such line}"
    return 1
}

# line_free CHIP OFFSET: true when nobody holds the line.
line_free() {
    line_info "$1" "$2"
    case $INFO in
    *" unused "*) return 0 ;;
    esac
    return 1
}

# unused CHIP OFFSET: line_free as a case's step.
unused() {
    line_free "$1" "$2" && return 0
    why="line $2 of $1 is held: ${INFO:-no such line}"
    return 1
}

# held_count CHIP: sets COUNT to how many of the chip's lines the bridge
# holds.
held_count() {
    COUNT=$(gpioinfo "$1" | grep -c '"pinbridge"')
}

# holder_start COMMAND...: another consumer, in the background, which holds
# a line until holder_stop; returns once gpioinfo shows it holding CHIP's
# OFFSET (HOLD_CHIP, HOLD_OFFSET).
holder_start() {
    "$@" >/dev/null 2>&1 &
    HOLDER_PID=$!
    wait_until "$DEADLINE" not line_free "$HOLD_CHIP" "$HOLD_OFFSET" && return 0
    why="$1 did not take line $HOLD_OFFSET of $HOLD_CHIP"
    return 1
}

holder_stop() {
    [ -n "$HOLDER_PID" ] || return 0
    kill "$HOLDER_PID" 2>/dev/null
    wait "$HOLDER_PID" 2>/dev/null
    HOLDER_PID=""
}

# --- the bridge --------------------------------------------------------------

# Whether process $1 has ended (a zombie still has its /proc entry).
ended() {
    [ -r "/proc/$1/stat" ] || return 0
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
    case $stat in
    *") Z "*) return 0 ;;
    esac
    return 1
}

listening() {
    grep -q ":$(printf '%04X' "$PORT") 00000000:0000 0A " /proc/net/tcp
}

# up_or_ended PID: something listens on $PORT, or process PID has ended.
up_or_ended() {
    listening || ended "$1"
}

# bridge_start MAP [ARGS...]: pinbridge on a port of its own with the pin
# map MAP (its text) and ARGS, in the background; with the variables
# assignments of BRIDGE_ENV, and as user BRIDGE_USER when that is set.
# Returns 0 once it listens, 1 once it has ended instead (STATUS is then its
# exit status) or when it did neither in time (it is killed; STATUS is
# "none"). Its output goes to $WORK/out and $WORK/err.
bridge_start() {
    printf '%s' "$1" >"$WORK/pinmap.conf"
    shift
    PORT=$((PORT + 1))
    STATUS=""
    if [ -n "${BRIDGE_USER:-}" ]; then
        # POSIXLY_CORRECT: su would take the bridge's options for its own.
        # shellcheck disable=SC2086
        POSIXLY_CORRECT=1 su -s /bin/sh "$BRIDGE_USER" -c 'unset POSIXLY_CORRECT; exec env "$@"' sh ${BRIDGE_ENV:-} \
            "$PINBRIDGE" -c "$WORK/pinmap.conf" -p "$PORT" "$@" >"$WORK/out" 2>"$WORK/err" &
    else
        # shellcheck disable=SC2086
        env ${BRIDGE_ENV:-} "$PINBRIDGE" -c "$WORK/pinmap.conf" -p "$PORT" "$@" >"$WORK/out" 2>"$WORK/err" &
    fi
    BRIDGE_PID=$!
    if ! wait_until "$DEADLINE" up_or_ended "$BRIDGE_PID"; then
        bridge_kill
        STATUS=none
        return 1
    fi
    listening && return 0
    wait "$BRIDGE_PID"
    STATUS=$?
    BRIDGE_PID=""
    return 1
}

# bridge_up MAP [ARGS...]: bridge_start as a case's step; sets why when the
# bridge did not come up.
bridge_up() {
    START_WHY=""
    bridge_start "$@" && return 0
    why="the bridge did not start (status $STATUS): $(stderr_text)"
    START_WHY=$why
    return 1
}

# running: the bridge of the last bridge_up still serves, for the cases
# that share one.
running() {
    [ -n "$BRIDGE_PID" ] && ! ended "$BRIDGE_PID" && return 0
    why=${START_WHY:-the bridge has ended: $(stderr_text)}
    return 1
}

# bridge_stop: SIGINT, as Ctrl-C; sets STATUS to the exit status, "none"
# when the bridge did not end in time.
bridge_stop() {
    STATUS=none
    [ -n "$BRIDGE_PID" ] || return 0
    kill -INT "$BRIDGE_PID"
    if ! wait_until "$DEADLINE" ended "$BRIDGE_PID"; then
        bridge_kill
        return 0
    fi
    wait "$BRIDGE_PID"
    STATUS=$?
    BRIDGE_PID=""
}

# Ends a bridge that a failed case left behind.
bridge_kill() {
    [ -n "$BRIDGE_PID" ] || return 0
    kill -KILL "$BRIDGE_PID" 2>/dev/null
    wait "$BRIDGE_PID" 2>/dev/null
    BRIDGE_PID=""
}

# The first line of the bridge's standard error: its message, without the
# usage that may follow.
stderr_text() {
    head -n 1 "$WORK/err"
}

# refused MAP [ARGS...]: the bridge ends at start-up with status 1 before
# its banner, saying why on standard error.
refused() {
    if bridge_start "$@"; then
        why="it serves instead of ending: $(stderr_text)"
        bridge_kill
        return 1
    fi
    if [ "$STATUS" != 1 ]; then
        why="status $STATUS, not 1: $(stderr_text)"
        return 1
    fi
    if grep -q "Valdor pinbridge slave" "$WORK/out"; then
        why="it announced itself before it ended: $(stderr_text)"
        return 1
    fi
    if ! grep -q "^pinbridge: " "$WORK/err"; then
        why="no message on standard error"
        return 1
    fi
}

# says TEXT: the bridge's standard error holds TEXT.
says() {
    grep -qF -- "$1" "$WORK/err" && return 0
    why="its message does not name '$1': $(stderr_text)"
    return 1
}

# checked_saying TEXT MAP [ARGS...]: pinbridge --check with the same map,
# options, user and environment as bridge_start warns (status 1) and names
# TEXT, as the bridge did when it refused to start.
checked_saying() {
    text=$1
    printf '%s' "$2" >"$WORK/pinmap.conf"
    shift 2
    status=0
    if [ -n "${BRIDGE_USER:-}" ]; then
        # shellcheck disable=SC2086
        POSIXLY_CORRECT=1 su -s /bin/sh "$BRIDGE_USER" -c 'unset POSIXLY_CORRECT; exec env "$@"' sh ${BRIDGE_ENV:-} \
            "$PINBRIDGE" --check -c "$WORK/pinmap.conf" -p "$PORT" "$@" >"$WORK/check.out" 2>"$WORK/check.err" ||
            status=$?
    else
        # shellcheck disable=SC2086
        env ${BRIDGE_ENV:-} "$PINBRIDGE" --check -c "$WORK/pinmap.conf" -p "$PORT" "$@" \
            >"$WORK/check.out" 2>"$WORK/check.err" || status=$?
    fi
    [ "$status" = 1 ] && grep -qF -- "$text" "$WORK/check.err" && return 0
    why="--check does not agree: status $status, said: $(tr '\n' ' ' <"$WORK/check.err")"
    return 1
}

# refused_saying TEXT MAP [ARGS...]: refused, saying TEXT, and --check with
# the same options says so too.
refused_saying() {
    text=$1
    shift
    refused "$@" && says "$text" && checked_saying "$text" "$@"
}

# --- the client --------------------------------------------------------------

# modbus REQUEST...: the client's requests to the running bridge (see
# modbus_client.cpp); sets ANSWER to what the reads printed.
modbus() {
    ANSWER=$("$CLIENT" "$PORT" "$@" 2>"$WORK/client.err") && return 0
    why="the client's $*: $(tr '\n' ' ' <"$WORK/client.err")"
    return 1
}

# bits COUNT [BIT...]: COUNT 0s with a 1 at each BIT, as the client prints
# a read.
bits() {
    count=$1
    shift
    out=""
    i=0
    while [ "$i" -lt "$count" ]; do
        b=0
        for set in "$@"; do
            [ "$set" = "$i" ] && b=1
        done
        out=$out$b
        i=$((i + 1))
    done
    echo "$out"
}
