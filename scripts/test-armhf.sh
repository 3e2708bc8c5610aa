#!/bin/sh
# Cross-builds the project for the board (32-bit ARM, hard-float) and runs
# the whole test suite under qemu user emulation, where long, time_t and
# pointers are 32 bits wide as on the board; then builds the armhf package
# and runs its programs.
#
#   scripts/test-armhf.sh [BUILD_DIR]      (default build-armhf, the armhf preset's)
set -eu

cd "$(dirname "$0")/.."
BUILD=${1:-build-armhf}
JOBS=$(nproc 2>/dev/null || echo 2)

fail() {
    echo "test-armhf: $*" >&2
    exit 1
}

# The tests start the built programs as child processes, and pacer starts
# them through the shell, so the kernel itself must hand ARM programs to
# qemu: binfmt_misc. Debian's qemu-user-binfmt registers qemu-arm on a
# machine that runs systemd, and a container may share its host's
# registration without binfmt_misc being mounted in it; so the test is
# whether an ARM program runs, and only where none does does root mount
# binfmt_misc and register qemu-arm, once it has looked whether the kernel
# has it after all. What is mounted here is unmounted on the way out.
BINFMT=/proc/sys/fs/binfmt_misc
MOUNTED_BINFMT=""
unmount_binfmt() {
    if [ -n "$MOUNTED_BINFMT" ]; then
        umount "$BINFMT" || echo "test-armhf: could not unmount $BINFMT" >&2
    fi
}
trap unmount_binfmt EXIT
trap 'exit 130' INT TERM

arm_program_runs() {
    "$BUILD/pacer/pacer" --version >/dev/null 2>&1
}

make_arm_programs_run() {
    arm_program_runs && return 0
    [ "$(id -u)" -eq 0 ] || fail "ARM programs do not run here, and only root can register qemu-arm with binfmt_misc"
    if ! mountpoint -q "$BINFMT"; then
        if mount -t binfmt_misc binfmt_misc "$BINFMT"; then
            MOUNTED_BINFMT=yes
        else
            fail "ARM programs do not run here, and $BINFMT cannot be mounted to register qemu-arm"
        fi
    fi
    if [ ! -e "$BINFMT/qemu-arm" ]; then
        grep -v '^#' /usr/lib/binfmt.d/qemu-arm.conf >"$BINFMT/register" ||
            fail "cannot register qemu-arm with binfmt_misc"
    fi
    arm_program_runs || fail "ARM programs do not run here, though qemu-arm is registered with binfmt_misc ($(head -n 1 "$BINFMT/qemu-arm"))"
}

cmake --preset armhf -B "$BUILD"
cmake --build "$BUILD" -j "$JOBS"
file "$BUILD/pacer/pacer" | grep -q "ELF 32-bit LSB .* ARM, EABI5" || fail "pacer is not a 32-bit ARM program"
make_arm_programs_run
set --
if [ -n "${VALDOR_STAGE_DIR:-}" ]; then
    set -- --output-junit "$VALDOR_STAGE_DIR/ctest-armhf.xml"
fi
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300 --no-tests=error "$@"

echo "---- the armhf package"
rm -f "$BUILD"/valdor_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
DEB=$(ls "$BUILD"/valdor_*_armhf.deb) || fail "no armhf package"
[ "$(dpkg-deb --field "$DEB" Architecture)" = armhf ] || fail "$DEB is not for armhf"
dpkg-deb --field "$DEB" Depends | grep -q 'libmodbus5' || fail "Depends lacks libmodbus5"
dpkg-deb --field "$DEB" Depends | grep -q 'libgpiod2' || fail "Depends lacks libgpiod2"
rm -rf "$BUILD/deb-root"
dpkg-deb -x "$DEB" "$BUILD/deb-root"
for program in pacer pinbridge; do
    file "$BUILD/deb-root/usr/bin/$program" | grep -q "ELF 32-bit LSB .* ARM" || fail "$program in the package is not ARM"
done
"$BUILD/deb-root/usr/bin/pacer" --version | grep -q "^pacer " || fail "the packaged pacer does not run"
"$BUILD/deb-root/usr/bin/pinbridge" --help | grep -q "^Usage: pinbridge" || fail "the packaged pinbridge does not run"
echo "$DEB"
