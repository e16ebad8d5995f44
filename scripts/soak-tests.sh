#!/usr/bin/env bash
# Runs the plain build's tests many times in a row while two other programs keep both cores busy
# (stress-ng), to bring out tests whose outcome depends on timing. A test that fails even once
# is a fault to find, not a flake to retry.
#
#   scripts/soak-tests.sh [-n TIMES] [-R REGEX] [-L LABEL] [--no-load]
#
# -n TIMES   how often each test must pass in a row (default 20)
# -R REGEX   only the tests whose names match (ctest -R), e.g. 'StateWatch|PipeService'
# -L LABEL   only the tests with this label (ctest -L)
# --no-load  without stress-ng, to compare
# Uses build/ (configured and built by scripts/test.sh or by hand); builds it first when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

times=20
filters=()
load=1
while (($# > 0)); do
    case $1 in
    -n) times=$2; shift 2 ;;
    -R | -L) filters+=("$1" "$2"); shift 2 ;;
    --no-load) load=0; shift ;;
    *) echo "usage: $0 [-n TIMES] [-R REGEX] [-L LABEL] [--no-load]" >&2; exit 2 ;;
    esac
done

if [[ ! -f build/CTestTestfile.cmake ]]; then
    scripts/setup.sh
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build -j2
fi

stress_pid=
stop_load() { if [[ -n $stress_pid ]]; then kill "$stress_pid" 2>/dev/null || true; wait "$stress_pid" 2>/dev/null || true; fi; }
trap stop_load EXIT
if ((load)); then
    command -v stress-ng >/dev/null || { echo "soak: stress-ng is missing (scripts/setup.sh installs it)" >&2; exit 2; }
    stress-ng --cpu 2 --timeout 0 --quiet &
    stress_pid=$!
fi

echo "soak: every test ${filters[*]:-} must pass $times times in a row$( ((load)) && echo ', under stress-ng --cpu 2')"
(cd build && ctest --output-on-failure --timeout 600 --repeat "until-fail:$times" "${filters[@]}")
