#!/bin/bash
# Builds the emulated board that scripts/run-board-vm.sh boots: a Debian 12
# armhf root with systemd, made with debootstrap, and two kernels for it,
# both from one upload of Debian's linux source:
#
#   armmp  the 32-bit ARMv7 kernel (qemu-system-arm -M virt), as on a Pi
#          up to the 3 and on older Raspberry Pi OS images;
#   arm64  the 64-bit kernel running the same 32-bit user space through its
#          compat layer (qemu-system-aarch64 -M virt), as the current Pi OS
#          boots on a Pi 4 and later.
#
# For each kernel: its modules in the root, gpio-sim (which Debian's kernels
# do not ship) cross-built out of tree into the root's updates/, and a
# small initramfs of busybox that mounts the root by its label.
#
#   scripts/build-board-guest.sh ABI DIR
#
#   ABI   the kernel ABI of the upload, e.g. 6.1.0-61 (linux-image-ABI-armmp
#         and linux-image-ABI-arm64)
#   DIR   where the guest goes: root.img, armmp/{vmlinuz,initrd},
#         arm64/{vmlinuz,initrd}; written only once the whole build has
#         succeeded
#
# Needs root (debootstrap, chroot, binfmt_misc), the host's apt sources
# and the packages run-board-vm.sh installs. Exits 0 when built, 125 when
# not, with the reason on standard error.
set -euo pipefail

PROG=build-board-guest
# The packages of the board: systemd and what the tests use in the guest
# (the gpiod tools, strace), and the package's own dependencies, so that
# the guest's apt needs no network to install it.
GUEST_PACKAGES="systemd,systemd-sysv,udev,kmod,procps,iproute2,gpiod,libgpiod2,libmodbus5,libsystemd0,libssl3,strace,adduser"

die() {
    echo "$PROG: $*" >&2
    exit 125
}
[ $# -eq 2 ] || {
    echo "usage: build-board-guest.sh ABI DIR" >&2
    exit 64
}
abi=$1
dest=$2
[[ $abi =~ ^[0-9]+\.[0-9]+\.[0-9]+-[0-9]+$ ]] || die "bad kernel ABI '$abi'"
[ "$(id -u)" -eq 0 ] || die "the guest is built as root (debootstrap, chroot)"
here=$(dirname "$(realpath "$0")")
# shellcheck source=scripts/debian-mirror.sh
. "$here/debian-mirror.sh"
mirror=$(debian_mirror bookworm) ||
    die "no Debian mirror for bookworm in this machine's apt sources; set VALDOR_DEBIAN_MIRROR"
series=$(echo "$abi" | cut -d. -f1-2)

stamp() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(stamp)" 'BEGIN { printf "%.1f", b - a }'; }

work=$(mktemp -d "${TMPDIR:-/tmp}/build-board-guest.XXXXXX")
root=$work/root
cleanup() {
    # A failed second stage can leave the chroot's mounts behind.
    for m in proc sys dev/pts dev; do
        mountpoint -q "$root/$m" 2>/dev/null && umount -l "$root/$m"
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cd "$work"

# The arm64 packages come from a package list of their own, so that the
# host's apt needs no arm64 architecture added.
arm64_apt() {
    local command=$1
    shift
    "$command" -q -o APT::Architecture=arm64 -o APT::Architectures::=arm64 \
        -o Dir::State::Lists="$work/arm64-lists" -o Dir::Cache="$work/arm64-cache" \
        -o Dir::State::status=/dev/null -o Debug::NoLocking=1 "$@"
}

# --- downloads ------------------------------------------------------------------
t=$(stamp)
mkdir -p dl arm64-lists/partial arm64-cache/archives/partial
(
    cd dl
    apt-get -q download "linux-image-$abi-armmp:armhf" "linux-headers-$abi-armmp:armhf" \
        "linux-headers-$abi-common" "linux-kbuild-$series" qemu-user-static "busybox-static:armhf"
    arm64_apt apt-get update
    arm64_apt apt-get download "linux-image-$abi-arm64" "linux-headers-$abi-arm64"
) >download.log 2>&1 || {
    tail -20 download.log >&2
    die "cannot download the kernel packages of $abi"
}
version=$(dpkg-deb -f dl/linux-image-"$abi"-armmp_*.deb Version)
[ "$(dpkg-deb -f dl/linux-image-"$abi"-arm64_*.deb Version)" = "$version" ] ||
    die "the armmp and arm64 kernels of $abi are of different uploads"
(cd dl && apt-get -q download "linux-source-$series=$version") >>download.log 2>&1 || {
    tail -20 download.log >&2
    die "cannot download linux-source-$series=$version"
}
echo "$PROG: downloads $(since "$t") s" >&2

# --- gpio-sim -----------------------------------------------------------------
# From the source of the same upload, with two edits. irq_to_desc is not
# exported to modules (generic_handle_irq, which looks the descriptor up
# itself, is). And the host's modpost (linux-kbuild for amd64) knows the
# device-table layout of a 64-bit target only and refuses the 32-bit one,
# so the module carries no OF device table: it is loaded by name, never by
# a device tree match.
t=$(stamp)
top=linux-source-$series
dpkg-deb --fsys-tarfile dl/"$top"_*.deb | tar -x --wildcards '*.tar.xz'
tar -xJf "usr/src/$top.tar.xz" "$top/drivers/gpio/gpio-sim.c" "$top/drivers/gpio/gpiolib.h" \
    "$top/kernel/irq/irq_sim.c"
mkdir -p module-source
cp "$top/drivers/gpio/gpio-sim.c" module-source/gpio_sim_main.c
cp "$top/drivers/gpio/gpiolib.h" "$top/kernel/irq/irq_sim.c" module-source/
sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq(irqnum);/' module-source/irq_sim.c
grep -q 'generic_handle_irq(irqnum);' module-source/irq_sim.c ||
    die "irq_sim.c of $version no longer calls handle_simple_irq(irq_to_desc(irqnum)); the module needs another edit"
sed -i 's/^MODULE_DEVICE_TABLE(of, gpio_sim_of_match);$//' module-source/gpio_sim_main.c
printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio_sim_main.o irq_sim.o\n' >module-source/Kbuild

hdr=$work/headers
mkdir -p "$hdr"
for d in dl/linux-headers-*.deb dl/linux-kbuild-*.deb; do dpkg-deb -x "$d" "$hdr"; done
# build_module FLAVOUR ARCH GNU_TYPE DEB_ARCH: gpio-sim.ko in module-FLAVOUR/.
build_module() {
    local kdir=$hdr/usr/src/linux-headers-$abi-$1
    # The headers include their common part by its installed path.
    sed -i 's|^include /usr/src/\(linux-headers-[^/]*-common\)/Makefile|include $(dir $(lastword $(MAKEFILE_LIST)))../\1/Makefile|' \
        "$kdir/Makefile"
    cp -r module-source "module-$1"
    make -C "$kdir" M="$work/module-$1" ARCH="$2" DEB_BUILD_ARCH=amd64 DEB_HOST_ARCH="$4" \
        DEB_HOST_GNU_TYPE="$3" -j"$(nproc)" modules >"module-$1.log" 2>&1 || {
        tail -30 "module-$1.log" >&2
        die "the gpio-sim module for $abi-$1 did not build"
    }
}
build_module armmp arm arm-linux-gnueabihf armhf
build_module arm64 arm64 aarch64-linux-gnu arm64
echo "$PROG: gpio-sim modules $(since "$t") s" >&2

# --- the root file system -------------------------------------------------------
# debootstrap's first stage here, its second in a chroot under qemu-arm: a
# static one at the interpreter's path inside the root (Debian registers
# qemu-arm without the F flag), found through binfmt_misc, which is mounted
# in a mount namespace of its own so that another job of the machine that
# unmounts it cannot break the build.
t=$(stamp)
debootstrap --foreign --arch=armhf --variant=minbase --include="$GUEST_PACKAGES" \
    bookworm "$root" "$mirror" >debootstrap.log 2>&1 || {
    tail -20 debootstrap.log >&2
    die "debootstrap failed"
}
interp=$(sed -n 's/^:qemu-arm:M::[^:]*:[^:]*:\([^:]*\):.*/\1/p' /usr/lib/binfmt.d/qemu-arm.conf)
[ -n "$interp" ] || die "no qemu-arm interpreter in /usr/lib/binfmt.d/qemu-arm.conf"
dpkg-deb -x dl/qemu-user-static_*.deb qus
install -D -m 755 qus/usr/bin/qemu-arm-static "$root$interp"
echo "$PROG: debootstrap, first stage $(since "$t") s" >&2
t=$(stamp)
unshare -m sh -c '
    b=/proc/sys/fs/binfmt_misc
    mountpoint -q $b || mount -t binfmt_misc binfmt_misc $b || exit 1
    [ -e $b/qemu-arm ] || grep -v "^#" /usr/lib/binfmt.d/qemu-arm.conf >$b/register || exit 1
    exec chroot "$1" /debootstrap/debootstrap --second-stage' sh "$root" >>debootstrap.log 2>&1 || {
    tail -20 debootstrap.log >&2
    die "debootstrap's second stage failed"
}
rm -f "$root$interp"
echo "$PROG: debootstrap, second stage $(since "$t") s" >&2

# The kernels' modules, unpacked rather than installed: the packages would
# want initramfs-tools, whose run under qemu-arm takes minutes, and the
# guest boots the initramfs made below.
t=$(stamp)
for flavour in armmp arm64; do
    kver=$abi-$flavour
    dpkg-deb --fsys-tarfile dl/linux-image-"$kver"_*.deb | tar -x --keep-directory-symlink -C "$root"
    [ -L "$root/lib" ] || die "unpacking linux-image-$kver replaced the root's /lib link"
    install -D -m 644 "module-$flavour/gpio-sim.ko" "$root/lib/modules/$kver/updates/gpio-sim.ko"
    depmod -b "$root" "$kver"
done
echo "$PROG: kernels into the root $(since "$t") s" >&2
"$here/configure-board-root.sh" "$root"

# --- the initramfs of each kernel ------------------------------------------
# busybox (the armhf one: the arm64 kernel runs 32-bit programs) and the
# modules that reach the root disk.
t=$(stamp)
dpkg-deb -x dl/busybox-static_*_armhf.deb busybox
mkdir -p out/armmp out/arm64
for flavour in armmp arm64; do
    kver=$abi-$flavour
    ird=$work/initramfs-$flavour
    mkdir -p "$ird"/{bin,dev,proc,sys,root,lib/modules}
    cp busybox/bin/busybox "$ird/bin/busybox"
    for m in virtio_mmio virtio_blk ext4; do
        modprobe -d "$root" -S "$kver" --show-depends "$m" | sed -n 's/^insmod \([^ ]*\).*/\1/p'
    done | awk '!seen[$0]++' >"modules-$flavour"
    : >"$ird/lib/modules/order"
    while read -r m; do
        cp "$m" "$ird/lib/modules/"
        basename "$m" >>"$ird/lib/modules/order"
    done <"modules-$flavour"
    cat >"$ird/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r m; do insmod "/lib/modules/$m" 2>/dev/null; done </lib/modules/order
i=0
until dev=$(findfs LABEL=board-root 2>/dev/null); do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "initramfs: no disk labelled board-root"; poweroff -f; }
    sleep 0.1
done
mount -t ext4 -o rw "$dev" /root || { echo "initramfs: cannot mount $dev"; poweroff -f; }
umount /proc /sys /dev
exec switch_root /root /sbin/init
INIT
    chmod 755 "$ird/init"
    (cd "$ird" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"out/$flavour/initrd"
    cp "$root/boot/vmlinuz-$kver" "out/$flavour/vmlinuz"
done
echo "$PROG: initramfs $(since "$t") s" >&2

t=$(stamp)
mkfs.ext4 -q -L board-root -d "$root" out/root.img 3G >/dev/null
echo "$PROG: root image $(since "$t") s" >&2

mkdir -p "$dest"
mv out/armmp out/arm64 out/root.img "$dest/"
