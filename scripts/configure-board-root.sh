#!/bin/sh
# Makes a debootstrapped armhf root the board that scripts/run-board-vm.sh
# boots: its disks by label, a static address on QEMU's user network, a
# group gpio that owns the GPIO character devices (as Raspberry Pi OS has
# it), the simulated pin controller made at boot, and the command channel
# of the host. Run as root by scripts/build-board-guest.sh.
#
#   scripts/configure-board-root.sh ROOT
set -eu
r=$1
[ -x "$r/bin/systemctl" ] || {
    echo "configure-board-root: $r holds no systemd" >&2
    exit 1
}

echo board >"$r/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 board\n::1 localhost ip6-localhost\n' >"$r/etc/hosts"
printf 'LABEL=board-root / ext4 rw,errors=remount-ro 0 1\nLABEL=valdor-job /job ext4 rw,nofail,x-systemd.device-timeout=30s 0 2\n' \
    >"$r/etc/fstab"
mkdir -p "$r/job" "$r/etc/systemd/network"
printf '[Match]\nName=e*\n\n[Network]\nAddress=10.0.2.15/24\nLinkLocalAddressing=no\nIPv6AcceptRA=no\n' \
    >"$r/etc/systemd/network/10-eth.network"
systemctl --root="$r" enable systemd-networkd.service >/dev/null 2>&1
# Timers and waits of a real installation that would only slow the
# emulated boot, or fail it for want of a network.
for u in apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer e2scrub_reap.service fstrim.timer \
    systemd-networkd-wait-online.service; do
    systemctl --root="$r" mask "$u" >/dev/null 2>&1
done
grep -q '^gpio:' "$r/etc/group" || echo 'gpio:x:997:' >>"$r/etc/group"
grep -q '^gpio:' "$r/etc/gshadow" || echo 'gpio:!::' >>"$r/etc/gshadow"
printf 'SUBSYSTEM=="gpio", KERNEL=="gpiochip*", GROUP="gpio", MODE="0660"\n' >"$r/etc/udev/rules.d/60-gpio.rules"
# The guest is reached only through the channel below.
sed -i 's/^root:[^:]*:/root:*:/' "$r/etc/shadow"

cat >"$r/usr/local/sbin/board-gpio-sim" <<'EOF'
#!/bin/sh
# The board's pin controller, simulated: a gpio-sim chip of 58 lines
# labelled pinctrl-bcm2711, as on a Raspberry Pi 4.
set -e
modprobe gpio-sim
mountpoint -q /sys/kernel/config || mount -t configfs configfs /sys/kernel/config
d=/sys/kernel/config/gpio-sim/board
[ -d $d ] || mkdir $d
[ -d $d/bank0 ] || mkdir $d/bank0
echo 58 >$d/bank0/num_lines
echo pinctrl-bcm2711 >$d/bank0/label
echo 1 >$d/live
udevadm settle
EOF
cat >"$r/etc/systemd/system/board-gpio-sim.service" <<'EOF'
[Unit]
Description=Simulated pin controller of the board (gpio-sim)
DefaultDependencies=no
After=systemd-modules-load.service systemd-udevd.service sys-kernel-config.mount
Before=sysinit.target pinbridge.service

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/local/sbin/board-gpio-sim

[Install]
WantedBy=sysinit.target
EOF

cat >"$r/usr/local/sbin/board-ctl" <<'EOF'
#!/bin/sh
# Runs the commands the host sends on the virtio port "ctl", a line each,
# "ID BASE64-OF-COMMAND", and answers "ID STATUS BASE64-OF-OUTPUT".
port=/dev/virtio-ports/ctl
i=0
while [ ! -e $port ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
exec 3<>$port
echo READY >&3
while IFS=' ' read -r id cmd <&3; do
    out=$(sh -c "$(printf '%s' "$cmd" | base64 -d)" 2>&1 </dev/null)
    rc=$?
    printf '%s %s %s\n' "$id" "$rc" "$(printf '%s' "$out" | base64 -w0)" >&3
done
EOF
chmod 755 "$r/usr/local/sbin/board-ctl" "$r/usr/local/sbin/board-gpio-sim"
cat >"$r/etc/systemd/system/board-ctl.service" <<'EOF'
[Unit]
Description=Command channel of the host (virtio port ctl)
After=multi-user.target

[Service]
ExecStart=/usr/local/sbin/board-ctl

[Install]
WantedBy=multi-user.target
EOF
systemctl --root="$r" enable board-gpio-sim.service board-ctl.service >/dev/null 2>&1
