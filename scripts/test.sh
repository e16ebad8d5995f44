#!/usr/bin/env bash
# Builds everything and runs every test: the normal build first, then the tests
# again (everything but the window) under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2
(cd build && ctest -j2 --output-on-failure --timeout 300)

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_SANITIZE=thread \
    -DQUARN_WITH_GUI=OFF -DQUARN_WITH_BENCH=OFF
cmake --build build-tsan -j2
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest -j2 --output-on-failure --timeout 300)
