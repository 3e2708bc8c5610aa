# The package's own service on a machine whose only GPIO is a gpio-sim chip
# labelled like the board's pin controller: the unit's ExecStart line, run
# as systemd would run it (no --gpio, so auto), from the package's files
# unpacked under PACKAGE_ROOT, starts the bridge and it serves.
#
#   sh package.sh   (in the guest, with PINBRIDGE, CLIENT and PACKAGE_ROOT set)
SUITE=package
. "$(dirname "$0")/lib.sh"
: "${PACKAGE_ROOT:?PACKAGE_ROOT names the unpacked package}"

sim_chip pinctrl pinctrl-bcm2835 54

unit=$(find "$PACKAGE_ROOT" -name pinbridge.service | head -n 1)
[ -n "$unit" ] || setup_failed "no pinbridge.service under $PACKAGE_ROOT"
exec_line=$(sed -n 's/^ExecStart=//p' "$unit")
[ -n "$exec_line" ] || setup_failed "no ExecStart in $unit"

# The unit's environment file, read as systemd reads it, for the variables
# its line names ($PINBRIDGE_OPTIONS, split into words as systemd splits an
# unquoted $NAME).
env_file=$PACKAGE_ROOT/etc/default/pinbridge
[ -r "$env_file" ] || setup_failed "no $env_file"
. "$env_file"

# The unit names the installed paths; here they are under PACKAGE_ROOT.
service_line=""
for word in $exec_line; do
    case $word in
    '$'*)
        eval "value=\${${word#\$}:-}"
        for part in $value; do
            service_line="$service_line $part"
        done
        continue
        ;;
    /*) word=$PACKAGE_ROOT$word ;;
    esac
    service_line="$service_line $word"
done

# service_starts: the service's line comes up listening on the unit's port
# (502, the default) and answers a read of the coils.
service_starts() {
    PORT=502
    # shellcheck disable=SC2086
    set -- $service_line
    "$@" >"$WORK/out" 2>"$WORK/err" &
    BRIDGE_PID=$!
    if ! wait_until "$DEADLINE" up_or_ended "$BRIDGE_PID"; then
        why="the service's bridge did not listen on port 502 in time"
        return 1
    fi
    if ! listening; then
        wait "$BRIDGE_PID"
        why="the service's bridge ended with status $?: $(stderr_text)"
        BRIDGE_PID=""
        return 1
    fi
    grep -q "Valdor pinbridge slave" "$WORK/out" || {
        why="no banner: $(head -c 200 "$WORK/out")"
        return 1
    }
    modbus read-coils 0 1 >/dev/null || return 1
}

check "the unit's line ($exec_line) starts the bridge on the chip" service_starts
bridge_stop
check "it ends on SIGINT with status 2" [ "$STATUS" = 2 ]

finish
