#!/usr/bin/env bash
# Installs the Debian packages quarn needs. Idempotent: when everything is already there it only
# checks and returns.
#
#   scripts/setup.sh --run   what building and running the demo (scripts/run.sh) needs
#   scripts/setup.sh         that, and everything the tests need (scripts/test.sh)
#
# Packages are installed without starting any service: several of them (apache2, lighttpd,
# mosquitto) would otherwise start as system services on their standard ports. The demo and the
# tests start their own copies on 127.0.0.1.
set -euo pipefail

run_packages=(
    g++ cmake make pkg-config git
    # The build's configuration looks for all of these, tests and benchmarks included.
    libgtest-dev libgmock-dev libbenchmark-dev libmosquitto-dev nlohmann-json3-dev
    qt6-base-dev libusb-1.0-0-dev
    # The demo: the window under Xvfb without a display, lighttpd as the current user.
    xvfb lighttpd curl
)
test_packages=(
    qt6-base-dev-tools
    xauth imagemagick x11-utils openbox trayer xdotool
    clang libclang-rt-14-dev
    apache2 chromium chromium-driver python3-selenium fonts-dejavu-core dpkg-dev
    # The web tests' https: lighttpd's TLS module and the test's own certificate.
    lighttpd-mod-openssl openssl
    desktop-file-utils systemd
    mosquitto mosquitto-clients
    lintian man-db
    stress-ng
)

case ${1:-} in
--run) packages=("${run_packages[@]}") ;;
"") packages=("${run_packages[@]}" "${test_packages[@]}") ;;
*)
    echo "usage: scripts/setup.sh [--run]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
((${#missing[@]} > 0)) || exit 0

echo "setup: installing ${missing[*]}"
as_root=()
if [[ $(id -u) -ne 0 ]]; then as_root=(sudo); fi

# Debian's maintainer scripts ask /usr/sbin/policy-rc.d whether they may start a service; 101
# means no. One that is already there is the machine's own and stays as it is.
policy=/usr/sbin/policy-rc.d
own_policy=false
if ! "${as_root[@]}" test -e "$policy" && ! "${as_root[@]}" test -L "$policy"; then
    "${as_root[@]}" sh -c "umask 022 && printf '#!/bin/sh\n# Written by quarn setup.sh for the time of its install.\nexit 101\n' >$policy.quarn && chmod 0755 $policy.quarn && mv -T $policy.quarn $policy"
    own_policy=true
fi
remove_policy() {
    if $own_policy && "${as_root[@]}" grep -q "quarn setup.sh" "$policy" 2>/dev/null; then
        "${as_root[@]}" rm -f "$policy"
    fi
}
trap remove_policy EXIT

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq -o DPkg::Lock::Timeout=600
"${as_root[@]}" apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
