# shellcheck shell=bash
# Sourced by the board's cases (bash, on the host, run by
# scripts/run-board-vm.sh once the guest is up): commands in the guest over
# its channel, Modbus from the host through the forwarded ports, the
# simulated lines, and one line per case:
#
#   PASS SUITE: NAME
#   FAIL SUITE: NAME: the last lines of what it printed
#
# SUITE is board/armmp or board/arm64. The whole output of each case goes
# to $BOARD_OUT/cases.log.

: "${BOARD_MODBUS_PORT:?run by scripts/run-board-vm.sh}" "${BOARD_TLS_PORT:?}" "${BOARD_KERNEL:?}" "${BOARD_OUT:?}"
SUITE=board/$BOARD_KERNEL
# A guest that has died closes its channel: the next case fails rather
# than the script ending on SIGPIPE.
trap '' PIPE
CASES_LOG=$BOARD_OUT/cases.log
: >"$CASES_LOG"
passed=0
failed=0

# guest [-t SECONDS] COMMAND: runs COMMAND in the guest's shell as root,
# prints its output and returns its status; 124 when no answer came within
# SECONDS (default 120).
guest_id=0
guest() {
    local t=120 id rid rc o end
    [ "$1" = -t ] && {
        t=$2
        shift 2
    }
    guest_id=$((guest_id + 1))
    id=$guest_id
    printf '%s %s\n' "$id" "$(printf '%s' "$*" | base64 -w0)" 2>/dev/null >&7 || {
        echo "the guest's channel is closed: the guest has ended"
        return 124
    }
    end=$((SECONDS + t))
    while [ $SECONDS -lt $end ]; do
        # (A status above 128 is the time-out, 1 the end of the channel.)
        IFS=' ' read -t $((end - SECONDS)) -r rid rc o <&8 || {
            [ $? -gt 128 ] && break
            echo "the guest's channel closed: the guest has ended"
            return 124
        }
        if [ "$rid" = "$id" ]; then
            printf '%s' "$o" | base64 -d
            echo
            return "$rc"
        fi
    done
    echo "the guest did not answer within $t s"
    return 124
}

# check NAME COMMAND [ARGS...]: one case, passed when COMMAND (a host
# command, often guest ...) is true. Its output goes to the log, and its
# last lines under a FAIL line.
check() {
    local name=$1 o status=0
    shift
    echo "---- $name" >>"$CASES_LOG"
    o=$("$@" 2>&1) || status=$?
    printf '%s\n' "$o" >>"$CASES_LOG"
    if [ $status -eq 0 ]; then
        passed=$((passed + 1))
        echo "PASS $SUITE: $name"
    else
        failed=$((failed + 1))
        echo "FAIL $SUITE: $name"
        printf '%s\n' "$o" | tail -n 12 | sed 's/^/    /'
    fi
}

# finish: the count, and false when a case failed.
finish() {
    echo "$SUITE: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

# until_ok SECONDS COMMAND [ARGS...]: true once COMMAND is, tried every
# second; prints COMMAND's last output.
until_ok() {
    local n=$1 o
    shift
    for _ in $(seq "$n"); do
        o=$("$@" 2>&1) && {
            printf '%s\n' "$o"
            return 0
        }
        sleep 1
    done
    "$@"
}

# expect WANT COMMAND [ARGS...]: COMMAND prints exactly WANT.
expect() {
    local want=$1 got
    shift
    got=$("$@") || true
    echo "want '$want', got '$got'"
    [ "$got" = "$want" ]
}

# --- Modbus from the host -----------------------------------------------------
# mbpoll's tables: 0 coils, 1 discrete inputs, 3 input registers, 4 holding
# registers; references from 0.

# mb_write TABLE REF VALUE...: writes from REF on.
mb_write() {
    local table=$1 ref=$2
    shift 2
    timeout 20 mbpoll -m tcp -p "$BOARD_MODBUS_PORT" -0 -1 -t "$table" -r "$ref" 127.0.0.1 "$@"
}

# mb_read TABLE REF COUNT: the values read, on one line.
mb_read() {
    timeout 20 mbpoll -m tcp -p "$BOARD_MODBUS_PORT" -0 -1 -t "$1" -r "$2" -c "$3" 127.0.0.1 |
        awk -F'\t' '/^\[[0-9]+\]:/ { printf "%s%s", sep, $2; sep = " " } END { print "" }'
}

# tls_request NAME HEX: sends the Modbus/TCP frame HEX over TLS with the
# certificate NAME.pem (and key) of $CERTS, and prints the answer in hex.
# openssl s_client sends the frame once its handshake is done and closes
# at the end of its input: the input stays open long enough for the answer
# of an emulated board.
tls_request() {
    local frame
    frame=$(printf '%s' "$2" | sed 's/../\\x&/g')
    { printf '%b' "$frame"; sleep 6; } |
        timeout 30 openssl s_client -connect "127.0.0.1:$BOARD_TLS_PORT" -quiet -no_ign_eof \
            -cert "$CERTS/$1.pem" -key "$CERTS/$1.key" -CAfile "$CERTS/ca.pem" -verify_return_error 2>/dev/null |
        od -An -v -tx1 | tr -d ' \n'
    echo
}

# --- the simulated lines -----------------------------------------------------------
# The sysfs directory of the pin controller's gpio-sim chip, in the guest.
SIM='$(dirname $(ls -d /sys/devices/platform/gpio-sim.*/gpiochip*/sim_gpio0))'

# sim_values LINE...: the levels the bridge drives on these lines.
sim_values() {
    guest "s=$SIM; for g in $*; do printf '%s ' \$(cat \$s/sim_gpio\$g/value); done" | sed 's/ *$//'
}

# sim_pull LINE up|down: what the simulated world does to an input.
sim_pull() {
    guest "s=$SIM; echo pull-$2 >\$s/sim_gpio$1/pull"
}

# --- the bridge's service -----------------------------------------------------------

# bridge_options OPTIONS: PINBRIDGE_OPTIONS of /etc/default/pinbridge, and
# the bridge restarted with them; true once it is active (it says READY
# once it listens).
bridge_options() {
    guest "sed -i 's|^PINBRIDGE_OPTIONS=.*|PINBRIDGE_OPTIONS=\"$1\"|' /etc/default/pinbridge
grep ^PINBRIDGE_OPTIONS= /etc/default/pinbridge
systemctl restart pinbridge; systemctl is-active pinbridge"
}
