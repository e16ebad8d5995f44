#!/usr/bin/env bash
# Takes pictures of both pages of the operator window ("Operate" and "Configure") under Xvfb, on
# the virtual board, and saves them as docs/screenshots/operate.png and configure.png.
# Usage: scripts/screenshot.sh [BUILD_DIR]   (default: build; needs window_gui_tests built)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=$root/docs/screenshots
mkdir -p "$out"
export QUARN_SCREENSHOT_DIR=$out QT_QPA_PLATFORM=xcb
xvfb-run -a -s "-screen 0 1280x1024x24" \
    "$build/bin/window_gui_tests" --gtest_filter=Screenshots.BothPages
ls -l "$out/operate.png" "$out/configure.png"
