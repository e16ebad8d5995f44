#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing quarn need. Idempotent: when
# everything is already there it only checks and returns.
set -euo pipefail

packages=(
    g++ cmake make pkg-config git
    libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev qt6-base-dev-tools libusb-1.0-0-dev
    xvfb xauth imagemagick x11-utils openbox trayer xdotool
    clang libclang-rt-14-dev
    apache2 lighttpd chromium chromium-driver python3-selenium fonts-dejavu-core curl dpkg-dev
    desktop-file-utils systemd
    libmosquitto-dev mosquitto mosquitto-clients nlohmann-json3-dev
    lintian man-db
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if ((${#missing[@]} > 0)); then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=()
    if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq -o DPkg::Lock::Timeout=600
    "${sudo_cmd[@]}" apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
fi
