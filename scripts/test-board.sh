#!/bin/sh
# The board stage of the test command: the armhf package, installed with
# apt on the emulated board (scripts/run-board-vm.sh) and run there by
# systemd, checked by tests/board/cases.sh; on the 32-bit kernel, then on
# the 64-bit kernel with the same 32-bit user space.
#
#   scripts/test-board.sh [--kernel armmp|arm64] [--break NAME] [BUILD_DIR]
#
#   --kernel    one kernel only (default both)
#   --break     breaks the units on purpose (see tests/board/cases.sh)
#   BUILD_DIR   the armhf build (default build-armhf, the armhf stage's):
#               configured and built when it is not up to date, and its
#               package made
#
# Exits 0 when every case passed, 1 when one failed or a guest did not
# boot, 77 when this machine cannot run the guest (the reason is the last
# line on standard error).
set -eu

cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)
kernels="armmp arm64"
broken=""
BUILD=build-armhf
while [ $# -gt 0 ]; do
    case $1 in
    --kernel)
        case ${2:-} in armmp | arm64) kernels=$2 ;; *) echo "test-board: no kernel ${2:-}" >&2 && exit 64 ;; esac
        shift 2
        ;;
    --break)
        [ $# -ge 2 ] || exit 64
        broken="--break $2"
        shift 2
        ;;
    -*)
        echo "usage: test-board.sh [--kernel armmp|arm64] [--break NAME] [BUILD_DIR]" >&2
        exit 64
        ;;
    *)
        BUILD=$1
        shift
        ;;
    esac
done

fail() {
    echo "test-board: $*" >&2
    exit 1
}

cmake --preset armhf -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target pacer pinbridge generalfce supervised_sample >/dev/null
rm -f "$BUILD"/valdor_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
DEB=$(ls "$BUILD"/valdor_*_armhf.deb) || fail "no armhf package in $BUILD"
echo "test-board: $DEB"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/test-board.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The cases find the masters' certificates here.
CERTS=$WORK/certs
export CERTS
mkdir -p "$CERTS"
(cd "$CERTS" && sh "$ROOT/tests/pinbridge/make_test_certificates.sh" >/dev/null 2>&1) ||
    fail "the TLS certificates could not be made"
printf 'Operator: 01 02 03 04 05 06 0F 10 17\nObserver: 01 02 03 04\n' >"$CERTS/roles"
cp "$DEB" "$WORK/valdor.deb"

status=0
for kernel in $kernels; do
    echo "---- the board on the $kernel kernel"
    run=0
    # shellcheck disable=SC2086  # $broken is an option and its value
    ./scripts/run-board-vm.sh --kernel "$kernel" --out "$WORK/$kernel" \
        --copy "$WORK/valdor.deb" --copy "$BUILD/examples/supervised_sample" \
        --copy examples/pinmap.conf --copy tests/board/pacertab \
        --copy "$CERTS/ca.pem" --copy "$CERTS/server.pem" --copy "$CERTS/server.key" --copy "$CERTS/roles" \
        -- tests/board/cases.sh $broken || run=$?
    case $run in
    0) ;;
    77) exit 77 ;;
    *)
        status=1
        # What the guest said, for the reading of a failure.
        for log in console.log journal.txt cases.log; do
            [ -s "$WORK/$kernel/$log" ] || continue
            echo "---- the end of the $kernel guest's $log"
            tr -d '\r' <"$WORK/$kernel/$log" | tail -n 60
        done
        ;;
    esac
done
exit $status
