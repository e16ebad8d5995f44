#!/usr/bin/env bash
# Builds the whole test suite, the window tests included, with AddressSanitizer (leaks too) and
# UndefinedBehaviorSanitizer in build-asan and runs it. Any AddressSanitizer report fails the run,
# also one from a program that a test starts and whose exit code it does not look at (quarn,
# k8055sim); an UndefinedBehaviorSanitizer finding ends its process at once.
#
#   scripts/sanitize.sh [extra cmake arguments, e.g. -DQUARN_WITH_GUI=OFF]
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-asan
reports="$PWD/$build/sanitizer-reports"

scripts/setup.sh

# Set before the build too: test discovery runs every test program once. AddressSanitizer writes
# its reports to files (one per process), so none is lost in a child's standard error; gcc's
# UndefinedBehaviorSanitizer ignores log_path beside it, so a finding ends the process with an exit
# code that no program here uses, which fails every test that looks at the code.
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:exitcode=66:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=66"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_SANITIZE=address,undefined \
    -DQUARN_WITH_BENCH=OFF "$@"
cmake --build "$build" -j2

# Every program must carry the sanitizers: one linked without them would pass unchecked.
unchecked=()
for program in "$build"/bin/*; do
    [[ -f $program && -x $program ]] || continue
    libraries=$(ldd "$program")
    if ! grep -q libasan <<<"$libraries" || ! grep -q libubsan <<<"$libraries"; then
        unchecked+=("$program")
    fi
done
if ((${#unchecked[@]} > 0)); then
    echo "sanitize: built without the sanitizers: ${unchecked[*]}"
    exit 1
fi

status=0
(cd "$build" && ctest -j2 --output-on-failure --timeout 300) || status=$?

if compgen -G "$reports/*" >/dev/null; then
    for report in "$reports"/*; do
        echo "==== $report"
        cat "$report"
    done
    echo "sanitize: the sanitizers reported the findings above"
    exit 1
fi
exit "$status"
