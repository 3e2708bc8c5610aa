# End to end on the board's header: the bridge with --gpio chardev and the
# example pin map, a Modbus client writing coils and reading discrete
# inputs, and the levels on the pin controller's lines.
#
#   sh end_to_end.sh     (in the guest, with PINBRIDGE and CLIENT set)
SUITE=end-to-end
. "$(dirname "$0")/lib.sh"

sim_chip first valdor-first 8
sim_chip pinctrl pinctrl-bcm2835 54
PINCTRL=$(chip_of pinctrl)

# examples/pinmap.conf: header pins 11, 13 and 15 (lines 17, 27, 22) are
# discrete inputs 0 to 2; pins 12, 16 and 18 (lines 18, 23, 24) are driven
# from coils 0 to 2.
MAP="11,I,0
12,O,0
13,I,1
16,O,1
15,I,2
18,O,2
"
pull "$PINCTRL" 17 up
pull "$PINCTRL" 22 up

starts_with_the_inputs_read() {
    bridge_up "$MAP" --gpio chardev || return 1
    grep -q "^Valdor pinbridge slave$" "$WORK/out" || {
        why="no banner"
        return 1
    }
    for line in "Input pin 11 change to 1" "Input pin 15 change to 1"; do
        grep -qx "$line" "$WORK/out" || {
            why="no '$line' at start-up"
            return 1
        }
    done
    modbus read-inputs 0 3 || return 1
    [ "$ANSWER" = 101 ] && return 0
    why="discrete inputs $ANSWER, not 101"
    return 1
}

coil_drives_its_pin() {
    running || return 1
    modbus write-coil 1 1 read-coils 0 3 || return 1
    [ "$ANSWER" = 010 ] || {
        why="coils $ANSWER, not 010"
        return 1
    }
    wait_level "$PINCTRL" 23 1 || {
        why="line 23 stays low"
        return 1
    }
    high_lines "$PINCTRL" 54
    [ "$HIGH" = "17 22 23" ] || {
        why="the high lines are $HIGH, not 17 and 22 (pulled up) and 23"
        return 1
    }
    grep -qx "Output pin 16 change to 1 (bit 1)" "$WORK/out" && return 0
    why="no 'Output pin 16 change to 1 (bit 1)'"
    return 1
}

inputs_follow_their_lines() {
    running || return 1
    pull "$PINCTRL" 17 down
    pull "$PINCTRL" 27 up
    modbus read-inputs 0 3 || return 1
    [ "$ANSWER" = 011 ] && return 0
    why="discrete inputs $ANSWER, not 011"
    return 1
}

coil_back_to_zero() {
    running || return 1
    modbus write-coil 1 0 write-coil 2 1 || return 1
    wait_level "$PINCTRL" 24 1 || {
        why="line 24 stays low"
        return 1
    }
    read_level "$PINCTRL" 23
    [ "$LEVEL" = 0 ] && return 0
    why="line 23 stays high"
    return 1
}

ends_cleanly() {
    running || return 1
    bridge_stop
    [ "$STATUS" = 2 ] || {
        why="status $STATUS after SIGINT, not 2"
        return 1
    }
    [ ! -s "$WORK/err" ] || {
        why="it said: $(stderr_text)"
        return 1
    }
    unused "$PINCTRL" 18 && unused "$PINCTRL" 17
}

check "the bridge starts with the inputs' levels" starts_with_the_inputs_read
check "coil 1 drives header pin 16, line 23, alone" coil_drives_its_pin
check "discrete inputs follow lines 17, 27 and 22" inputs_follow_their_lines
check "coil 1 back to 0 and coil 2 to 1 move lines 23 and 24" coil_back_to_zero
check "SIGINT ends it with status 2, quietly, freeing the lines" ends_cleanly

finish
