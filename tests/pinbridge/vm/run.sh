# The guest's tests of the bridge's GPIO backends on gpio-sim chips, run in
# one boot of the guest that scripts/run-in-vm.sh makes:
#
#   run.sh PINBRIDGE CLIENT STANDIN_DIR [PACKAGE_ROOT]
#
# PINBRIDGE is the bridge, CLIENT the Modbus client of modbus_client.cpp,
# STANDIN_DIR the directory of the stand-in libwiringPi.so, PACKAGE_ROOT
# the Debian package's files unpacked (its service is started as well). Each suite
# prints a line per case ("ok" or "FAIL" with the reason) and a count; the
# status is non-zero when any case failed.
[ $# -eq 3 ] || [ $# -eq 4 ] || {
    echo "usage: run.sh PINBRIDGE CLIENT STANDIN_DIR [PACKAGE_ROOT]" >&2
    exit 64
}
export PINBRIDGE="$1" CLIENT="$2" STANDIN_DIR="$3" PACKAGE_ROOT="${4:-}"
suites="chardev lines end_to_end auto counting bench"
[ -n "$PACKAGE_ROOT" ] && suites="$suites package"
here=$(dirname "$0")
echo "     kernel $(uname -r), $("$PINBRIDGE" --version)"
failed=""
for suite in $suites; do
    started=$(date +%s)
    sh "$here/$suite.sh" || failed="$failed $suite"
    echo "     $suite: $(($(date +%s) - started)) s"
done
if [ -n "$failed" ]; then
    echo "failed:$failed"
    exit 1
fi
echo "every suite passed"
