#!/usr/bin/env bash
# Builds everything and runs every test: the normal build (end-to-end tests included), the packages
# in a virtual machine (tests/vm/), the Windows build under wine (scripts/windows-stage.sh), the
# tests but the window's under ThreadSanitizer, all of them under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the fuzz targets for a bounded time.
#   scripts/test.sh --repeat N [ARGS]   instead: the plain build's tests N times in a row under
#                                       load (scripts/soak-tests.sh -n N ARGS)
set -euo pipefail
if [[ ${1:-} == --repeat ]]; then
    exec "$(dirname "$0")/soak-tests.sh" -n "${2:?--repeat needs a count}" "${@:3}"
fi
cd "$(dirname "$0")/.."

scripts/setup.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2
(cd build && ctest -j2 --output-on-failure --timeout 300)

# The packages on Debian 12 under QEMU with Debian's kernel, systemd and udev, the board emulated as
# a real USB device (tests/vm/README.md). A hung machine fails the stage: 10 minutes in all.
cmake --build build -j2 --target deb
timeout --kill-after=30 600 tests/vm/run.sh --build build --install-tools

# The Windows programs cross-built with mingw-w64 and tested under wine (docs/windows.md): the
# tests, a service cycle and the zip. It installs its tools itself and prints its time (about
# 2 minutes with a warm compiler cache, 8 from a cold one); a hung wine fails it after 15 minutes.
timeout --kill-after=30 900 scripts/windows-stage.sh --build build-win

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_SANITIZE=thread \
    -DQUARN_WITH_GUI=OFF -DQUARN_WITH_BENCH=OFF
cmake --build build-tsan -j2
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest -j2 --output-on-failure --timeout 300)

# The whole suite again with AddressSanitizer and UndefinedBehaviorSanitizer, window tests included.
scripts/sanitize.sh

# Every fuzz target for a bounded time; a crash or broken invariant fails the run.
FUZZ_SECONDS=30 scripts/fuzz.sh
