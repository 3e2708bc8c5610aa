# --gpio auto, the default: wiringPi where its library loads, else the
# character device of the header's pin controller.
#
#   sh auto.sh     (in the guest, with PINBRIDGE, CLIENT and STANDIN_DIR set,
#                   the directory of the stand-in libwiringPi.so)
SUITE=auto
. "$(dirname "$0")/lib.sh"
: "${STANDIN_DIR:?STANDIN_DIR names the stand-in wiringPi library\'s directory}"

sim_chip first valdor-first 8
sim_chip pinctrl pinctrl-bcm2835 54
PINCTRL=$(chip_of pinctrl)
STANDIN_LOG=$WORK/wiringpi.log

# standin_called CALL: the stand-in library has recorded CALL.
standin_called() {
    grep -qx "$1" "$STANDIN_LOG" 2>/dev/null
}

# chooses_chardev [ARGS...]: with no wiringPi library, coil 0 drives header
# pin 12 through the pin controller's line 18.
chooses_chardev() {
    bridge_up "12,O,0
" --quiet "$@" || return 1
    held "$PINCTRL" 18 output || return 1
    modbus write-coil 0 1 || return 1
    wait_level "$PINCTRL" 18 1 && return 0
    why="coil 0 does not drive line 18"
    return 1
}

# chooses_wiringpi [ARGS...]: with the stand-in library on the loader's
# path, coil 0 goes to wiringPi's digitalWrite, and no line is requested.
chooses_wiringpi() {
    rm -f "$STANDIN_LOG"
    BRIDGE_ENV="LD_LIBRARY_PATH=$STANDIN_DIR WIRINGPI_STANDIN_LOG=$STANDIN_LOG"
    bridge_up "12,O,0
" --quiet "$@"
    started=$?
    BRIDGE_ENV=""
    [ $started -eq 0 ] || return 1
    modbus write-coil 0 1 || return 1
    wait_until "$LEVEL_DEADLINE" standin_called "digitalWrite 12 1" || {
        why="no digitalWrite 12 1 among the stand-in's calls: $(tr '\n' ' ' 2>/dev/null <"$STANDIN_LOG")"
        return 1
    }
    grep -qx wiringPiSetupPhys "$STANDIN_LOG" || {
        why="wiringPi was not set up"
        return 1
    }
    if [ -n "${PINCTRL:-}" ]; then
        held_count "$PINCTRL"
        [ "$COUNT" = 0 ] || {
            why="it holds $COUNT lines of $PINCTRL as well"
            return 1
        }
    fi
}

check "no --gpio, no wiringPi: the pin controller's chardev" chooses_chardev
bridge_kill
check "--gpio auto, no wiringPi: the pin controller's chardev" chooses_chardev --gpio auto
bridge_kill
check "no --gpio, wiringPi there: wiringPi" chooses_wiringpi
bridge_kill
check "--gpio auto, wiringPi there: wiringPi" chooses_wiringpi --gpio auto
bridge_kill

# Named, a backend is that one or none.
check "--gpio wiringpi without the library is refused despite the chip" refused_saying libwiringPi.so "12,O,0
" --gpio wiringpi

sim_live pinctrl 0
PINCTRL=""
check "--gpio auto, wiringPi there, no pin controller: wiringPi" chooses_wiringpi --gpio auto
bridge_kill
check "--gpio auto with neither is refused" refused "12,O,0
" --gpio auto
check "no --gpio with neither is refused" refused "12,O,0
"
sim_live pinctrl 1

finish
