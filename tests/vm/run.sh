#!/usr/bin/env bash
# The VM stage: the packages on Debian 12 under QEMU (TCG), with Debian's own kernel, systemd and
# udev, and the board emulated as a real USB device by the kernel's gadget stack (dummy_hcd and a
# configfs HID gadget served by `k8055sim --gadget`). The checks run at boot (checks.sh, on a
# second disk), print one line each on the serial console and power the machine off.
#
#   tests/vm/run.sh [--build BUILD] [--install-tools]
#
# BUILD (default build) must hold the built packages (cmake --build BUILD --target deb). The kernel
# and the root image (made again only when its package list changes) are kept between runs and
# clones in the test cache (scripts/test-cache.sh vm); the initrd, the payload disk and the console
# log are made in BUILD/vm.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=build
install_tools=0
while (($# > 0)); do
    case $1 in
        --build) build=$2; shift 2 ;;
        --install-tools) install_tools=1; shift ;;
        *) echo "tests/vm/run.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

# mmdebstrap makes the root as root (file owners as in the packages) and the tools come from apt.
((EUID == 0)) || { echo "tests/vm/run.sh: run as root" >&2; exit 1; }

stage_start=$(date +%s)
say() { printf 'vm: %s (%ds)\n' "$*" $(($(date +%s) - stage_start)); }
# Each step is bounded by its lack of progress, not by a share of one total that a slow machine's
# image build would eat: a hung step goes silent, a slow one keeps printing (or its console grows).
watch=$here/../../scripts/progress-watch.sh
silence=${QUARN_VM_SILENCE:-240}

if ((install_tools)); then
    say "installing the host tools"
    # Waiting for another apt's lock prints nothing: the lock's own bound (600 s) covers it.
    "$watch" --name "host tools" --silence 900 -- apt-get -o DPkg::Lock::Timeout=600 install -y -q \
        --no-install-recommends qemu-system-x86 mmdebstrap kmod busybox-static cpio e2fsprogs dpkg-dev >/dev/null
fi

build=$(realpath -e "$build")
work=$build/vm
mkdir -p "$work"
export TMPDIR=$work
cache=$("$here/../../scripts/test-cache.sh" vm)
# Another clone's run may be making the same kernel or image: one at a time until they exist.
exec {cache_lock}>"$cache/lock"
flock "$cache_lock"
debs=$build/debs
# The window's package pulls in Qt; the machine under test is a headless server.
packages=(quarn-common quarnd quarnweb quarn-mqtt)
for package in "${packages[@]}"; do
    compgen -G "$debs/${package}_*.deb" >/dev/null \
        || { echo "vm: no $package package in $debs (cmake --build $build --target deb)" >&2; exit 1; }
done

# Debian's kernel, unpacked, with its full module set (so that whatever binds the board's ids on a
# stock machine binds here too).
kernel_package=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)/\1/p' | head -n1)
[[ -n $kernel_package ]] || { echo "vm: no kernel package behind linux-image-amd64" >&2; exit 1; }
kver=${kernel_package#linux-image-}
kernel=$cache/kernel-$kver
if [[ ! -e $kernel/lib/modules/$kver/modules.dep ]]; then
    say "fetching $kernel_package"
    rm -rf "$cache"/kernel-* "$work"/linux-image-*.deb
    (cd "$work" && "$watch" --name "kernel download" --silence "$silence" -- apt-get download -q "$kernel_package" \
        | grep -v '^W: Download is performed unsandboxed' || true)
    mkdir -p "$kernel"
    dpkg-deb -x "$work/${kernel_package}"_*.deb "$kernel"
    depmod -b "$kernel" "$kver"
    rm -f "$work/${kernel_package}"_*.deb
fi

# The root: Debian 12 with systemd and udev, the packages' dependencies (the packages themselves
# are installed in the running machine, as a user would), Apache for the web check, and a unit
# that runs the checks from the second disk and powers off.
depends=()
for package in "${packages[@]}"; do
    while IFS= read -r item; do
        name=${item%% *}
        name=${name%%|*}
        [[ -n $name && $name != quarn* ]] && depends+=("$name")
    done < <(dpkg-deb -f "$debs/${package}"_*.deb Depends | tr ',' '\n' | sed 's/^ *//; s/ *|.*//')
done
root_packages=(systemd-sysv udev kmod procps util-linux usbutils apache2 curl mosquitto mosquitto-clients
               libusb-1.0-0 "${depends[@]}")
root_list=$(printf '%s\n' "${root_packages[@]}" | sort -u | tr '\n' ' ')
# Documentation and translations are left out: less to unpack, nothing the checks read.
root_options=(--variant=apt --include="${root_list// /,}"
              --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*'
              --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-include=/usr/share/locale/locale.alias'
              --customize-hook="$here/root-setup.sh \"\$1\"")
root_key=$(printf '%s\n' "${root_options[@]}" "$(cat "$here/root-setup.sh" "$here/../../scripts/setup.sh")" | sha256sum | cut -c1-16)
root_image=$cache/root-$root_key.img
if [[ ! -e $root_image ]]; then
    say "making the root image ($root_list)"
    rm -f "$cache"/root-*.img
    rm -rf "$work/root"
    # Verbose: each package fetched and unpacked is a line of progress (kept in a log, shown on failure).
    "$watch" --name mmdebstrap --silence "$silence" -- mmdebstrap --verbose "${root_options[@]}" bookworm "$work/root" \
        >"$work/mmdebstrap.log" || { tail -n 30 "$work/mmdebstrap.log" >&2; exit 1; }
    mkdir -p "$work/root/lib/modules"
    cp -a "$kernel/lib/modules/$kver" "$work/root/lib/modules/"
    size_mb=$(($(du -sm "$work/root" | cut -f1) + 600))
    mkfs.ext4 -q -F -L quarn-root -d "$work/root" "$root_image.part" "${size_mb}M" >/dev/null
    mv "$root_image.part" "$root_image"
    rm -rf "$work/root"
fi

flock -u "$cache_lock"

# The initrd: busybox, and the modules that mount the root (the rest load from the root).
say "making the initrd and the payload disk"
initrd_dir=$work/initrd
rm -rf "$initrd_dir"
mkdir -p "$initrd_dir"/{bin,dev,proc,sys,root,modules}
cp /bin/busybox "$initrd_dir/bin/busybox"
cp "$here/initrd-init" "$initrd_dir/init"
chmod 0755 "$initrd_dir/init"
modprobe -d "$kernel" -S "$kver" --show-depends -a virtio_pci virtio_blk ext4 \
    | awk '$1 == "insmod" && !seen[$2]++ { print $2 }' | while read -r module; do
        cp "$module" "$initrd_dir/modules/"
        basename "$module" >>"$initrd_dir/modules/order"
    done
(cd "$initrd_dir" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# The payload disk: the packages and the checks.
payload=$work/payload
rm -rf "$payload"
mkdir -p "$payload/debs"
for package in "${packages[@]}"; do cp "$debs/${package}"_*.deb "$payload/debs/"; done
cp "${QUARN_VM_CHECKS:-$here/checks.sh}" "$payload/checks.sh"
chmod 0755 "$payload/checks.sh"
rm -f "$work/payload.img"
mkfs.ext4 -q -F -L quarn-payload -d "$payload" "$work/payload.img" 64M >/dev/null

# One boot, stopped when its console stays silent for $silence s (a hang) or after a wide outer
# bound. Single-threaded TCG: multi-threaded TCG froze now and then in soft lockups; a lockup
# panics and ends the boot at once instead of running into the bound.
boot() {
    local log=$1
    : >"$log"
    "$watch" --name boot --silence "$silence" --limit "${QUARN_VM_BOOT_LIMIT:-1500}" --watch "$log" -- qemu-system-x86_64 \
        -accel tcg,thread=single -smp 1 -m 1536 -cpu max \
        -display none -monitor none -nic none -no-reboot \
        -serial "file:$log" \
        -kernel "$kernel/boot/vmlinuz-$kver" -initrd "$work/initrd.gz" \
        -append "console=ttyS0 root=/dev/vda rw loglevel=4 softlockup_panic=1 panic=-1 systemd.show_status=1" \
        -drive "file=$root_image,format=raw,if=virtio,snapshot=on" \
        -drive "file=$work/payload.img,format=raw,if=virtio,readonly=on" \
        || true
}

# A boot that printed no result at all (a lockup, a hang before the checks) is tried once more.
log=$work/console.log
for attempt in 1 2; do
    say "booting (attempt $attempt; stopped after $silence s without console output)"
    rm -f "$log"
    boot_start=$(date +%s)
    boot "$log"
    say "the machine stopped after $(($(date +%s) - boot_start))s"
    grep -q '^VMCHECK' "$log" && break
    echo "vm: no result from this boot; the end of its console:" >&2
    tail -n 40 "$log" >&2 || true
done

grep -E '^(VMCHECK|VMINFO)' "$log" | tr -d '\r' || true
if ! grep -q '^VMCHECKS DONE' "$log" 2>/dev/null; then
    echo "vm: the checks did not finish in time (console: $log); its end:" >&2
    tail -n 20 "$log" >&2 || true
    exit 1
fi
failed=$(grep -c '^VMCHECK FAIL' "$log" || true)
passed=$(grep -c '^VMCHECK PASS' "$log" || true)
say "$passed passed, $failed failed"
((failed == 0 && passed > 0))
