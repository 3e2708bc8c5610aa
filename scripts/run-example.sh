#!/bin/sh
# Runs both daemons in the foreground on the example configuration:
# pacer on examples/pacertab, and pinbridge on examples/pinmap.conf with a
# fresh simulated GPIO header in /tmp/pinbridge-example.sim, on port 1502.
# Ctrl-C ends both; so does a SIGTERM or SIGHUP of the script, the terminal
# closing, or the script being killed outright.
#
#   BUILD                 the build directory (default build)
#   VALDOR_EXAMPLE_TABLE  pacer's table (default examples/pacertab)
#   VALDOR_EXAMPLE_SIM    the bridge's simulated header (default
#                         /tmp/pinbridge-example.sim)
#   VALDOR_EXAMPLE_PORT   the bridge's port (default 1502)
#
# Relative paths are taken from the project's root, as the example table's
# own are.
#
# The daemons do not run as children of this script but of a guard
# (this script again, with --guard) in a session of its own, outside the
# terminal's process group: a signal meant for the script, or the terminal
# closing, reaches only the script, which then asks the guard to stop them
# in order. The guard is asked by the end of a pipe whose write end only
# this script holds, so that when the script goes without a word (SIGKILL),
# the kernel's closing of that end asks it just the same.
set -u

# The stop loop's bound, in half seconds.
STOP_ROUNDS=20

# running PID: the process is there and not a zombie waiting to be reaped.
# (Read without a command of its own: the guard asks every 0.2 s.)
running() {
    kill -0 "$1" 2>/dev/null || return 1
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
    state=${stat##*) }
    [ "${state%% *}" != Z ]
}

# The guard: starts both daemons, waits until pacer ends or the read end
# of the lifeline on descriptor 4 sees its end of file, then stops both.
guard() {
    "$BUILD/pinbridge/pinbridge" -q -c examples/pinmap.conf -p "$PORT" -g "sim:$SIM" 4<&- &
    bridge=$!
    # pacer and its commands in a session of their own (setsid execs pacer
    # in place, so $! is pacer's pid and its group's number), which can be
    # signalled as a whole.
    setsid "$BUILD/pacer/pacer" "$TABLE" 4<&- &
    pacer=$!
    cat <&4 >/dev/null 2>&1 &
    lifeline=$!
    exec 4<&-

    while running "$pacer" && running "$lifeline"; do
        sleep 0.2
    done

    # pacer ignores a SIGINT while one of its commands runs, and restarts a
    # command that a SIGINT ended once it is due. So each time the whole
    # group is asked, the commands as well as pacer, until pacer has ended.
    rounds=0
    while running "$pacer" || running "$bridge"; do
        if [ "$rounds" -ge "$STOP_ROUNDS" ]; then
            if running "$pacer"; then
                echo "run-example: pacer did not end within $((STOP_ROUNDS / 2)) s of SIGINT; killing its process group" >&2
                kill -KILL "-$pacer" 2>/dev/null
            fi
            if running "$bridge"; then
                echo "run-example: pinbridge did not end within $((STOP_ROUNDS / 2)) s of SIGINT; killing it" >&2
                kill -KILL "$bridge" 2>/dev/null
            fi
            break
        fi
        running "$pacer" && kill -INT "-$pacer" 2>/dev/null
        # Again each round as well: a SIGINT that came before the bridge
        # took it over found it ignored, as it is for a background command.
        running "$bridge" && kill -INT "$bridge" 2>/dev/null
        sleep 0.5
        rounds=$((rounds + 1))
    done
    # Whatever a command of pacer left running in its group goes too.
    kill -KILL "-$pacer" 2>/dev/null
    running "$lifeline" && kill "$lifeline" 2>/dev/null
    wait
}

BUILD=${BUILD:-build}
TABLE=${VALDOR_EXAMPLE_TABLE:-examples/pacertab}
SIM=${VALDOR_EXAMPLE_SIM:-/tmp/pinbridge-example.sim}
PORT=${VALDOR_EXAMPLE_PORT:-1502}

if [ "${1:-}" = --guard ]; then
    guard
    exit 0
fi

cd "$(dirname "$0")/.." || exit 1
SELF=$(pwd)/scripts/run-example.sh

# A fresh header every time: every level 0, as the README's walk-through
# expects, whatever an earlier run or poke left in it.
rm -f "$SIM"

# The lifeline: descriptor 3 of this script is its write end (opened for
# reading too, so that the open does not wait for a reader), descriptor 4
# the read end that the guard takes with it. The FIFO's name is not needed
# once both are open.
lifeline_dir=$(mktemp -d "${TMPDIR:-/tmp}/run-example.XXXXXX") || exit 1
mkfifo "$lifeline_dir/lifeline" || {
    rm -rf "$lifeline_dir"
    exit 1
}
exec 3<>"$lifeline_dir/lifeline"
exec 4<"$lifeline_dir/lifeline"
rm -rf "$lifeline_dir"

guard_pid=""
stopping=""
# Closing the write end asks the guard to stop both daemons; it ends
# within its bound.
stop() {
    trap '' INT TERM HUP
    stopping=yes
    exec 3>&-
    [ -z "$guard_pid" ] || wait "$guard_pid"
}
trap stop INT TERM HUP

[ -n "$stopping" ] || {
    setsid sh "$SELF" --guard 3>&- &
    guard_pid=$!
}
exec 4<&-

[ -z "$guard_pid" ] || wait "$guard_pid"
stop
exit 0
