#!/usr/bin/env bash
# progress_watch_test.sh SOURCE: scripts/progress-watch.sh stops a step that went silent, whatever
# it left running, and lets a slow step that keeps talking (or keeps writing its log) run past the
# silence bound; the command's own exit status and output pass through.
set -uo pipefail
watch=$1/scripts/progress-watch.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# NAME EXPECTED_STATUS EXPECTED_OUTPUT WATCH_OPTIONS -- COMMAND: the silence bound is 3 s in every case.
check() {
    local what=$1 expected_status=$2 expected_output=$3
    shift 3
    local status=0 started=$SECONDS
    "$watch" --name "$what" --silence 3 "$@" >"$scratch/out" 2>"$scratch/err" || status=$?
    local took=$((SECONDS - started))
    [[ $status -eq $expected_status ]] || fail "$what: exit status $status, not $expected_status ($(cat "$scratch/err"))"
    [[ $(cat "$scratch/out") == "$expected_output" ]] || fail "$what: output '$(cat "$scratch/out")', not '$expected_output'"
    if ((expected_status == 124)); then
        grep -q "progress-watch: $what: " "$scratch/err" || fail "$what: no line that names the step: $(cat "$scratch/err")"
        # Stopped soon after the bound, not left to run its course (30 s here).
        ((took < 20)) || fail "$what: stopped only after $took s"
    fi
    echo "$what: status $status after $took s"
}

check "silent step" 124 "" -- sleep 30
check "silent after talking" 124 "one" -- sh -c 'echo one; sleep 30'
check "slow but talking" 0 "$(seq 1 6)" -- sh -c 'for i in 1 2 3 4 5 6; do echo $i; sleep 1.5; done'
check "a part of a line is progress" 0 "abcdef" -- sh -c 'for c in a b c d e f; do printf $c; sleep 1.5; done'
check "exit status passes through" 7 "out
err" -- sh -c 'echo out; echo err >&2; exit 7'
: >"$scratch/console.log"
check "a growing log is progress" 0 "" --watch "$scratch/console.log" \
    -- sh -c "for i in 1 2 3 4 5 6; do echo \$i >>'$scratch/console.log'; sleep 1.5; done"
check "a log that stopped growing" 124 "" --watch "$scratch/console.log" \
    -- sh -c "echo x >>'$scratch/console.log'; sleep 30"
check "busy for ever meets the outer limit" 124 "" --limit 4 --watch "$scratch/console.log" \
    -- sh -c "while sleep 0.5; do echo tick >>'$scratch/console.log'; done"

# The whole group goes, not only the command: a child it left behind is stopped too.
"$watch" --silence 2 -- sh -c 'sleep 300 & echo $! >"$0"; wait' "$scratch/child" >/dev/null 2>&1
child=$(cat "$scratch/child" 2>/dev/null)
if [[ -z $child ]]; then
    fail "the child's id was not written"
else
    for _ in {1..50}; do kill -0 "$child" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$child" 2>/dev/null && { fail "the silent step's child $child still runs"; kill "$child"; }
fi

if ((failures > 0)); then exit 1; fi
echo "progress-watch: every case as expected"
