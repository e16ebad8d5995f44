#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang (AddressSanitizer and UndefinedBehaviorSanitizer)
# in build-fuzz and runs each for a bounded time (as many at once as there are cores) on a copy of
# its seed corpus, so that new corpus entries stay in the build folder. Any crash, sanitizer report
# or broken invariant fails the run.
#
#   scripts/fuzz.sh [SECONDS]     seconds per target: the argument, else $FUZZ_SECONDS, else 60
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${FUZZ_SECONDS:-60}}
# libFuzzer reads anything that is not a number as 0, which means no time limit at all.
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
    echo "fuzz: seconds per target must be a positive whole number, not '$seconds'" >&2
    exit 2
fi
build=build-fuzz
targets=(pipe_protocol settings_reader web_query input_report request_guard)

scripts/setup.sh

cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j2

# The targets make their temporary folders here, so even a crashed run leaves nothing in /tmp.
export TMPDIR="$PWD/$build/tmp"
mkdir -p "$TMPDIR"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# One target's run; a crash, a sanitizer report, a broken invariant or a hang (one input taking
# 10 s) ends it with a non-zero code.
fuzz_one() {
    local target=$1
    local corpus="$build/corpus/$target" artifacts="$build/artifacts/$target"
    mkdir -p "$corpus" "$artifacts"
    cp fuzz/corpus/"$target"/* "$corpus"/
    "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$build/$target.log" 2>&1
}

# As many targets at once as there are cores.
parallel=$(nproc)
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, ${parallel} at a time"
declare -A running=()
failed=()
collect_one() {
    local pid status=0
    wait -n -p pid "${!running[@]}" || status=$?
    local target=${running[$pid]}
    unset "running[$pid]"
    if ((status != 0)); then
        tail -n 60 "$build/$target.log"
        echo "fuzz: $target FAILED; the input is in $build/artifacts/$target, the log in $build/$target.log"
        failed+=("$target")
    else
        echo "fuzz: $target: $(grep -E '^stat::number_of_executed_units' "$build/$target.log" \
            | awk '{print $2}') inputs, no finding"
    fi
}
for target in "${targets[@]}"; do
    while ((${#running[@]} >= parallel)); do collect_one; done
    fuzz_one "$target" &
    running[$!]=$target
done
while ((${#running[@]} > 0)); do collect_one; done

if ((${#failed[@]} > 0)); then
    echo "fuzz: failed: ${failed[*]}"
    exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${seconds} s each without a finding"
