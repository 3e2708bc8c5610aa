# The counted inputs on a gpio-sim chip: the edges the kernel saw between
# two polls as a count in two input registers and as a latch of the
# discrete input, the kinds of edge counted, the debounce, what a burst
# faster than the bridge reads leaves, and the options it refuses. Ends
# with the edges a second the bridge counts without loss, printed.
#
#   sh counting.sh     (in the guest, with PINBRIDGE and CLIENT set)
SUITE=counting
. "$(dirname "$0")/lib.sh"

sim_chip count valdor-count 8
CHIP=$(chip_of count)
GPIO=chardev:valdor-count

# Pins 1 and 4 are counted at bits 0 and 3, so that the registers of pin 4
# (6 and 7) are not those of its pin number; pin 6 is an output.
MAP="1,I,0
4,I,3
6,O,0
"
pull_all "$CHIP" 8 down

# --- helpers -----------------------------------------------------------------

# count_of BIT: sets COUNT to the count of the input at BIT, high word and
# low word of its two input registers.
count_of() {
    modbus read-registers $(($1 * 2)) 2 || return 1
    # shellcheck disable=SC2086
    set -- $ANSWER
    COUNT=$(($1 * 65536 + $2))
}

# count_reaches BIT N: the count at BIT is at least N.
count_reaches() {
    count_of "$1" && [ "$COUNT" -ge "$2" ]
}

# count_is BIT N: the count at BIT comes to N and is N. The bridge takes
# the edges in the turn after the kernel queued them, so a read may come
# first; waiting for "at least" and then comparing cannot race, and still
# sees a count that went past N.
count_is() {
    wait_until "$LEVEL_DEADLINE" count_reaches "$1" "$2"
    count_of "$1" || return 1
    [ "$COUNT" = "$2" ] && return 0
    why="count $COUNT at bit $1, not $2"
    return 1
}

# pulses OFFSET N: N pulses on the line, as fast as the shell writes.
pulses() {
    n=0
    while [ "$n" -lt "$2" ]; do
        pull "$CHIP" "$1" up
        pull "$CHIP" "$1" down
        n=$((n + 1))
    done
}

# now_cs: sets NOW to the guest's uptime in hundredths of a second (a
# builtin read: no process is started to take the time).
now_cs() {
    read -r up _ </proc/uptime
    NOW=${up%.*}${up#*.}
}

# discrete ADDRESS COUNT EXPECTED: a read of discrete inputs gives EXPECTED.
discrete() {
    modbus read-inputs "$1" "$2" || return 1
    [ "$ANSWER" = "$3" ] && return 0
    why="discrete inputs $1 to $(($1 + $2 - 1)) read $ANSWER, not $3"
    return 1
}

# stops_cleanly: SIGINT ends the bridge with status 2 and nothing said on
# standard error.
stops_cleanly() {
    bridge_stop
    [ "$STATUS" = 2 ] || {
        why="status $STATUS after SIGINT, not 2"
        return 1
    }
    [ ! -s "$WORK/err" ] && return 0
    why="it said: $(stderr_text)"
    return 1
}

# How long a pull takes in this guest: under QEMU's emulator it is far from
# the microseconds of a real machine, and the debounce case is timed from it.
now_cs
calibration_start=$NOW
pulses 0 100
now_cs
PULL_US=$(((NOW - calibration_start) * 10000 / 200))
echo "     $SUITE: a pull takes about $PULL_US us in this guest"

# --- the count and the latch -------------------------------------------------

starts_at_zero() {
    bridge_up "$MAP" --gpio "$GPIO" --count 1,4 || return 1
    modbus read-registers 0 8 || return 1
    [ "$ANSWER" = "0 0 0 0 0 0 0 0" ] || {
        why="input registers 0 to 7 are $ANSWER, not all 0"
        return 1
    }
    # 2000 to 2002 are the fail-safe's; nothing lies beyond them.
    modbus read-registers 1998 5 || return 1
    if modbus read-registers 2003 1; then
        why="input register 2003 answers ($ANSWER): the table is longer than 2003"
        return 1
    fi
    why=""
}

pulses_between_reads_count() {
    running || return 1
    pulses 4 10
    count_is 3 10 || return 1
    pulses 1 3
    count_is 0 3 || return 1
    modbus read-registers 0 8 || return 1
    [ "$ANSWER" = "0 3 0 0 0 0 0 10" ] && return 0
    why="input registers 0 to 7 are $ANSWER, not 0 3 0 0 0 0 0 10"
    return 1
}

# The pulses before left both latched, though both lines are low.
latched_until_read() {
    running || return 1
    discrete 0 4 1001 && discrete 0 4 0000
}

# A pulse far shorter than a poll: the read after it shows it, the next
# shows the level; a read that does not cover the bit leaves it latched.
short_pulse_latches() {
    running || return 1
    pull "$CHIP" 4 up
    sleep 0.005
    pull "$CHIP" 4 down
    count_is 3 11 || return 1
    read_level "$CHIP" 4
    [ "$LEVEL" = 0 ] || {
        why="line 4 is at $LEVEL after the pulse"
        return 1
    }
    discrete 0 3 000 && discrete 3 1 1 && discrete 0 4 0000
}

check "counts start at 0; the input registers end at 2002" starts_at_zero
check "10 and 3 pulses between two reads count 10 and 3, at bits 3 and 0" pulses_between_reads_count
check "the pulses latched both inputs until one read" latched_until_read
check "a 5 ms pulse between polls latches for one read that covers it" short_pulse_latches
check "SIGINT ends the counting bridge quietly" stops_cleanly

# --- the kinds of edge -------------------------------------------------------

TRAIN=6

# edges_counted KIND EXPECTED: the same train of pulses on pin 4 counts
# EXPECTED with --count-edge KIND; with both, a falling edge is counted
# but does not latch.
edges_counted() {
    bridge_up "$MAP" --gpio "$GPIO" --count 4 --count-edge "$1" || return 1
    pulses 4 $TRAIN
    count_is 3 "$2" || return 1
    count_of 0
    [ "$COUNT" = 0 ] || {
        why="pin 1, not counted, has the count $COUNT"
        return 1
    }
    if [ "$1" = both ]; then
        discrete 3 1 1 || return 1
        pull "$CHIP" 4 up
        count_is 3 $(($2 + 1)) || return 1
        discrete 3 1 1 || return 1
        pull "$CHIP" 4 down
        count_is 3 $(($2 + 2)) || return 1
        discrete 3 1 0 || return 1
    fi
    stops_cleanly
}

for row in "rising $TRAIN" "falling $TRAIN" "both $((2 * TRAIN))"; do
    # shellcheck disable=SC2086
    set -- $row
    check "--count-edge $1: $TRAIN pulses count $2" edges_counted "$1" "$2"
done

# --- the debounce ------------------------------------------------------------

# 200 ms, unless a burst of 5 pulses here takes longer than a quarter of
# that: then ten times as long, until it does not.
DEBOUNCE=200
while [ $((PULL_US * 10 * 4)) -ge $((DEBOUNCE * 1000)) ] && [ "$DEBOUNCE" -lt 60000 ]; do
    DEBOUNCE=$((DEBOUNCE * 10))
done
[ "$DEBOUNCE" -le 60000 ] || DEBOUNCE=60000
GAP=$(awk "BEGIN { print $DEBOUNCE * 2 / 1000 }")
FAR=3

# A burst of 5 pulses shorter than the debounce counts once; FAR pulses
# each GAP (twice the debounce) from the edge before count each. Only a
# burst that took longer than the debounce, by the guest's clock around
# it, may count more, and then at most its 5.
debounced() {
    bridge_up "$MAP" --gpio "$GPIO" --count 4 --debounce "$DEBOUNCE" || return 1
    now_cs
    burst_start=$NOW
    pulses 4 5
    now_cs
    burst_ms=$(((NOW - burst_start + 1) * 10))
    echo "     $SUITE: a burst of 5 pulses took at most $burst_ms ms, debounce $DEBOUNCE ms"
    sleep "$GAP"
    wait_until "$LEVEL_DEADLINE" count_reaches 3 1
    count_of 3 || return 1
    burst=$COUNT
    if [ "$burst_ms" -lt "$DEBOUNCE" ]; then
        [ "$burst" = 1 ] || {
            why="the burst of 5 pulses within $burst_ms ms counted $burst, not 1"
            return 1
        }
    elif [ "$burst" -lt 1 ] || [ "$burst" -gt 5 ]; then
        why="the burst of 5 pulses, slower than the debounce, counted $burst"
        return 1
    fi
    n=0
    while [ "$n" -lt $FAR ]; do
        pull "$CHIP" 4 up
        sleep "$GAP"
        pull "$CHIP" 4 down
        sleep "$GAP"
        n=$((n + 1))
    done
    count_is 3 $((burst + FAR)) || return 1
    stops_cleanly
}
check "--debounce $DEBOUNCE: a fast burst counts once, pulses ${GAP} s apart each" debounced

# --- a burst faster than the bridge reads ------------------------------------

BURST=300

# burst KIND EDGES: BURST pulses in a tight loop with --count-edge KIND
# count EDGES, or fewer with a loss line on standard output; never more.
burst() {
    bridge_up "$MAP" --gpio "$GPIO" --count 4 --count-edge "$1" --quiet || return 1
    now_cs
    burst_start=$NOW
    pulses 4 $BURST
    now_cs
    burst_cs=$((NOW - burst_start))
    # Counted exactly, or the last of it has been taken once the count
    # stands still for a second.
    wait_until "$LEVEL_DEADLINE" count_reaches 3 "$2"
    count_of 3 || return 1
    counted=-1
    while [ "$counted" != "$COUNT" ]; do
        counted=$COUNT
        sleep 1
        count_of 3 || return 1
    done
    lost_lines=$(grep -c "^Input pin 4: edge events" "$WORK/out")
    echo "     $SUITE: $1: $BURST pulses in $burst_cs/100 s, $((BURST * 200 / (burst_cs + 1))) edges a second;" \
        "counted $counted of $2, $lost_lines loss lines $(grep -m 1 "^Input pin 4: edge events" "$WORK/out")"
    if [ "$counted" -gt "$2" ]; then
        why="counted $counted of $2 edges"
        return 1
    fi
    if [ "$counted" -lt "$2" ] && [ "$lost_lines" = 0 ]; then
        why="counted $counted of $2 edges and said nothing of a loss"
        return 1
    fi
    stops_cleanly
}

for row in "rising $BURST" "both $((2 * BURST))"; do
    # shellcheck disable=SC2086
    set -- $row
    check "--count-edge $1: a burst of $BURST pulses counts $2 or says it lost some" burst "$1" "$2"
done

# The kernel queues 16 events a line; with the bridge stopped, what comes
# after them is dropped, and the read after it finds the queue full.
FULL="Input pin 4: edge events may have been lost (the kernel's queue of 16 was full)"
OVERFLOW="Input pin 4: edge events lost (queue overflow)"

# said_times TEXT N: the bridge's standard output has N lines TEXT.
said_times() {
    times=$(grep -cxF -- "$1" "$WORK/out")
    [ "$times" = "$2" ] && return 0
    why="'$1' said $times times, not $2"
    return 1
}

stopped() {
    read -r stat <"/proc/$BRIDGE_PID/stat" && case $stat in *") T "*) return 0 ;; esac
    return 1
}

# queue_overflows KIND: BURST_STOPPED pulses while the bridge is stopped
# leave the 16 events the kernel kept counted (all of them with both
# edges, half of them rising) and the full queue said once. With both
# edges watched the dropped rising edge after them makes the next falling
# one follow a falling one: the loss said as well, once.
queue_overflows() {
    bridge_up "$MAP" --gpio "$GPIO" --count 4 --count-edge "$1" --quiet || return 1
    kill -STOP "$BRIDGE_PID"
    wait_until "$DEADLINE" stopped || {
        kill -CONT "$BRIDGE_PID"
        why="the bridge did not stop"
        return 1
    }
    if [ "$1" = both ]; then pulses 4 8; else pulses 4 20; fi
    pull "$CHIP" 4 up
    kill -CONT "$BRIDGE_PID"
    count_is 3 16 || return 1
    said_times "$FULL" 1 || return 1
    pull "$CHIP" 4 down
    if [ "$1" = both ]; then
        count_is 3 17 && wait_until "$LEVEL_DEADLINE" grep -qxF "$OVERFLOW" "$WORK/out" && said_times "$OVERFLOW" 1 ||
            return 1
    else
        pulses 4 1
        count_is 3 17 && said_times "$OVERFLOW" 0 || return 1
    fi
    said_times "$FULL" 1 && stops_cleanly
}

for kind in rising both; do
    check "--count-edge $kind: edges beyond the kernel's 16, the bridge stopped, are said lost" queue_overflows $kind
done

# --- refusals ----------------------------------------------------------------

# refused_with BANNER LINE MAP [ARGS...]: the bridge ends at start-up with
# status 64 and LINE alone on standard error; before its banner when
# BANNER is "before" (the chardev backend requests its lines, and so
# checks its options, before it announces itself), else after it.
refused_with() {
    banner=$1
    line=$2
    shift 2
    if bridge_start "$@"; then
        why="it serves instead of ending: $(stderr_text)"
        bridge_kill
        return 1
    fi
    [ "$STATUS" = 64 ] || {
        why="status $STATUS, not 64: $(stderr_text)"
        return 1
    }
    [ "$(cat "$WORK/err")" = "$line" ] || {
        why="it said '$(tr '\n' '|' <"$WORK/err")', not '$line'"
        return 1
    }
    if [ "$banner" = before ] && grep -q "Valdor pinbridge slave" "$WORK/out"; then
        why="it announced itself before it ended"
        return 1
    fi
}

check "--count of the output pin 6 is refused" \
    refused_with before "pinbridge: --count: pin 6 is not an input of the map" "$MAP" --gpio "$GPIO" --count 1,6
check "--count of pin 5, not in the map, is refused" \
    refused_with before "pinbridge: --count: pin 5 is not an input of the map" "$MAP" --gpio "$GPIO" --count 5
check "--count with the sim backend is refused" \
    refused_with after "pinbridge: --count needs the GPIO character device (--gpio chardev): only its edge events see a pulse between two reads" \
    "$MAP" --gpio "sim:$WORK/sim" --count 1

nothing_to_count() {
    bridge_up "6,O,0
" --gpio "$GPIO" --count all || return 1
    modbus read-registers 0 2 || return 1
    [ "$ANSWER" = "0 0" ] || {
        why="input registers 0 and 1 are $ANSWER"
        return 1
    }
    stops_cleanly
}
check "--count all on a map of no inputs serves, counting nothing" nothing_to_count

# --- the rate counted without loss -------------------------------------------

MEASURE_CS=300

# Batches of pulses, as fast as the shell makes them, with a pause of
# 10 ms after each, for 3 s a width: the wider the batch the higher the
# rate, up to the shell's own; a loss ends the measurement. Printed for
# each width; the case fails only when the bridge counts more edges than
# were made, or stops serving.
measured() {
    bridge_up "$MAP" --gpio "$GPIO" --count 4 --count-edge both --quiet || return 1
    total=0
    best=0
    for batch in 1 4 16 64 256 1024; do
        now_cs
        start=$NOW
        sent=0
        while [ $((NOW - start)) -lt $MEASURE_CS ]; do
            pulses 4 "$batch"
            sent=$((sent + 2 * batch))
            sleep 0.01
            now_cs
        done
        rate=$((sent * 100 / (NOW - start)))
        total=$((total + sent))
        wait_until 50 count_reaches 3 "$total"
        count_of 3 || return 1
        counted=$((COUNT - (total - sent)))
        [ "$COUNT" -le "$total" ] || {
            why="counted $COUNT of $total edges"
            return 1
        }
        echo "     $SUITE: batches of $batch pulses: $rate edges/s sent, $counted of $sent counted"
        # What the rest is measured from: the count so far.
        total=$COUNT
        if [ "$counted" = "$sent" ]; then
            [ "$rate" -gt "$best" ] && best=$rate
        else
            break
        fi
    done
    if [ "$counted" = "$sent" ]; then
        echo "     $SUITE: counted without loss up to $best edges/s, as fast as this shell makes them"
    else
        echo "     $SUITE: counted without loss up to $best edges/s"
    fi
    stops_cleanly
}
check "edges a second counted without loss (printed)" measured

finish
