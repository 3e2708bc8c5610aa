#!/bin/bash
# Boots the board as a whole, emulated, and runs a host program against it:
# Debian 12 armhf with systemd as PID 1 under QEMU's emulator (TCG), a
# gpio-sim chip labelled pinctrl-bcm2711 standing in for the pin controller,
# on either kernel of scripts/build-board-guest.sh:
#
#   armmp  the 32-bit kernel: qemu-system-arm -M virt, Cortex-A15
#   arm64  the 64-bit kernel with the same 32-bit user space, through the
#          kernel's compat layer: qemu-system-aarch64 -M virt, Cortex-A72
#
#   scripts/run-board-vm.sh [OPTIONS] [--] PROGRAM [ARGS...]
#
#   --kernel armmp|arm64  the kernel (default armmp)
#   --copy PATH           a host file to bring along, as /job/NAME in the
#                         guest (repeatable)
#   --out DIR             where the guest's console and journal go
#                         (console.log, journal.txt; default: a new
#                         directory under ${TMPDIR:-/tmp})
#   --timeout SECONDS     for the whole guest run (default 1800)
#   --keep                leave the guest running once PROGRAM has ended
#
# PROGRAM runs on the host once the guest is up, with the guest's command
# channel on descriptors 7 (a line "ID BASE64(COMMAND)" runs COMMAND in the
# guest's shell as root) and 8 (the answer "ID STATUS BASE64(OUTPUT)"), and
# in its environment BOARD_MODBUS_PORT and BOARD_TLS_PORT, the host ports
# (on 127.0.0.1) forwarded to the guest's 502 and 802, BOARD_KERNEL, and
# BOARD_OUT, the directory of --out. tests/board/lib.sh wraps all of it.
#
# Exit status: PROGRAM's; 125 when the guest could not be built or booted;
# 77 when this machine cannot run it (the reason is the last line on
# standard error, and the content of the file VALDOR_STAGE_SKIP names, if
# set); 64 for bad usage.
#
# The guest is built on first use (about 3 minutes, root needed) and kept in
# ${XDG_CACHE_HOME:-$HOME/.cache}/valdor-board-vm/ABI-HASH: ABI the kernel
# ABI that Debian's linux-image-armmp names, HASH that of the scripts that
# build it, so that it is built again when either changes. VALDOR_BOARD_ABI
# pins the ABI (e.g. 6.1.0-61). A run boots the cached root read-only
# (snapshot=on) and needs no root.
set -euo pipefail

PROG=run-board-vm
# The same as the board's packages of install-deps.sh --test.
PACKAGES="qemu-system-arm qemu-user qemu-user-binfmt debootstrap e2fsprogs kmod cpio
crossbuild-essential-armhf gcc-12-aarch64-linux-gnu make mbpoll openssl"

die() {
    echo "$PROG: $*" >&2
    exit 125
}
# What this machine lacks to run the guest; VALDOR_STAGE_SKIP names the
# file of the test command's stage where the reason goes.
cannot() {
    echo "$PROG: cannot run here: $*" >&2
    [ -z "${VALDOR_STAGE_SKIP:-}" ] || echo "$*" >"$VALDOR_STAGE_SKIP"
    exit 77
}
usage() {
    [ $# -eq 0 ] || echo "$PROG: $*" >&2
    echo "usage: run-board-vm.sh [--kernel armmp|arm64] [--copy PATH]... [--out DIR] [--timeout SECONDS] [--keep] [--] PROGRAM [ARGS...]" >&2
    exit 64
}

flavour=armmp
copies=()
out=
timeout=1800
keep=no
while [ $# -gt 0 ]; do
    case $1 in
    --kernel)
        [ $# -ge 2 ] || usage
        case $2 in armmp | arm64) flavour=$2 ;; *) usage "no kernel $2" ;; esac
        shift 2
        ;;
    --copy)
        [ $# -ge 2 ] && [ -f "$2" ] || usage "no file to copy at ${2:-}"
        copies+=("$(realpath -- "$2")")
        shift 2
        ;;
    --out)
        [ $# -ge 2 ] || usage
        out=$2
        shift 2
        ;;
    --timeout)
        [ $# -ge 2 ] && [[ $2 =~ ^[1-9][0-9]*$ ]] || usage
        timeout=$2
        shift 2
        ;;
    --keep)
        keep=yes
        shift
        ;;
    --)
        shift
        break
        ;;
    -*) usage "unknown option $1" ;;
    *) break ;;
    esac
done
[ $# -ge 1 ] || usage
program=$1
[ -f "$program" ] && [ -x "$program" ] || usage "no program $program"
program=$(realpath -- "$program")
shift

[ "$(dpkg --print-architecture)" = amd64 ] || cannot "the guest is built on an amd64 Debian 12 host; this one is $(dpkg --print-architecture)"

here=$(dirname "$(realpath "$0")")
# shellcheck source=scripts/host-packages.sh
. "$here/host-packages.sh"
# shellcheck disable=SC2086
[ -z "$(missing_packages $PACKAGES)" ] || have_root ||
    cannot "$(missing_packages $PACKAGES | tr '\n' ' ')missing, and no root to install them"
# shellcheck disable=SC2086
apt_install $PACKAGES

stamp() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(stamp)" 'BEGIN { printf "%.1f", b - a }'; }
t_start=$(stamp)

# --- the cached guest ---------------------------------------------------------
cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/valdor-board-vm
recipe=$(cat "$here/build-board-guest.sh" "$here/configure-board-root.sh" "$here/debian-mirror.sh" |
    sha256sum | cut -c1-12)
# The ABI that Debian 12's linux-image-armmp names now: the archive keeps
# only current kernels, so an older one could not be downloaded.
candidate_abi() {
    apt-cache depends linux-image-armmp:armhf 2>/dev/null |
        sed -n 's/^ *Depends: linux-image-\([0-9][^ :]*\)-armmp\(:armhf\)\{0,1\}$/\1/p' | head -n 1
}
abi=${VALDOR_BOARD_ABI:-$(candidate_abi)}
if [ -z "$abi" ]; then
    # No armhf package lists (a fresh container): a cached guest will do.
    cached=$(find "$cache_root" -mindepth 1 -maxdepth 1 -type d -name "*-$recipe" -printf '%f\n' 2>/dev/null | head -n 1)
    abi=${cached%-"$recipe"}
fi
guest_built() {
    [ -s "$cache/root.img" ] && [ -s "$cache/$flavour/vmlinuz" ] && [ -s "$cache/$flavour/initrd" ]
}
cache=$cache_root/$abi-$recipe
if [ -z "$abi" ] || ! guest_built; then
    have_root || cannot "the guest is not built yet, and building it needs root (debootstrap, chroot)"
    [ -e /proc/sys/fs/binfmt_misc ] || grep -qw binfmt_misc /proc/filesystems ||
        cannot "the kernel has no binfmt_misc, which debootstrap's second stage needs to run ARM programs"
    # Lists fetched long ago may name a kernel the archive no longer has:
    # a build starts from fresh ones.
    if [ -z "${VALDOR_BOARD_ABI:-}" ]; then
        as_root apt-get -q -o DPkg::Lock::Timeout=600 update >&2 || die "apt-get update failed"
        abi=$(candidate_abi)
        [ -n "$abi" ] || die "the package lists name no linux-image-armmp:armhf"
        cache=$cache_root/$abi-$recipe
    fi
fi
if ! guest_built; then
    mkdir -p "$cache_root"
    # Runs that share the cache build it once.
    exec 9>"$cache_root/.lock"
    flock 9
    if ! guest_built; then
        echo "$PROG: building the guest of $abi in $cache (once)" >&2
        t=$(stamp)
        rm -rf "$cache.new"
        as_root "$here/build-board-guest.sh" "$abi" "$cache.new" || die "the guest did not build"
        as_root chown -R "$(id -u):$(id -g)" "$cache.new"
        rm -rf "$cache"
        mv "$cache.new" "$cache"
        echo "$PROG: guest built in $(since "$t") s" >&2
        # Guests of older kernels or recipes are not booted again.
        find "$cache_root" -mindepth 1 -maxdepth 1 -type d ! -name "$abi-$recipe" -exec rm -rf {} +
    fi
    exec 9>&-
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/run-board-vm.XXXXXX")
[ -n "$out" ] || out=$(mktemp -d "${TMPDIR:-/tmp}/run-board-vm-out.XXXXXX")
mkdir -p "$out"
out=$(realpath -- "$out")
qemu_pid=
# shellcheck disable=SC2317  # run by the EXIT trap below
cleanup() {
    if [ -n "$qemu_pid" ] && [ "$keep" = no ]; then
        kill "$qemu_pid" 2>/dev/null || true
        wait "$qemu_pid" 2>/dev/null || true
    fi
    [ "$keep" = yes ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- the job disk ---------------------------------------------------------------
mkdir -p "$work/job"
for path in "${copies[@]}"; do
    cp -- "$path" "$work/job/"
done
mkfs.ext4 -q -L valdor-job -d "$work/job" "$work/job.img" 256M >/dev/null

# --- boot ---------------------------------------------------------------------
# The forwarded ports are taken below the kernel's range of ephemeral ports,
# where no outgoing connection of the machine sits; another job may still
# bind one between the choice and QEMU's own bind, so a boot that fails on
# its port forward is tried again with others.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
first_ephemeral=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
[ "$first_ephemeral" -gt 21000 ] 2>/dev/null || first_ephemeral=61000
free_port() {
    local p
    for _ in $(seq 50); do
        p=$(shuf -i "20000-$((first_ephemeral - 1))" -n 1)
        port_free "$p" && [ "$p" != "${1:-}" ] && {
            echo "$p"
            return 0
        }
    done
    return 1
}
case $flavour in
armmp) machine=(qemu-system-arm -M virt -cpu cortex-a15) ;;
arm64) machine=(qemu-system-aarch64 -M virt -cpu cortex-a72) ;;
esac
mkfifo "$work/ctl.in" "$work/ctl.out"

# boot: starts QEMU and waits for the guest's READY on its channel; false
# when QEMU ended first or 600 s passed. The FIFOs are opened read-write,
# which never blocks, whether or not QEMU got as far as opening them.
boot() {
    modbus_port=$(free_port) && tls_port=$(free_port "$modbus_port") || die "no free port"
    # The guest reaches nothing outside (restrict=on); the host reaches its
    # Modbus ports only. audit=1 makes a seccomp kill leave a record naming
    # the call.
    timeout "$timeout" "${machine[@]}" -m 1024 -smp 2 \
        -nodefaults -no-user-config -display none -no-reboot \
        -kernel "$cache/$flavour/vmlinuz" -initrd "$cache/$flavour/initrd" \
        -append "console=ttyAMA0 panic=-1 audit=1" \
        -drive "file=$cache/root.img,format=raw,if=none,id=root,snapshot=on" -device virtio-blk-device,drive=root \
        -drive "file=$work/job.img,format=raw,if=none,id=job" -device virtio-blk-device,drive=job \
        -netdev "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:$modbus_port-:502,hostfwd=tcp:127.0.0.1:$tls_port-:802" \
        -device virtio-net-device,netdev=n0 \
        -device virtio-serial-device -chardev "pipe,id=ctl,path=$work/ctl" -device virtserialport,chardev=ctl,name=ctl \
        -chardev "file,id=con,path=$out/console.log" -serial chardev:con \
        </dev/null >"$out/qemu.log" 2>&1 &
    qemu_pid=$!
    exec 7<>"$work/ctl.in" 8<>"$work/ctl.out"
    local line waited=0
    while [ $waited -lt 600 ]; do
        if IFS= read -t 5 -r line <&8; then
            [ "$line" = READY ] && return 0
        else
            kill -0 "$qemu_pid" 2>/dev/null || break
            waited=$((waited + 5))
        fi
    done
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=
    exec 7>&- 8<&-
    return 1
}

t_boot=$(stamp)
for attempt in 1 2 3 4 5; do
    boot && break
    if [ "$attempt" -lt 5 ] && grep -q "Could not set up host forwarding rule" "$out/qemu.log"; then
        echo "$PROG: $(cat "$out/qemu.log"); booting again with other ports" >&2
        continue
    fi
    [ ! -s "$out/console.log" ] || tr -d '\r' <"$out/console.log" | tail -40 >&2
    cat "$out/qemu.log" >&2
    die "the guest did not come up (the end of its console and QEMU's output are above)"
done
# From here on, the channel's ends are the host's alone, so that a guest
# that dies ends a read (end of file) and a write (EPIPE) at once.
exec 9<"$work/ctl.out"
exec 8<&9 9<&-
exec 9>"$work/ctl.in"
exec 7>&9 9>&-
echo "$PROG: $flavour guest up in $(since "$t_boot") s" >&2

status=0
BOARD_MODBUS_PORT=$modbus_port BOARD_TLS_PORT=$tls_port BOARD_KERNEL=$flavour BOARD_OUT=$out \
    "$program" "$@" || status=$?

# The journal, for a failure's reading, over the same channel; a guest
# that has died makes the writes fail rather than end this script.
trap '' PIPE
printf '0 %s\n' "$(printf 'journalctl -b --no-pager -o short-monotonic | tail -n 5000' | base64 -w0)" 2>/dev/null >&7 || true
while IFS=' ' read -t 60 -r rid _ o <&8; do
    [ "$rid" = 0 ] && {
        printf '%s' "$o" | base64 -d >"$out/journal.txt"
        break
    }
done || true
if [ "$keep" = yes ]; then
    echo "$PROG: the guest runs on (qemu PID $qemu_pid); Modbus on 127.0.0.1:$modbus_port, TLS on :$tls_port; its channel: $work/ctl.in, $work/ctl.out" >&2
else
    printf '0 %s\n' "$(printf 'systemctl poweroff' | base64 -w0)" 2>/dev/null >&7 || true
    for _ in $(seq 60); do
        kill -0 "$qemu_pid" 2>/dev/null || break
        sleep 1
    done
fi
echo "$PROG: $flavour: $(since "$t_start") s in all; console and journal in $out" >&2
exit "$status"
