#!/bin/sh
# Cross-builds the project for the board (32-bit ARM, hard-float) and runs
# the whole test suite under qemu user emulation, where long, time_t and
# pointers are 32 bits wide as on the board; then builds the armhf package
# and runs its programs.
#
#   scripts/test-armhf.sh [BUILD_DIR]      (default build-armhf)
set -eu

cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-build-armhf}
JOBS=$(nproc 2>/dev/null || echo 2)

fail() {
    echo "test-armhf: $*" >&2
    exit 1
}

# The tests start the built programs as child processes, and pacer starts
# them through the shell, so the kernel itself must hand ARM programs to
# qemu: binfmt_misc. Debian's qemu-user-binfmt registers it on a machine
# that runs systemd; elsewhere root registers it here.
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-arm ] && [ "$(id -u)" -eq 0 ]; then
    if ! mountpoint -q /proc/sys/fs/binfmt_misc; then
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    fi
    grep -v '^#' /usr/lib/binfmt.d/qemu-arm.conf >/proc/sys/fs/binfmt_misc/register
fi
[ -e /proc/sys/fs/binfmt_misc/qemu-arm ] || fail "ARM programs cannot run here: qemu-arm is not registered with binfmt_misc"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/arm-linux-gnueabihf.cmake" \
    -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD" -j "$JOBS"
file "$BUILD/pacer/pacer" | grep -q "ELF 32-bit LSB .* ARM, EABI5" || fail "pacer is not a 32-bit ARM program"
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 300)

echo "---- the armhf package"
rm -f "$BUILD"/valdor_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
DEB=$(ls "$BUILD"/valdor_*_armhf.deb) || fail "no armhf package"
[ "$(dpkg-deb --field "$DEB" Architecture)" = armhf ] || fail "$DEB is not for armhf"
dpkg-deb --field "$DEB" Depends | grep -q 'libmodbus5' || fail "Depends lacks libmodbus5"
rm -rf "$BUILD/deb-root"
dpkg-deb -x "$DEB" "$BUILD/deb-root"
for program in pacer pinbridge; do
    file "$BUILD/deb-root/usr/bin/$program" | grep -q "ELF 32-bit LSB .* ARM" || fail "$program in the package is not ARM"
done
"$BUILD/deb-root/usr/bin/pacer" --version | grep -q "^pacer " || fail "the packaged pacer does not run"
"$BUILD/deb-root/usr/bin/pinbridge" --help | grep -q "^Usage: pinbridge" || fail "the packaged pinbridge does not run"
echo "$DEB"
