#!/bin/sh
# Runs both daemons in the foreground on the example configuration:
# pacer on examples/pacertab, and pinbridge on examples/pinmap.conf with a
# fresh simulated GPIO header in /tmp/pinbridge-example.sim, on port 1502.
# Ctrl-C ends both.
set -u
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
SIM=/tmp/pinbridge-example.sim

# A fresh header every time: every level 0, as the README's walk-through
# expects, whatever an earlier run or poke left in it.
rm -f "$SIM"
"$BUILD/pinbridge/pinbridge" -q -c examples/pinmap.conf -p 1502 -g "sim:$SIM" &
bridge=$!
# pacer and its commands in a process group of their own (setsid execs
# pacer in place, so $! is pacer's pid and its group's number).
setsid "$BUILD/pacer/pacer" examples/pacertab &
pacer=$!

# pacer ignores a SIGINT while one of its commands runs, and restarts a
# command that a SIGINT ended once it is due. So each time the whole group
# is asked, the commands as well as pacer, until pacer has ended.
stop() {
    trap '' INT TERM
    kill -INT "$bridge" 2>/dev/null
    while kill -0 "$pacer" 2>/dev/null; do
        kill -INT "-$pacer" 2>/dev/null
        sleep 0.5
    done
}
trap stop INT TERM

wait "$pacer"
stop
wait "$bridge" 2>/dev/null
exit 0
