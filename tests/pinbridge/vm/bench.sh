# What the chardev backend costs a client: the requests a second of one
# Modbus client reading the discrete inputs of 40 and of 200 input pins,
# with the bridge on a gpio-sim chip against the same map on the
# simulated header's file, in the same boot. Informational: the numbers
# are printed, never judged, since the guest may run under the emulator on
# a busy machine.
#
#   sh bench.sh     (in the guest, with PINBRIDGE and CLIENT set)
SUITE=bench
. "$(dirname "$0")/lib.sh"
SECONDS_EACH=3

sim_chip bench valdor-bench 200

# input_map PINS MODULO: PINS inputs on discrete inputs 0 to PINS-1, pin
# number the bit modulo MODULO (the simulated header has 64 pins: a pin
# listed again is read again, as the refresh reads every entry).
input_map() {
    map=""
    i=0
    while [ "$i" -lt "$1" ]; do
        map="$map$((i % $2)),I,$i
"
        i=$((i + 1))
    done
    printf '%s' "$map"
}

# rate_of PINS MODULO GPIO: sets RATE to the requests a second.
rate_of() {
    RATE=""
    bridge_up "$(input_map "$1" "$2")" --quiet --gpio "$3" || return 1
    modbus rate-inputs "$1" $SECONDS_EACH || return 1
    RATE=$ANSWER
    bridge_kill
    [ -n "$RATE" ] && return 0
    why="no rate printed"
    return 1
}

for pins in 40 200; do
    check "$pins chardev pins answer reads for ${SECONDS_EACH} s" rate_of "$pins" 200 chardev:valdor-bench
    chardev=$RATE
    bridge_kill
    check "$pins sim pins answer reads for ${SECONDS_EACH} s" rate_of "$pins" 64 "sim:$WORK/sim"
    sim=$RATE
    bridge_kill
    if [ -n "$chardev" ] && [ -n "$sim" ]; then
        echo "     $SUITE: $pins input pins: chardev $chardev requests/s, sim $sim requests/s," \
            "ratio $(awk "BEGIN { printf \"%.2f\", $chardev / $sim }")"
    fi
done

finish
