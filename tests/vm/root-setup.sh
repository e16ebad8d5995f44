#!/bin/sh
# mmdebstrap's customize hook for the VM's root (the root folder is $1): the root file system, no
# logins, and the unit that runs the checks from the payload disk at boot and powers off.
set -eu
root=$1

echo quarn-vm >"$root/etc/hostname"
# As the Debian installer writes it: "localhost" (the MQTT bridge's default broker) resolves.
printf '127.0.0.1\tlocalhost\n127.0.1.1\tquarn-vm\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
printf '/dev/vda / ext4 rw,errors=remount-ro 0 1\n' >"$root/etc/fstab"
# A console login would share the serial line with the results.
chroot "$root" systemctl mask serial-getty@ttyS0.service getty@tty1.service getty-static.service console-getty.service \
    systemd-timesyncd.service apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer \
    e2scrub_reap.service fstrim.timer man-db.timer >/dev/null 2>&1 || true
# scripts/setup.sh as the demo's user runs it, in this chroot where no systemd runs: lighttpd,
# which it newly installs, must be left disabled; Apache, which the machine had (enabled, as Debian
# installs it), must keep its state. The checks report both and that nothing listens after the boot.
mkdir -p "$root/var/lib/quarn-vm"
cp "$(dirname "$0")/../../scripts/setup.sh" "$root/var/lib/quarn-vm/setup.sh"
chroot "$root" bash /var/lib/quarn-vm/setup.sh --only lighttpd apache2 >"$root/var/lib/quarn-vm/setup.log" 2>&1 \
    || echo "setup.sh failed" >>"$root/var/lib/quarn-vm/setup.log"
for unit in lighttpd apache2; do
    echo "$unit $(chroot "$root" systemctl is-enabled "$unit.service" 2>/dev/null)"
done >"$root/var/lib/quarn-vm/setup-states"
# Apache's snippet is enabled by the checks, the way an administrator would.
chroot "$root" systemctl disable apache2.service mosquitto.service >/dev/null 2>&1 || true

mkdir -p "$root/mnt/payload"
cat >"$root/etc/systemd/system/quarn-vm-checks.service" <<'UNIT'
[Unit]
Description=quarn checks on this machine
After=local-fs.target systemd-udev-trigger.service systemd-udevd.service systemd-sysusers.service systemd-tmpfiles-setup.service
Wants=systemd-udevd.service

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'mount -o ro /dev/vdb /mnt/payload && /mnt/payload/checks.sh'
# The root is a throw-away copy: power off at once, nothing needs to be written back.
ExecStopPost=/bin/sh -c 'sync; systemctl poweroff --force --force || echo o >/proc/sysrq-trigger'
StandardOutput=tty
StandardError=tty
TTYPath=/dev/ttyS0
TimeoutStartSec=600

[Install]
WantedBy=multi-user.target
UNIT
chroot "$root" systemctl enable quarn-vm-checks.service >/dev/null 2>&1
