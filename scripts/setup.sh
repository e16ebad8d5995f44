#!/usr/bin/env bash
# Installs the Debian packages quarn needs. Idempotent: when everything is already there it only
# checks and returns.
#
#   scripts/setup.sh --run             what building and running the demo (scripts/run.sh) needs
#   scripts/setup.sh                   that, and everything the tests need (scripts/test.sh)
#   scripts/setup.sh --only PACKAGE..  just these packages, by the same rules
#
# Packages are installed without starting any service, now or at the next boot: several of them
# (apache2, lighttpd, mosquitto) would otherwise run as system services on their standard ports.
# The demo and the tests start their own copies on 127.0.0.1. Only what this script newly
# installed is left disabled; a service the machine had before keeps its state.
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
    # The packages: dpkg-buildpackage with debhelper (debian/), lintian on the result; every build
    # of scripts/test.sh and packaging/build-packages.sh goes through ccache.
    debhelper lintian man-db ccache
    stress-ng
)

case ${1:-} in
--run) packages=("${run_packages[@]}") ;;
--only) packages=("${@:2}") ;;
"") packages=("${run_packages[@]}" "${test_packages[@]}") ;;
*)
    echo "usage: scripts/setup.sh [--run | --only PACKAGE...]" >&2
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

# Every package dpkg knows of (configuration files left behind included): what the machine had.
known_packages() { dpkg-query -W -f='${binary:Package} ${db:Status-Status}\n' | awk '$2 != "not-installed" { print $1 }' | sort -u; }
known_before=$(known_packages)

# DPkg::Lock::Timeout waits for dpkg's lock only: the package lists' lock, held by another apt's
# update, fails at once, so that one is waited for here (up to 10 minutes, as dpkg's).
update_package_lists() {
    local output waited=0
    until output=$("${as_root[@]}" apt-get update -qq -o DPkg::Lock::Timeout=600 2>&1); do
        if ! grep -q 'Could not get lock' <<<"$output" || ((waited >= 600)); then
            printf '%s\n' "$output" >&2
            return 1
        fi
        sleep 5
        waited=$((waited + 5))
    done
    [[ -z $output ]] || printf '%s\n' "$output"
}

export DEBIAN_FRONTEND=noninteractive
update_package_lists
"${as_root[@]}" apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"

# Debian enables a new package's services for the next boot. Those of the packages this run
# installed (dependencies included) are disabled. systemctl enables and disables by the files alone,
# so this works where no systemd runs (a chroot, a container), and the packages' upgrades keep a
# disabled service disabled; update-rc.d does the same for an init script that systemd does not
# stand for (a machine without systemd).
new_packages=$(comm -13 <(printf '%s\n' "$known_before") <(known_packages))
new_files=$(for package in $new_packages; do dpkg-query -L "$package" 2>/dev/null | sed "s|\$| $package|"; done)
if command -v systemctl >/dev/null; then
    while read -r path package; do
        unit=${path##*/}
        if [[ $(systemctl is-enabled "$unit" 2>/dev/null) == enabled ]]; then
            "${as_root[@]}" systemctl disable --quiet "$unit"
            echo "setup: $unit (new with $package) left disabled"
        fi
    done < <(grep -E '^(/usr)?/lib/systemd/system/[^/@]+\.(service|socket|timer) ' <<<"$new_files" || true)
fi
while read -r path package; do
    script=${path##*/}
    if compgen -G "/etc/rc[2345].d/S??$script" >/dev/null; then
        "${as_root[@]}" update-rc.d "$script" disable >/dev/null || { echo "setup: cannot disable init script $script" >&2; continue; }
        echo "setup: init script $script (new with $package) left disabled"
    fi
done < <(grep -E '^/etc/init\.d/[^/]+ ' <<<"$new_files" || true)
