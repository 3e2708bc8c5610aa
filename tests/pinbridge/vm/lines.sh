# The chardev backend's lines requested together: a map longer than one
# request's 64 lines served through the bridge, a line held elsewhere
# among them, and the backend's bulk reads, writes and edge events tried
# directly by pinbridge_vm_lines (chardev_lines.cpp), which sits beside
# the client when it was built and brought along.
#
#   sh lines.sh     (in the guest, with PINBRIDGE and CLIENT set)
SUITE=lines
. "$(dirname "$0")/lib.sh"
LINES_PROGRAM=$(dirname "$CLIENT")/pinbridge_vm_lines

sim_chip wide valdor-wide 80
WIDE=$(chip_of wide)

# Inputs 0 to 69, outputs 70 to 79 on discrete inputs and coils of the same
# numbers.
wide_map() {
    map=""
    i=0
    while [ "$i" -lt 80 ]; do
        if [ "$i" -lt 70 ]; then map="$map$i,I,$i
"; else map="$map$i,O,$((i - 70))
"; fi
        i=$((i + 1))
    done
    printf '%s' "$map"
}

# Lines 3, 40, 64 and 69 up: in both of the inputs' requests, and the last
# line of each of them.
wide_inputs() {
    running || return 1
    pull_all "$WIDE" 70 down
    for line in 3 40 63 64 69; do pull "$WIDE" "$line" up; done
    modbus read-inputs 0 70 || return 1
    expected=$(bits 70 3 40 63 64 69)
    [ "$ANSWER" = "$expected" ] && return 0
    why="discrete inputs $ANSWER, not $expected"
    return 1
}

wide_outputs() {
    running || return 1
    modbus write-coil 4 1 write-coil 4 0 write-coil 0 1 write-coil 9 1 || return 1
    wait_level "$WIDE" 79 1 || {
        why="line 79 stays low"
        return 1
    }
    high_lines "$WIDE" 80
    [ "$HIGH" = "3 40 63 64 69 70 79" ] && return 0
    why="the high lines are $HIGH, not the pulled-up inputs and 70 and 79"
    return 1
}

every_line_held() {
    running || return 1
    held "$WIDE" 5 input && held "$WIDE" 66 input && held "$WIDE" 75 output || return 1
    held_count "$WIDE"
    [ "$COUNT" = 80 ] && return 0
    why="it holds $COUNT lines, not 80"
    return 1
}

bridge_up "$(wide_map)" --quiet --gpio chardev:valdor-wide
check "70 inputs, more than one request holds, follow their pulls" wide_inputs
check "10 outputs requested together are driven one by one" wide_outputs
check "every line of the map is held in its direction" every_line_held

frees_every_line() {
    running || return 1
    bridge_stop
    held_count "$WIDE"
    [ "$COUNT" = 0 ] && return 0
    why="$COUNT lines still held"
    return 1
}
check "SIGINT frees every line" frees_every_line
bridge_kill

# A line beyond the first request's 64 held by another consumer ends the
# start-up, named, and stays with its holder.
held_beyond_first_request() {
    HOLD_CHIP=$WIDE
    HOLD_OFFSET=66
    holder_start gpiomon "$WIDE" 66 || return 1
    refused_saying "pin 66 (line 66 of $WIDE [valdor-wide]) is held by another consumer, 'gpiomon'" \
        "$(wide_map)" --gpio chardev:valdor-wide || return 1
    line_info "$WIDE" 66
    case $INFO in
    *'"gpiomon"'*) ;;
    *)
        why="the holder lost line 66: $INFO"
        return 1
        ;;
    esac
    held_count "$WIDE"
    [ "$COUNT" = 0 ] && return 0
    why="the refused bridge left $COUNT lines held"
    return 1
}
check "a held line among 80 ends the start-up, named" held_beyond_first_request
holder_stop

# The test command brings the program along beside the client; a run
# without it has not tested the backend, and says so as a failure.
pull_all "$WIDE" 80 down
backend_cases() {
    if [ ! -x "$LINES_PROGRAM" ]; then
        why="no $LINES_PROGRAM: bring it along with --copy"
        return 1
    fi
    "$LINES_PROGRAM" "/dev/$WIDE" "$SIM_DEVICES/$WIDE" && return 0
    why="pinbridge_vm_lines failed a case (above)"
    return 1
}
check "the backend's bulk reads, writes and edges (pinbridge_vm_lines)" backend_cases

finish
