#!/usr/bin/env bash
# Installs what a Debian cross build of quarn's Qt-free programs and their tests needs, and what
# runs the built tests here under emulation:
#
#   scripts/cross-setup.sh ARCH...     Debian architectures, e.g. arm64 armhf
#
# Idempotent: when everything is already there it only checks and returns. The packages are the
# build's dependencies for the host architecture without Qt and the benchmarks (the window is not
# cross-built), the cross compiler, the cross pkg-config, and qemu with its binfmt entries so that
# a foreign program starts like a native one.
set -euo pipefail

if (($# == 0)); then
    echo "usage: scripts/cross-setup.sh ARCH..." >&2
    exit 2
fi

build_arch=$(dpkg --print-architecture)
packages=(cmake make ccache qemu-user-static binfmt-support nlohmann-json3-dev)
for arch in "$@"; do
    if ! [[ $arch =~ ^[a-z0-9]+$ ]]; then
        echo "cross-setup: not an architecture: $arch" >&2
        exit 2
    fi
    if [[ $arch == "$build_arch" ]]; then
        echo "cross-setup: $arch is this machine's own architecture" >&2
        exit 2
    fi
    packages+=("crossbuild-essential-$arch")
    # libstdc++6: the C++ runtime the test programs load under qemu (the cross compiler's own
    # copy lies outside the architecture's library path).
    for package in pkgconf libusb-1.0-0-dev libmosquitto-dev libgtest-dev libgmock-dev libstdc++6; do
        packages+=("$package:$arch")
    done
done

as_root=()
if [[ $(id -u) -ne 0 ]]; then as_root=(sudo); fi

foreign=$(dpkg --print-foreign-architectures)
added=false
for arch in "$@"; do
    if ! grep -qx "$arch" <<<"$foreign"; then
        echo "cross-setup: adding the architecture $arch"
        "${as_root[@]}" dpkg --add-architecture "$arch"
        added=true
    fi
done

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if ((${#missing[@]} > 0)) || $added; then
    export DEBIAN_FRONTEND=noninteractive
    "${as_root[@]}" apt-get update -qq -o DPkg::Lock::Timeout=600
fi
if ((${#missing[@]} > 0)); then
    echo "cross-setup: installing ${missing[*]}"
    "${as_root[@]}" apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
fi

# binfmt-support registers qemu's entries when it is installed; a machine where it was installed
# without a running binfmt_misc (a container that mounted it later) gets them now.
for arch in "$@"; do
    case $arch in
    arm64) entry=qemu-aarch64 ;;
    armhf | armel) entry=qemu-arm ;;
    *) entry=qemu-$arch ;;
    esac
    if [[ ! -e /proc/sys/fs/binfmt_misc/$entry ]]; then
        if [[ ! -e /proc/sys/fs/binfmt_misc/register ]]; then
            "${as_root[@]}" mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || true
        fi
        "${as_root[@]}" update-binfmts --enable "$entry" >/dev/null 2>&1 || true
    fi
    if [[ ! -e /proc/sys/fs/binfmt_misc/$entry ]]; then
        echo "cross-setup: no binfmt entry $entry: the $arch tests cannot run on this machine" >&2
        exit 1
    fi
done
