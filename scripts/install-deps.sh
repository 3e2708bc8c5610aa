#!/bin/sh
# Installs the Debian packages that building and running need; with --test,
# also what the test command needs: the test and benchmark libraries,
# clang for the fuzzers, the armhf cross toolchain and libraries (Debian
# multiarch) with qemu to run the board's build, debootstrap and
# systemd-nspawn for the package check, and for the GPIO guest
# (scripts/run-in-vm.sh) QEMU's system emulator, busybox, cpio, kmod and
# the gpiod tools, for the emulated board (scripts/run-board-vm.sh) QEMU's
# ARM system emulators, the arm64 cross compiler of its gpio-sim module
# and e2fsprogs for its disks, and scdoc and groff for the manual pages and
# their check. Runs apt-get only when something is missing, so that it is quick
# and needs no network on a machine that has everything already.
#
#   scripts/install-deps.sh [--test]
set -eu

RUN_PACKAGES="build-essential cmake pkg-config libmodbus-dev libgpiod-dev libsystemd-dev libssl-dev"
TEST_PACKAGES="libgtest-dev mbpoll libbenchmark-dev libssl-dev openssl
debootstrap file systemd-container
clang libclang-rt-14-dev dpkg-dev autoconf automake libtool
crossbuild-essential-armhf qemu-user qemu-user-binfmt
libmodbus-dev:armhf libgtest-dev:armhf libstdc++6:armhf libgpiod-dev:armhf libsystemd-dev:armhf libssl-dev:armhf
qemu-system-x86 busybox-static cpio kmod xz-utils gpiod
qemu-system-arm gcc-12-aarch64-linux-gnu e2fsprogs
scdoc groff-base iproute2"

case "${1:-}" in
"") PACKAGES=$RUN_PACKAGES ;;
--test) PACKAGES="$RUN_PACKAGES $TEST_PACKAGES" ;;
*)
    echo "usage: install-deps.sh [--test]" >&2
    exit 64
    ;;
esac

if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
else
    SUDO="sudo"
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

case "$missing" in
*:armhf*)
    if ! dpkg --print-foreign-architectures | grep -qx armhf; then
        echo "Adding the architecture armhf"
        $SUDO dpkg --add-architecture armhf
    fi
    ;;
esac
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
