#!/usr/bin/env bash
# Builds quarn and runs it on the virtual board. Without a display it runs under Xvfb.
# The server keeps its settings (quarn.ini) and its request socket in build/state, never in the tree.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2 --target quarn k8055sim quarnweb

state="$PWD/build/state"
mkdir -p -m 0700 "$state"
export QUARN_PIPE="${QUARN_PIPE:-$state/pipeTank}"
echo "run: settings in $state/quarn.ini, request socket $QUARN_PIPE"
echo "run: try it with  QUARN_PIPE=$QUARN_PIPE build/bin/quarnweb 3"

cd "$state"
if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
    exec ../bin/quarn --simulate "$@"
else
    exec xvfb-run -a ../bin/quarn --simulate "$@"
fi
