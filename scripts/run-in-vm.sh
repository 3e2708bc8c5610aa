#!/bin/bash
# Runs a program in a throw-away QEMU guest that boots Debian 12's own
# kernel with gpio-sim loaded, so that the GPIO character device can be
# tested against real kernel chips on a machine that has none. Debian's
# kernel ships neither gpio-sim nor gpio-mockup, so the module is built
# here, once, out of tree from Debian's source of the same kernel.
#
#   scripts/run-in-vm.sh [OPTIONS] [--] PROGRAM [ARGS...]
#
#   --copy PATH        a host file or directory to bring along, at the same
#                      absolute path in the guest (repeatable); programs and
#                      libraries come with the libraries ldd names for them
#   --timeout SECONDS  before the guest is killed (default 900)
#   --accel auto|kvm|tcg
#                      auto (the default) takes KVM where /dev/kvm can run a
#                      stock kernel, QEMU's emulator (TCG) elsewhere
#   --console          print the guest's kernel console on standard error
#                      after the run
#
# PROGRAM is a host program (it and its libraries come along) or a script
# for the guest's busybox sh; it is copied to its own absolute path, so a
# script finds the files beside it. It runs as root in the guest, in the
# directory this script was started from (which holds only what --copy
# brought), with standard input from /dev/null; its standard output and
# error both arrive on standard output, as they are written.
#
# The guest has busybox, the gpiod tools (gpiodetect, gpioinfo, gpioset,
# gpiomon, ...), configfs mounted at /sys/kernel/config with gpio-sim
# loaded and no chip yet (a program makes the chips it needs under
# /sys/kernel/config/gpio-sim/), the loopback interface up, and the users
# root and nobody. No network.
#
# Exit status: PROGRAM's; 125 when the guest reported none (it could not
# be built or booted, or timed out); 64 for bad usage (an unknown option,
# a PROGRAM or --copy PATH that is not there).
#
# The kernel, the module and the packed base of the guest are kept in
# ${XDG_CACHE_HOME:-$HOME/.cache}/valdor-gpio-vm/KERNEL-rN, built on first
# use (about a minute, downloading linux-image and linux-source) and
# rebuilt when Debian's linux-image-amd64 moves to another kernel.
# VALDOR_VM_KVER pins the kernel ABI (e.g. 6.1.0-59-amd64).
set -euo pipefail

PROG=run-in-vm
# Raise when the base's contents change, so that old caches are rebuilt.
RECIPE=1
# The same as the VM packages of install-deps.sh --test.
PACKAGES="qemu-system-x86 busybox-static cpio kmod xz-utils gpiod"

die() {
    echo "$PROG: $*" >&2
    exit 125
}

usage() {
    [ $# -eq 0 ] || echo "$PROG: $*" >&2
    echo "usage: run-in-vm.sh [--copy PATH]... [--timeout SECONDS] [--accel auto|kvm|tcg] [--console] [--] PROGRAM [ARGS...]" >&2
    exit 64
}

copies=()
timeout=900
accel=auto
console=no
while [ $# -gt 0 ]; do
    case $1 in
    --copy)
        [ $# -ge 2 ] || usage
        [ -e "$2" ] || usage "nothing to copy at $2"
        copies+=("$(realpath -s -- "$2")")
        shift 2
        ;;
    --timeout)
        if [ $# -lt 2 ] || [[ ! $2 =~ ^[1-9][0-9]*$ ]]; then
            usage
        fi
        timeout=$2
        shift 2
        ;;
    --accel)
        [ $# -ge 2 ] || usage
        case $2 in auto | kvm | tcg) accel=$2 ;; *) usage ;; esac
        shift 2
        ;;
    --console)
        console=yes
        shift
        ;;
    --)
        shift
        break
        ;;
    -*) usage ;;
    *) break ;;
    esac
done
[ $# -ge 1 ] || usage
program=$1
if [[ $program != */* ]]; then
    program=$(type -P -- "$1") || usage "no program $1 on PATH"
fi
if [ ! -f "$program" ] || [ ! -r "$program" ]; then
    usage "cannot read the program $program"
fi
program=$(realpath -s -- "$program")
shift

[ "$(dpkg --print-architecture)" = amd64 ] ||
    die "the guest is an amd64 Debian kernel under qemu-system-x86_64; this machine is $(dpkg --print-architecture)"

# shellcheck source=scripts/host-packages.sh
. "$(dirname "$(realpath "$0")")/host-packages.sh"
# shellcheck disable=SC2086
apt_install $PACKAGES

cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/valdor-gpio-vm

# The kernel that Debian 12's linux-image-amd64 names now: the archive
# keeps only current kernels, so an older one could not be downloaded on a
# machine whose cache is empty.
candidate_kernel() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: linux-image-\([0-9][^ ]*-amd64\)$/\1/p' | head -n 1
}

kver=${VALDOR_VM_KVER:-}
if [ -z "$kver" ]; then
    kver=$(candidate_kernel)
fi
if [ -z "$kver" ]; then
    # No package lists (a fresh container): a cached guest will do, and
    # without one the build below fetches them.
    cached=$(find "$cache_root" -mindepth 1 -maxdepth 1 -name "*-r$RECIPE" -printf '%f\n' 2>/dev/null | head -n 1)
    kver=${cached%-r"$RECIPE"}
fi

use_kernel() {
    kver=$1
    cache=$cache_root/$kver-r$RECIPE
    kernel=$cache/vmlinux
    base=$cache/base.cpio
}
use_kernel "$kver"

work=$(mktemp -d "${TMPDIR:-/tmp}/run-in-vm.XXXXXX")
qemu_pid=
# shellcheck disable=SC2317  # run by the EXIT trap below, not called directly
cleanup() {
    if [ -n "$qemu_pid" ]; then
        kill "$qemu_pid" 2>/dev/null || true
        wait "$qemu_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

is_elf() {
    [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ]
}

# Copies the libraries that ldd names for host file $1 into root $2, at
# the same paths.
copy_libraries() {
    local lib
    is_elf "$1" || return 0
    ldd "$1" >/dev/null 2>&1 || return 0
    for lib in $(ldd "$1" | grep -o '/[^ ]*'); do
        [ -e "$2$lib" ] && continue
        mkdir -p "$2$(dirname "$lib")"
        cp -L "$lib" "$2$lib"
    done
}

# Copies host file or directory $1, with the libraries of every program in
# it, into root $2 at the same path.
copy_in() {
    local file
    if [ -d "$1" ]; then
        mkdir -p "$2$1"
        cp -RL "$1/." "$2$1/"
        find "$1" -type f -print0 | while IFS= read -r -d '' file; do copy_libraries "$file" "$2"; done
    else
        mkdir -p "$2$(dirname "$1")"
        cp -L "$1" "$2$1"
        copy_libraries "$1" "$2"
    fi
}

pack() {
    (cd "$1" && find . | LC_ALL=C sort | cpio -o -H newc --quiet)
}

# The cached part of the guest: the kernel as an ELF, and busybox,
# configfs, gpio-sim and the gpiod tools packed as a cpio archive.
build_base() {
    local w=$work/base
    mkdir -p "$w"
    cd "$w"
    apt_install "linux-headers-$kver" make gcc
    apt-get download "linux-image-$kver" >download.log 2>&1 ||
        { cat download.log >&2; die "cannot download linux-image-$kver"; }
    dpkg-deb -x linux-image-"$kver"_*.deb image

    # gpio-sim and the interrupt simulator it needs (Debian's kernel has
    # CONFIG_IRQ_SIM off as well), from the source package of the same
    # version: the image and linux-source-M.m come from one source upload.
    local source version top
    source=linux-source-$(echo "$kver" | cut -d. -f1-2)
    version=$(dpkg-deb -f linux-image-"$kver"_*.deb Version)
    apt-get download "$source=$version" >download.log 2>&1 ||
        { cat download.log >&2; die "cannot download $source=$version"; }
    dpkg-deb --fsys-tarfile "$source"_*.deb | tar -x --wildcards '*.tar.xz'
    top=$source
    tar -xJf "usr/src/$top.tar.xz" "$top/drivers/gpio/gpio-sim.c" \
        "$top/drivers/gpio/gpiolib.h" "$top/kernel/irq/irq_sim.c"
    mkdir module
    cp "$top/drivers/gpio/gpio-sim.c" module/gpio_sim_main.c
    cp "$top/drivers/gpio/gpiolib.h" "$top/kernel/irq/irq_sim.c" module/
    # irq_to_desc is not exported to modules; generic_handle_irq, which
    # looks the descriptor up itself, is.
    sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq(irqnum);/' module/irq_sim.c
    grep -q 'generic_handle_irq(irqnum);' module/irq_sim.c ||
        die "irq_sim.c of $version no longer calls handle_simple_irq(irq_to_desc(irqnum)); the module needs another edit"
    printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio_sim_main.o irq_sim.o\n' >module/Kbuild
    make -C "/usr/src/linux-headers-$kver" M="$w/module" -j"$(nproc)" modules >build.log 2>&1 ||
        { cat build.log >&2; die "the gpio-sim module did not build"; }

    local root=$w/root modules=image/lib/modules/$kver/kernel applet tool
    mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,root,etc,lib/modules,usr/bin}
    cp /bin/busybox "$root/bin/"
    for applet in $(/bin/busybox --list); do
        [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
    done
    cp "$modules/fs/configfs/configfs.ko" module/gpio-sim.ko "$root/lib/modules/"
    for tool in gpiodetect gpiofind gpioget gpioinfo gpiomon gpioset; do
        copy_in "/usr/bin/$tool" "$root"
    done
    pack "$root" >"$base.new"

    # The uncompressed kernel boots through its PVH entry point: no
    # real-mode set-up and no decompression, which under TCG take seconds.
    local offset
    offset=$(LC_ALL=C grep -abo $'\xfd7zXZ' "image/boot/vmlinuz-$kver" | head -n 1 | cut -d: -f1)
    # (From a file: xz stops reading at the end of its stream, which would
    # fail a pipe from tail.)
    if [ -n "$offset" ] &&
        tail -c +$((offset + 1)) "image/boot/vmlinuz-$kver" >payload.xz &&
        xz -dc --single-stream payload.xz >"$kernel.new" 2>/dev/null &&
        is_elf "$kernel.new"; then
        :
    else
        echo "$PROG: no ELF kernel inside vmlinuz-$kver; booting the compressed one" >&2
        cp "image/boot/vmlinuz-$kver" "$kernel.new"
    fi
    mv "$kernel.new" "$kernel"
    mv "$base.new" "$base"
}

if [ ! -s "$base" ] || [ ! -s "$kernel" ]; then
    # Lists that were fetched long ago may name a kernel the archive no
    # longer has: a build starts from fresh ones.
    if [ -z "${VALDOR_VM_KVER:-}" ]; then
        as_root apt-get -q -o DPkg::Lock::Timeout=600 update >&2 || die "apt-get update failed"
        use_kernel "$(candidate_kernel)"
        [ -n "$kver" ] || die "the package lists name no kernel for linux-image-amd64"
    fi
fi
if [ ! -s "$base" ] || [ ! -s "$kernel" ]; then
    mkdir -p "$cache"
    # Runs that share the cache build it once.
    exec 9>"$cache/.lock"
    flock 9
    if [ ! -s "$base" ] || [ ! -s "$kernel" ]; then
        echo "$PROG: building the guest for $kver in $cache (once)" >&2
        (build_base)
        # Guests of kernels the archive has moved past are not booted again.
        find "$cache_root" -mindepth 1 -maxdepth 1 -type d ! -name "$kver-r$RECIPE" -exec rm -rf {} +
    fi
    exec 9>&-
fi

# --- this run: /init, the program, the copies ------------------------------
over=$work/root
mkdir -p "$over/vm" "$over/etc"
copy_in "$program" "$over"
for path in "${copies[@]}"; do
    copy_in "$path" "$over"
done
here=$(pwd)
mkdir -p "$over$here"
printf '%s\n' "$here" >"$over/vm/cwd"

printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n' >"$over/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$over/etc/group"

quote() {
    printf "'%s' " "${1//\'/\'\\\'\'}"
}
{
    printf 'exec '
    is_elf "$program" || printf 'sh '
    quote "$program"
    for arg in "$@"; do quote "$arg"; done
    echo
} >"$over/vm/run"

# The program's output goes through the second serial port, apart from the
# kernel's console on the first, which also carries the exit status. /init
# comes with each run, so that the cached base holds only what comes from
# packages.
cat >"$over/init" <<'INIT'
#!/bin/sh
export PATH=/usr/bin:/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
report() { echo "run-in-vm: $*" >/dev/ttyS0; }
finish() {
    report "EXIT $1"
    poweroff -f
}
insmod /lib/modules/configfs.ko &&
    mount -t configfs configfs /sys/kernel/config &&
    insmod /lib/modules/gpio-sim.ko || {
    report "gpio-sim could not be loaded"
    finish 125
}
ip link set lo up
stty -F /dev/ttyS1 raw -echo -onlcr
cd "$(cat /vm/cwd)"
HOME=/root sh /vm/run </dev/null >/dev/ttyS1 2>&1
status=$?
# Returns once the output has drained.
stty -F /dev/ttyS1 raw -echo -onlcr
finish $status
INIT
chmod +x "$over/init"

pack "$over" >"$work/over.cpio"
# A later member of the archive replaces an earlier one of the same name.
cat "$base" "$work/over.cpio" >"$work/initrd"

# A software-only nested KVM (the kvm_pvm module) needs a guest kernel built
# for it and stalls in the boot of Debian's, so it counts as no KVM. Where
# KVM cannot start after all, QEMU falls back to the next accelerator.
case $accel in
auto)
    if [ -w /dev/kvm ] && [ ! -d /sys/module/kvm_pvm ]; then
        accel_args=(-accel kvm -accel tcg)
    else
        accel_args=(-accel tcg)
    fi
    ;;
kvm) accel_args=(-accel kvm) ;;
tcg) accel_args=(-accel tcg) ;;
esac

log=$work/console.log
timeout "$timeout" qemu-system-x86_64 "${accel_args[@]}" -cpu max -m 512 -smp 1 \
    -nodefaults -no-user-config -display none -no-reboot -nic none \
    -kernel "$kernel" -initrd "$work/initrd" \
    -append "console=ttyS0 quiet panic=-1 oops=panic" \
    -chardev "file,id=console,path=$log" -serial chardev:console \
    -chardev stdio,id=out,signal=off -serial chardev:out \
    </dev/null &
qemu_pid=$!
qemu_status=0
wait "$qemu_pid" || qemu_status=$?
qemu_pid=

[ "$qemu_status" -eq 124 ] && echo "$PROG: the guest was killed after $timeout s" >&2
[ "$console" = yes ] && tr -d '\r' <"$log" >&2
status=$(tr -d '\r' <"$log" | sed -n 's/^run-in-vm: EXIT \([0-9][0-9]*\)$/\1/p' | tail -n 1)
if [ -z "$status" ]; then
    echo "$PROG: the guest reported no exit status (qemu's was $qemu_status); the end of its console:" >&2
    tr -d '\r' <"$log" | tail -n 40 >&2
    exit 125
fi
exit "$status"
