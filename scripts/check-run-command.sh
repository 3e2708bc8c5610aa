#!/bin/sh
# Runs the README's run command as a newcomer does, in this clone and
# before the tests: the first block of shell in README.md, word for word.
# It runs until Ctrl-C, so the check starts it in a process group of its
# own, waits until both daemons serve (pacer has started its commands and
# its supervised sample counts; the bridge answers mbpoll and drives the
# simulated pin, as the README's walk-through says), then sends the group
# SIGINT, as a terminal's Ctrl-C does, and checks that the command ended
# with status 0 and left no process of the run behind.
#
# Prints one line per check, "ok   run command: …" or "FAIL run command: …",
# and exits non-zero when one failed.
#
#   scripts/check-run-command.sh
set -u

cd "$(dirname "$0")/.." || exit 1
SIM=/tmp/pinbridge-example.sim
COUNTER=/tmp/pacer-example/counter.inc
PORT=1502
WORK=$(mktemp -d)
RUN_PID=""
failed=0

fail() {
    echo "FAIL run command: $*"
    failed=$((failed + 1))
}

ok() {
    echo "ok   run command: $*"
}

# The run's own processes, found by what only they have on their command
# line: the example's table and simulated header under this clone.
run_processes() {
    {
        pgrep -f -- "build/pacer/pacer examples/pacertab" || true
        pgrep -f -- "sim:$SIM" || true
        pgrep -f -- "build/examples/supervised_sample $COUNTER" || true
    } | sort -u
}

# Whatever happens to the check, the run does not outlive it.
cleanup() {
    if [ -n "$RUN_PID" ] && kill -0 "$RUN_PID" 2>/dev/null; then
        kill -KILL "-$RUN_PID" 2>/dev/null
    fi
    leftover=$(run_processes)
    # shellcheck disable=SC2086
    [ -z "$leftover" ] || kill -KILL $leftover 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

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

# The first fenced block of shell in the README is the run command.
awk '/^```sh$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' README.md >"$WORK/run-command.sh"
# The terminal's shell outlives a Ctrl-C of the command it runs, and gives
# the command's own status; a shell that catches SIGINT does the same, and
# leaves the commands it starts at the default.
printf 'trap : INT\n' | cat - "$WORK/run-command.sh" >"$WORK/as-a-terminal.sh"
case $(cat "$WORK/run-command.sh") in
*scripts/run-example.sh*) ok "found in README.md: $(cat "$WORK/run-command.sh")" ;;
*)
    fail "the first block of shell in README.md does not start the example (scripts/run-example.sh)"
    exit 1
    ;;
esac

# The counter of an earlier run would make a sample that never started
# look alive.
rm -f "$COUNTER"
# setsid: a process group of its own, as a terminal gives the command, so
# that SIGINT reaches every process of it as Ctrl-C does; and SIGINT at its
# default, which a command started with & from a script ignores and could
# not trap.
setsid env --default-signal=INT sh "$WORK/as-a-terminal.sh" </dev/null >"$WORK/run.log" 2>&1 &
RUN_PID=$!

running() {
    kill -0 "$RUN_PID" 2>/dev/null
}
# The build comes first: on a slow machine that takes minutes.
serving() {
    running || return 0
    grep -q 'Pocet aktivnich prikazu' "$WORK/run.log" && [ -s "$COUNTER" ] &&
        mbpoll -m tcp -p "$PORT" -0 -1 -t 0 -r 0 127.0.0.1 >/dev/null 2>&1
}
if ! wait_until 18000 serving || ! running; then
    tail -n 30 "$WORK/run.log"
    fail "the run command did not come up serving (log above)"
    exit 1
fi
ok "both daemons serve: pacer started its commands, the supervised sample counts, the bridge answers on port $PORT"

# The README's poke: coil 0 drives output pin 12 of the simulated header.
pin_12_high() {
    [ "$(dd if="$SIM" bs=1 skip=12 count=1 2>/dev/null)" = 1 ]
}
if mbpoll -m tcp -p "$PORT" -0 -1 -t 0 -r 0 127.0.0.1 1 >"$WORK/mbpoll.log" 2>&1 && wait_until 200 pin_12_high; then
    ok "coil 0 set with mbpoll drives pin 12 of $SIM"
else
    cat "$WORK/mbpoll.log"
    fail "coil 0 set with mbpoll did not drive pin 12 of $SIM"
fi

not_running() {
    ! running
}
kill -INT "-$RUN_PID"
if wait_until 600 not_running; then
    wait "$RUN_PID"
    status=$?
    RUN_PID=""
    if [ "$status" -eq 0 ]; then
        ok "Ctrl-C (SIGINT to its group) ended it with status 0"
    else
        tail -n 20 "$WORK/run.log"
        fail "Ctrl-C ended it with status $status (log above)"
    fi
else
    fail "Ctrl-C did not end it within 60 s"
fi

nothing_left() {
    [ -z "$(run_processes)" ]
}
if wait_until 300 nothing_left; then
    ok "nothing of the run is left"
else
    fail "left behind after Ctrl-C: $(run_processes | tr '\n' ' ')"
fi

[ "$failed" -eq 0 ]
