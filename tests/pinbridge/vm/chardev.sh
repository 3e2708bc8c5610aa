# The chardev backend on gpio-sim chips: --gpio chardev serves the 40-pin
# header of the board's pin controller, --gpio chardev:CHIP the line
# offsets of a chip named by its path, name or label, and every way of
# failing ends the bridge before its banner.
#
#   sh chardev.sh     (in the guest, with PINBRIDGE and CLIENT set)
SUITE=chardev
. "$(dirname "$0")/lib.sh"

# Every GPIO pin of the header and the BCM GPIO, the pin controller's line,
# it carries.
HEADER="3:2 5:3 7:4 8:14 10:15 11:17 12:18 13:27 15:22 16:23 18:24 19:10 21:9 22:25
23:11 24:8 26:7 27:0 28:1 29:5 31:6 32:12 33:13 35:19 36:16 37:26 38:20 40:21"
HEADER_GPIOS=28
PINCTRL_LINES=54

# The pin controller comes second, so that it is not gpiochip0: the
# numbers follow the order in which drivers probe, so the bridge has to
# find the chip by its label.
sim_chip first valdor-first 8
sim_chip pinctrl pinctrl-bcm2835 $PINCTRL_LINES
sim_chip plain valdor-plain 16
FIRST=$(chip_of first)
PINCTRL=$(chip_of pinctrl)
PLAIN=$(chip_of plain)
[ "$PINCTRL" != gpiochip0 ] || setup_failed "the pin controller came out as gpiochip0"
echo "     $SUITE: $FIRST valdor-first, $PINCTRL pinctrl-bcm2835, $PLAIN valdor-plain"

# --- the header: each GPIO pin is its line -----------------------------------

# A map of every header GPIO as DIRECTION, bits 0 to 27 in HEADER's order.
header_map() {
    map=""
    bit=0
    for entry in $HEADER; do
        map="$map${entry%%:*},$1,$bit
"
        bit=$((bit + 1))
    done
    printf '%s' "$map"
}

# input_pin BIT LINE: pulling only LINE up shows as only discrete input BIT.
input_pin() {
    running || return 1
    pull "$PINCTRL" "$2" up
    modbus read-inputs 0 $HEADER_GPIOS
    read_ok=$?
    pull "$PINCTRL" "$2" down
    [ $read_ok -eq 0 ] || return 1
    expected=$(bits $HEADER_GPIOS "$1")
    [ "$ANSWER" = "$expected" ] && return 0
    why="discrete inputs $ANSWER, not $expected"
    return 1
}

# output_pin BIT LINE: coil BIT drives LINE and no other line. The coil of
# the pin before goes back to 0 first, in the same connection: the client
# sends a request once the one before is answered, and the bridge drives
# changed coils before it waits for the next, so the line before is low
# again by the time LINE is high.
last_coil=""
output_pin() {
    running || return 1
    modbus ${last_coil:+write-coil $last_coil 0} write-coil "$1" 1 || return 1
    last_coil=$1
    if ! wait_level "$PINCTRL" "$2" 1; then
        high_lines "$PINCTRL" $PINCTRL_LINES
        why="line $2 stays low; the high lines: ${HIGH:-none}"
        return 1
    fi
    high_lines "$PINCTRL" $PINCTRL_LINES
    [ "$HIGH" = "$2" ] && return 0
    why="the high lines are $HIGH, not $2 alone"
    return 1
}

pull_all "$PINCTRL" $PINCTRL_LINES down
bridge_up "$(header_map I)" --quiet --gpio chardev
bit=0
for entry in $HEADER; do
    check "header pin ${entry%%:*} is input line ${entry#*:}" input_pin $bit "${entry#*:}"
    bit=$((bit + 1))
done
bridge_kill

only_header_lines_held() {
    running || return 1
    held_count "$PINCTRL"
    [ "$COUNT" = $HEADER_GPIOS ] && return 0
    why="it holds $COUNT lines of $PINCTRL, not the $HEADER_GPIOS of the header"
    return 1
}

ends_and_frees() {
    running || return 1
    bridge_stop
    [ "$STATUS" = 2 ] || {
        why="status $STATUS after SIGINT, not 2"
        return 1
    }
    held_count "$PINCTRL"
    [ "$COUNT" = 0 ] && return 0
    why="$COUNT lines of $PINCTRL still held"
    return 1
}

bridge_up "$(header_map O)" --quiet --gpio chardev
bit=0
for entry in $HEADER; do
    check "header pin ${entry%%:*} is output line ${entry#*:}" output_pin $bit "${entry#*:}"
    bit=$((bit + 1))
done
check "only the mapped pins' lines are held" only_header_lines_held
check "SIGINT ends it with status 2 and frees its lines" ends_and_frees
bridge_kill

# --- how the lines are requested ---------------------------------------------

# The lines of pins 12 (output), 15 (another direction), 11 (input) and 13
# (N) all pulled up, so that a line driven low shows as 0.
pull "$PINCTRL" 18 up
pull "$PINCTRL" 22 up
pull "$PINCTRL" 17 up
pull "$PINCTRL" 27 up
bridge_up "11,I,0
12,O,0
13,N,1
15,x,2
" --quiet --gpio chardev

output_starts_low() {
    running || return 1
    held "$PINCTRL" 18 output || return 1
    read_level "$PINCTRL" 18
    [ "$LEVEL" = 0 ] && return 0
    why="line 18 is at $LEVEL against its pull-up"
    return 1
}

input_is_input() {
    running || return 1
    held "$PINCTRL" 17 input || return 1
    modbus read-inputs 0 1 || return 1
    [ "$ANSWER" = 1 ] && return 0
    why="discrete input 0 is $ANSWER against the pull-up of line 17"
    return 1
}

# Put into output mode, never driven: a write to its coil changes nothing,
# even once a later write has been driven.
other_direction_never_driven() {
    running || return 1
    held "$PINCTRL" 22 output || return 1
    modbus write-coil 2 1 write-coil 0 1 || return 1
    wait_level "$PINCTRL" 18 1 || {
        why="coil 0 does not drive line 18"
        return 1
    }
    read_level "$PINCTRL" 22
    [ "$LEVEL" = 0 ] && return 0
    why="line 22 went to $LEVEL"
    return 1
}

not_used_stays_free() {
    running || return 1
    unused "$PINCTRL" 27
}

check "an output's line is requested as an output driven low" output_starts_low
check "an input's line is requested as an input" input_is_input
check "a pin of another direction is an output that is never driven" other_direction_never_driven
check "a pin marked N keeps its line free" not_used_stays_free
bridge_kill
pull_all "$PINCTRL" $PINCTRL_LINES down

# As with wiringPi, the last entry of a pin sets its mode; its line is
# requested once.
pin_listed_twice() {
    bridge_up "12,I,0
12,O,1
" --quiet --gpio chardev || return 1
    held "$PINCTRL" 18 output || return 1
    modbus write-coil 1 1 || return 1
    wait_level "$PINCTRL" 18 1 && return 0
    why="coil 1 does not drive line 18"
    return 1
}
check "a pin listed twice is served once, as its last entry says" pin_listed_twice
bridge_kill

# A power pin marked N has no line and needs none.
power_pin_not_used() {
    bridge_up "1,N,0
12,O,0
" --quiet --gpio chardev
}
check "a power pin marked N is no error" power_pin_not_used
bridge_kill

# --- chardev:CHIP: line offsets of a chip named by path, name or label -------

# serves_offsets SPEC: pins 0, 5 and 15 are lines 0, 5 and 15 of
# valdor-plain, and no other chip is touched.
serves_offsets() {
    pull_all "$PLAIN" 16 down
    pull "$PLAIN" 0 up
    bridge_up "0,I,0
5,O,0
15,O,1
" --quiet --gpio "$1" || return 1
    modbus read-inputs 0 1 write-coil 1 1 || return 1
    [ "$ANSWER" = 1 ] || {
        why="discrete input 0 is $ANSWER against the pull-up of line 0"
        return 1
    }
    wait_level "$PLAIN" 15 1 || {
        why="coil 1 does not drive line 15"
        return 1
    }
    high_lines "$PLAIN" 16
    [ "$HIGH" = "0 15" ] || {
        why="the high lines are $HIGH, not 0 (pulled up) and 15"
        return 1
    }
    held "$PLAIN" 5 output || return 1
    held_count "$FIRST"
    first=$COUNT
    held_count "$PINCTRL"
    [ "$first$COUNT" = 00 ] && return 0
    why="it holds $first lines of $FIRST and $COUNT of $PINCTRL"
    return 1
}
for spec in "chardev:/dev/$PLAIN" "chardev:$PLAIN" chardev:valdor-plain; do
    check "--gpio $spec serves the offsets of valdor-plain" serves_offsets "$spec"
    bridge_kill
done

# Named, the pin controller too is a chip of offsets: 17 is line 17, where
# header pin 17 is 3V3.
pin_controller_by_label() {
    bridge_up "17,O,0
" --quiet --gpio chardev:pinctrl-bcm2835 || return 1
    modbus write-coil 0 1 || return 1
    wait_level "$PINCTRL" 17 1 && return 0
    why="coil 0 does not drive line 17"
    return 1
}
check "--gpio chardev:pinctrl-bcm2835 serves offsets, not header pins" pin_controller_by_label
bridge_kill

# --- refusals ----------------------------------------------------------------

for spec in gpiochip9 /dev/gpiochip9 no-such-chip /dev/null; do
    check "--gpio chardev:$spec is refused" refused_saying "$spec" "12,O,0
" --gpio "chardev:$spec"
done

no_pin_controller() {
    sim_live pinctrl 0
    refused_saying pinctrl-bcm2835 "12,O,0
" --gpio chardev
    result=$?
    sim_live pinctrl 1
    PINCTRL=$(chip_of pinctrl)
    return $result
}
check "--gpio chardev without a pin controller is refused" no_pin_controller

# Header pins without a line: 3V3, 5V, GND, and numbers off the header;
# after a good pin, so that one refused pin ends the bridge however far it
# got.
for pin in 1 2 6 17 0 41; do
    check "header pin $pin, which has no line, is refused" refused_saying "pin $pin " "11,I,0
$pin,O,1
" --gpio chardev
done
check "pin 16 of a chip of lines 0 to 15 is refused" refused_saying "pin 16 " "0,I,0
16,I,1
" --gpio chardev:valdor-plain

# held_elsewhere DIRECTION HOLDER...: a line that another consumer holds
# refuses the bridge, which names the pin, and stays with its holder.
held_elsewhere() {
    direction=$1
    shift
    HOLD_CHIP=$PINCTRL
    HOLD_OFFSET=18
    holder_start "$@" || return 1
    refused_saying "pin 12 " "11,I,0
12,$direction,0
" --gpio chardev || return 1
    line_info "$PINCTRL" 18
    case $INFO in
    *"\"$1\""*) return 0 ;;
    esac
    why="the holder lost line 18: $INFO"
    return 1
}
check "an output line held by gpioset is refused" held_elsewhere O gpioset --mode=signal "$PINCTRL" 18=1
holder_stop
check "an input line held by gpiomon is refused" held_elsewhere I gpiomon "$PINCTRL" 18
holder_stop

# Device nodes are root's alone here (0600), as /dev/gpiochip* on a board
# is root's and the group gpio's.
not_permitted() {
    BRIDGE_USER=nobody
    refused_saying "Permission denied" "12,O,0
" "$@"
    result=$?
    BRIDGE_USER=""
    return $result
}
check "--gpio chardev as a user who may not open the chips is refused" not_permitted --gpio chardev
check "--gpio chardev:$PLAIN as a user who may not open it is refused" not_permitted --gpio "chardev:$PLAIN"

# --- the check: a map against the chip's own lines ---------------------------

# map_checked STATUS WARNINGS -g SPEC: pinbridge --check of the map in
# $WORK/check.map ends with STATUS and says exactly WARNINGS on standard
# error.
map_checked() {
    expected_status=$1
    expected_err=$2
    shift 2
    status=0
    "$PINBRIDGE" --check -c "$WORK/check.map" "$@" >"$WORK/check.out" 2>"$WORK/check.err" || status=$?
    said=$(cat "$WORK/check.err")
    [ "$status" = "$expected_status" ] && [ "$said" = "$expected_err" ] && return 0
    why="status $status, said: $said"
    return 1
}
printf '0,I,0\n15,O,0\n16,O,1\n' >"$WORK/check.map"
check "--check counts the lines of chardev:valdor-plain" map_checked 1 \
    "$WORK/check.map:3: pin 16 is not a line of $PLAIN [valdor-plain], which has lines 0 to 15" -g chardev:valdor-plain
printf '11,I,0\n12,O,0\n40,O,1\n' >"$WORK/check.map"
check "--check of header pins on the pin controller finds nothing" map_checked 0 "" -g chardev

finish
