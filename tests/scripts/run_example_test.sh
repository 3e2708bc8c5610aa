#!/bin/sh
# Ends scripts/run-example.sh each way a session can end it, once each:
# Ctrl-C (SIGINT to its process group), SIGTERM to the script, the terminal
# closing (SIGHUP to its process group) and SIGKILL of the script alone.
# Each time both daemons and every command of pacer must be gone within a
# bound, pacer having ended in order (its closing line, no kill after the
# stop loop's bound). The runs use a table, header file, port and counter
# of their own, and the programs of the build under test.
#
#   tests/scripts/run_example_test.sh BUILD_DIR SOURCE_DIR
set -u

BUILD=$(cd "${1:?usage: run_example_test.sh BUILD_DIR SOURCE_DIR}" && pwd) || exit 1
SOURCE=$(cd "${2:?usage: run_example_test.sh BUILD_DIR SOURCE_DIR}" && pwd) || exit 1
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/run-example-test.XXXXXX") || exit 1
# Every process of a run carries this variable, inherited from the script.
MARK=VALDOR_RUN_EXAMPLE_TEST
# Seconds: for the programs to come up (under qemu as well), and for all
# of a run to be gone after the signal.
READY_SECONDS=60
GONE_SECONDS=30

failures=0
fail() {
    echo "FAIL $case: $*"
    failures=$((failures + 1))
}

# running PID: there, and not a zombie waiting for its parent.
running() {
    kill -0 "$1" 2>/dev/null || return 1
    state=$(sed 's/^.*) //; s/ .*//' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

# The processes of the runs, a line each: the pid and the command line.
# Those that carry the mark in their environment, and, should a program
# have cleared its environment, those that name the scratch directory.
run_processes() {
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        [ "$pid" = $$ ] && continue
        line=$({ tr '\0' ' ' <"$dir/cmdline"; } 2>/dev/null) || continue
        [ -n "$line" ] || continue
        case $line in
        *"$SCRATCH"*) ;;
        *) grep -qzx "$MARK=$SCRATCH" "$dir/environ" 2>/dev/null || continue ;;
        esac
        echo "$pid $line"
    done
}

# listening PORT: a socket listens on the TCP port.
listening() {
    hex=$(printf ':%04X' "$1")
    cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
        awk -v port="$hex" 'substr($2, length($2) - 4) == port && $4 == "0A" { found = 1 } END { exit !found }'
}

# A port nothing listens on, for the next run, below the range of the
# kernel's ephemeral ones.
free_port() {
    port=$((20000 + $$ % 12000))
    while listening "$port"; do
        port=$((port + 1))
    done
    echo "$port"
}

# wait_until SECONDS COMMAND...: true once COMMAND succeeds, tried every
# tenth of a second; false once it has failed for SECONDS. (Counted by the
# clock: a try of its own takes a while on a busy machine.)
wait_until() {
    deadline=$(($(date +%s) + $1))
    shift
    until "$@"; do
        [ "$(date +%s)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

sample_runs() {
    [ -s "$SCRATCH/counter/counter.inc" ] && run_processes | grep -q '/examples/supervised_sample '
}

ready() {
    listening "$port" && sample_runs
}

nothing_left() {
    ! running "$script" && [ -z "$(run_processes)" ]
}

kill_leftovers() {
    run_processes | while read -r pid _; do
        kill -KILL "$pid" 2>/dev/null
    done
}

cleanup() {
    kill_leftovers
    rm -rf "$SCRATCH"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The example's table, on the sample of the build under test and a counter
# of its own.
sed -e "s|build/examples/supervised_sample|$BUILD/examples/supervised_sample|" \
    -e "s|/tmp/pacer-example/|$SCRATCH/counter/|g" "$SOURCE/examples/pacertab" >"$SCRATCH/pacertab"
grep -q "^[0-9]*;$BUILD/examples/supervised_sample $SCRATCH/counter/counter.inc;0;$SCRATCH/counter/counter.inc\$" \
    "$SCRATCH/pacertab" || {
    echo "FAIL: examples/pacertab no longer runs build/examples/supervised_sample on /tmp/pacer-example/counter.inc:"
    cat "$SCRATCH/pacertab"
    exit 1
}

for case in int term hup kill; do
    port=$(free_port)
    out=$SCRATCH/$case.out
    rm -rf "$SCRATCH/counter"
    # A group of its own, as a foreground job has; SIGINT back to its
    # default, as it is for a job a terminal's shell starts, where a
    # background command of this shell would have it ignored.
    env --default-signal=INT "$MARK=$SCRATCH" BUILD="$BUILD" VALDOR_EXAMPLE_TABLE="$SCRATCH/pacertab" \
        VALDOR_EXAMPLE_SIM="$SCRATCH/pins.sim" VALDOR_EXAMPLE_PORT="$port" \
        setsid "$SOURCE/scripts/run-example.sh" >"$out" 2>&1 &
    script=$!
    before=$failures
    if ! wait_until "$READY_SECONDS" ready; then
        fail "within $READY_SECONDS s, the bridge did not listen on port $port or pacer did not run the sample:"
        cat "$out"
        run_processes
        kill_leftovers
        wait "$script" 2>/dev/null
        continue
    fi
    pgid=$(sed 's/^.*) //' "/proc/$script/stat" | cut -d' ' -f3)
    [ "$pgid" = "$script" ] || fail "the script $script is not the leader of its process group ($pgid)"

    case $case in
    int) kill -INT "-$script" ;;
    term) kill -TERM "$script" ;;
    hup) kill -HUP "-$script" ;;
    kill) kill -KILL "$script" ;;
    esac

    if wait_until "$GONE_SECONDS" nothing_left; then
        status=0
        wait "$script" || status=$?
        expected=0
        [ "$case" = kill ] && expected=137
        [ "$status" = "$expected" ] || fail "the script ended with status $status, not $expected"
        grep -q '^Uvolnuji Prostredky' "$out" || fail "pacer did not end in order (no 'Uvolnuji Prostredky')"
        if grep -q 'did not end within' "$out"; then
            fail "the stop loop ran out: $(grep 'did not end within' "$out")"
        fi
        [ "$failures" != "$before" ] || echo "ok   $case: the script, pinbridge, pacer and its commands all ended in order"
    else
        fail "within $GONE_SECONDS s of the signal, these were still running:"
        run_processes
        running "$script" || echo "(the script itself had ended)"
        echo "---- its output:"
        cat "$out"
        kill_leftovers
        wait "$script" 2>/dev/null
    fi
done

[ "$failures" -eq 0 ] || {
    echo "$failures failed"
    exit 1
}
