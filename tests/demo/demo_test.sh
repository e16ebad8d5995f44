#!/usr/bin/env bash
# demo_test.sh SOURCE: scripts/run.sh from a fresh copy of SOURCE's files (those git tracks or
# would track, no build folder), with HOME in a scratch folder, no XDG_RUNTIME_DIR, no display,
# and standard input a pipe. Checks that lines on the pipe reach the board and are answered, that
# a second demo says where the first one runs and stops, that the end of input stops everything,
# that nothing is left behind (no process, no file outside the copy's build folder), and that the
# next demo in the same tree writes its input file where it says.
set -euo pipefail
source=$(cd "$1" && pwd)
command -v git >/dev/null || { echo "skip: no git"; exit 77; }

scratch=$(mktemp -d)
feeder_fd=
demo_pid=
finish() {
    local status=$?
    if [[ -n $feeder_fd ]]; then exec {feeder_fd}>&-; fi
    if [[ -n $demo_pid ]]; then
        for _ in {1..300}; do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
        kill -TERM "$demo_pid" 2>/dev/null || true
        wait "$demo_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
    exit "$status"
}
trap finish EXIT
fail() {
    echo "FAIL: $*" >&2
    echo "---- demo output" >&2
    cat "$scratch/demo.out" >&2 || true
    exit 1
}
wait_for() {
    local tries=$1
    shift
    for ((; tries > 0; tries--)); do
        if "$@"; then return 0; fi
        sleep 0.1
    done
    return 1
}

tree=$scratch/quarn
mkdir -p "$tree" "$scratch/home"
(cd "$source" && git ls-files -z --cached --others --exclude-standard) \
    | (cd "$source" && tar --null -T - -cf - 2>/dev/null) | tar -xf - -C "$tree"
[[ -x $tree/scripts/run.sh && ! -e $tree/build ]] || fail "the copy of the tree is incomplete"

# A clean environment: only PATH, the scratch HOME and what makes the build cheap (ccache).
clean_env=(env -i "PATH=$PATH" "HOME=$scratch/home" "LANG=C.UTF-8")
for name in CCACHE_DIR CCACHE_BASEDIR CCACHE_NOHASHDIR CCACHE_MAXSIZE CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER; do
    if [[ -n ${!name:-} ]]; then clean_env+=("$name=${!name}"); fi
done
# ccache's own folder, which would otherwise be made in the scratch HOME.
if [[ -z ${CCACHE_DIR:-} ]] && command -v ccache >/dev/null; then
    clean_env+=("CCACHE_DIR=$(ccache --get-config cache_dir)")
fi

# start_demo OUT TRIES: a demo fed through a pipe (feeder_fd), its output in OUT; waits for its address.
start_demo() {
    rm -f "$scratch/feed"
    mkfifo "$scratch/feed"
    "${clean_env[@]}" "$tree/scripts/run.sh" <"$scratch/feed" >"$1" 2>&1 &
    demo_pid=$!
    exec {feeder_fd}>"$scratch/feed"
    wait_for "$2" grep -qs "^run: the board page:" "$1" || fail "the demo never printed its address"
    address=$(sed -n 's/^run: the board page:  *//p' "$1")
}
# feed LINES: lines on the demo's standard input. A demo that no longer reads it is a failure with a
# reason, not a SIGPIPE that would end this script without a word.
feed() {
    (trap '' PIPE; printf '%s' "$1" >&"$feeder_fd") || fail "the demo no longer reads its standard input"
}
# stop_demo OUT: the end of input stops everything, and the demo says so.
stop_demo() {
    exec {feeder_fd}>&-
    feeder_fd=
    demo_ended() { ! kill -0 "$demo_pid" 2>/dev/null; }
    wait_for 300 demo_ended || fail "the end of input did not stop the demo"
    local status=0
    wait "$demo_pid" || status=$?
    demo_pid=
    [[ $status -eq 0 ]] || fail "the demo ended with $status"
    grep -qx "run: stopped" "$1" || fail "no stop line"
}

start_demo "$scratch/demo.out" 12000
[[ $address =~ ^http://127\.0\.0\.1:[0-9]+/quarn/$ ]] || fail "odd address: $address"
state_url="${address%/quarn/}/cgi-bin/quarnweb?state"
curl -sf --max-time 5 "$address" >/dev/null || fail "the board page does not answer"
# As the packaged snippets: no other site may frame the page or quarnweb's answers.
for url in "$address" "$state_url"; do
    curl -sf --max-time 5 -D - -o /dev/null "$url" | tr -d '\r' | grep -qix 'x-frame-options: deny' \
        || fail "$url is sent without X-Frame-Options: DENY"
done
# The site's root and /quarn without its slash lead to the page.
for path in / /quarn; do
    answer=$(curl -s -o /dev/null --max-time 5 -w '%{http_code} %{redirect_url}' "${address%/quarn/}$path")
    [[ $answer =~ ^30[12]\ (.*)$ && ${BASH_REMATCH[1]} == "$address" ]] \
        || fail "$path answers '$answer', not a redirect to $address"
done

# Lines on the pipe reach the board: it answers, and the server sees inputs 1 and 3.
feed $'inputs 0 1 3\nanalog 0 120 40\nno such command\n'
wait_for 100 grep -qx 'board 0: inputs on: 1 3; analog 120 40; counters 0 0' "$scratch/demo.out" \
    || fail "the board did not answer the piped lines"
grep -q '^ignored "no such command": unknown command' "$scratch/demo.out" || fail "an ignored line went unanswered"
inputs_on() {
    curl -sf --max-time 5 "$state_url" | python3 -c '
import json, sys
document = json.load(sys.stdin)
inputs = document["inputs"]
on = [i + 1 for i, item in enumerate(inputs) if (item.get("on") if isinstance(item, dict) else item)]
sys.exit(0 if on == [1, 3] else 1)'
}
wait_for 100 inputs_on || fail "the server never saw inputs 1 and 3: $(curl -s "$state_url")"

# A second demo from the same tree: says where the first runs, starts nothing, ends with 1.
second_status=0
"${clean_env[@]}" "$tree/scripts/run.sh" </dev/null >"$scratch/second.out" 2>&1 || second_status=$?
[[ $second_status -eq 1 ]] || fail "the second demo ended with $second_status: $(cat "$scratch/second.out")"
grep -qF "a demo already runs from this tree at $address" "$scratch/second.out" \
    || fail "the second demo did not name the first: $(cat "$scratch/second.out")"
if grep -q "run: the board page" "$scratch/second.out"; then fail "the second demo printed an address of its own"; fi
curl -sf --max-time 5 "$state_url" >/dev/null || fail "the first demo stopped answering"

# The end of input stops everything.
stop_demo "$scratch/demo.out"

# Nothing left: no process from the copy, no run folder, nothing in HOME, no runtime warning.
for exe in /proc/[0-9]*/exe; do
    target=$(readlink "$exe" 2>/dev/null) || continue
    [[ $target != "$tree"/* ]] || fail "still running: $target"
done
if compgen -G "$tree/build/state/run.*" >/dev/null; then fail "the demo's run folder was left"; fi
leftovers=$(find "$scratch/home" -mindepth 1 -maxdepth 3 -printf '%p\n' | sed -n 1,5p)
[[ -z $leftovers ]] || fail "files left in HOME: $leftovers"
if grep -q "XDG_RUNTIME_DIR" "$scratch/demo.out"; then fail "a runtime folder warning was printed"; fi
curl -s --max-time 2 "$address" >/dev/null && fail "the web server still answers"

# The saved settings name an input folder that is still there, and the next demo in the same tree
# writes its input file where it says it does.
inputs=$tree/build/state/files
saved=$(sed -n '98{s/\r$//;p;q}' "$tree/build/state/quarn.ini")
[[ $saved == "$inputs" ]] || fail "the settings name the input folder '$saved', not $inputs"
start_demo "$scratch/again.out" 3000
grep -qx "run: input file $inputs/CARD0-INS.txt" "$scratch/again.out" \
    || fail "the next demo names another input file: $(grep 'input file' "$scratch/again.out")"
feed $'inputs 0 1 3\ncounters 0 3 0\n'
input_file_holds() { [[ $(tr -d '\r' <"$inputs/CARD0-INS.txt" 2>/dev/null | head -n 7 | tr '\n' ' ') == "1 0 1 0 0 3 0 " ]]; }
wait_for 100 input_file_holds || fail "the next demo's input file: $(od -c "$inputs/CARD0-INS.txt" 2>&1 | head -5)"
if grep -q "cannot be written" "$scratch/again.out"; then fail "the next demo could not write its input file"; fi
stop_demo "$scratch/again.out"
echo "demo: fresh tree, piped input, second demo, stop and a next run all as expected"
