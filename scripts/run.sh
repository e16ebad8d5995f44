#!/usr/bin/env bash
# Builds quarn and runs it on the virtual board. Without a display it runs under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2 --target quarn k8055sim quarnweb

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
    exec build/bin/quarn --simulate "$@"
else
    exec xvfb-run -a build/bin/quarn --simulate "$@"
fi
