#!/usr/bin/env bash
# Builds everything and runs every test: the normal build (end-to-end tests included), the packages
# in a virtual machine (tests/vm/), the Windows build under wine (scripts/windows-stage.sh), the
# arm64 and armhf packages under qemu-user and the signed apt repository (tests/apt/), the
# tests but the window's under ThreadSanitizer, all of them under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the fuzz targets for a bounded time. Ends with a summary: each
# stage, passed or failed, and its time (also when a stage failed and ended the run).
#   scripts/test.sh --repeat N [ARGS]   instead: the plain build's tests N times in a row under
#                                       load (scripts/soak-tests.sh -n N ARGS)
set -euo pipefail
if [[ ${1:-} == --repeat ]]; then
    exec "$(dirname "$0")/soak-tests.sh" -n "${2:?--repeat needs a count}" "${@:3}"
fi
cd "$(dirname "$0")/.."

summary=()
current=
current_start=
run_start=$SECONDS
print_summary() {
    local status=$?
    if [[ -n $current ]]; then summary+=("$(printf '%-12s FAILED  %5d s' "$current" $((SECONDS - current_start)))"); fi
    echo "==== scripts/test.sh: $( ((status == 0)) && echo passed || echo "failed ($status)") in $((SECONDS - run_start)) s"
    printf '  %s\n' "${summary[@]}"
}
trap print_summary EXIT

# stage NAME COMMAND...: runs one stage and notes its outcome and time; a failure ends the run.
stage() {
    current=$1
    current_start=$SECONDS
    "${@:2}"
    summary+=("$(printf '%-12s passed  %5d s' "$current" $((SECONDS - current_start)))")
    current=
}
# watched SILENCE LIMIT [--watch FILE] COMMAND...: a stage that may be slow on a busy machine is
# stopped when it prints nothing (nor writes FILE) for SILENCE seconds (a hang), or after LIMIT in all.
watched() {
    local silence=$1 limit=$2 files=()
    shift 2
    if [[ $1 == --watch ]]; then files=(--watch "$2"); shift 2; fi
    scripts/progress-watch.sh --name "$1" --silence "$silence" --limit "$limit" "${files[@]}" -- "$@"
}

plain_build() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build -j2
}
plain_tests() { (cd build && ctest -j2 --output-on-failure --timeout 300); }
tsan() {
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_SANITIZE=thread \
        -DQUARN_WITH_GUI=OFF -DQUARN_WITH_BENCH=OFF
    cmake --build build-tsan -j2
    (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        ctest -j2 --output-on-failure --timeout 300)
}

stage setup scripts/setup.sh

# Every build of the run goes through ccache: its cache outlives the clone, and paths inside the
# clone are hashed relative to it, so a later run or another clone of the same sources compiles
# only what changed.
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
stage build plain_build
stage tests plain_tests

# The packages on Debian 12 under QEMU with Debian's kernel, systemd and udev, the board emulated as
# a real USB device (tests/vm/README.md). Each step inside is bounded by its lack of progress; the
# stage as a whole by 15 minutes without output or a growing console, or 40 in all.
# The packages built from the tree with dpkg-buildpackage (debian/), then checked as installed:
# lintian, contents, maintainer scripts, units, and the installed programs run (e2e/check_package.sh).
packages() {
    cmake --build build -j2 --target deb
    bash e2e/check_package.sh --debs build/debs
}
stage packages packages
stage vm watched 900 2400 --watch build/vm/console.log tests/vm/run.sh --build build --install-tools

# The Windows programs cross-built with mingw-w64 and tested under wine (docs/windows.md): the
# tests, a service cycle and the zip. It installs its tools itself and prints its time (about
# 2 minutes with a warm compiler cache, 8 from a cold one); a hung wine (10 silent minutes) or
# 40 minutes in all fail it.
stage windows watched 600 2400 scripts/windows-stage.sh --build build-win

# The packages for the ARM computers beside the relays: cross-built with Debian's toolchains
# (scripts/cross-setup.sh installs them) without the window, the package build running the
# portable tests under qemu-user. Then the three architectures' packages in one signed apt
# repository, and the arm64 packages installed from it with apt in an arm64 Debian root under
# qemu-user, where the board server, the web client and the MQTT bridge run end to end
# (tests/apt/README.md).
arm_packages() {
    scripts/cross-setup.sh "$1"
    packaging/build-packages.sh --arch "$1" --profiles pkg.quarn.nogui --out "build/debs-$1"
}
apt_repository() {
    rm -rf build/apt-repo
    packaging/apt-repo.sh --out build/apt-repo build/debs/*.deb build/debs-arm64/*_arm64.deb \
        build/debs-armhf/*_armhf.deb
    tests/apt/run.sh --arch arm64 --repo build/apt-repo --install-tools
}
stage arm64 arm_packages arm64
stage armhf arm_packages armhf
stage apt apt_repository

stage tsan tsan

# The whole suite again with AddressSanitizer and UndefinedBehaviorSanitizer, window tests included.
stage asan scripts/sanitize.sh

# Every fuzz target for a bounded time; a crash or broken invariant fails the run.
stage fuzz env FUZZ_SECONDS=30 scripts/fuzz.sh
