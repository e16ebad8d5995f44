#!/usr/bin/env bash
# The Windows programs: cross-built with mingw-w64 and run under wine (docs/windows.md).
#   scripts/windows-stage.sh [--build DIR]   (default build-win)
# Installs the tools when they are missing, builds with two jobs (through ccache when it is
# there), and under wine runs: every test of the Windows build (ctest), quarnd.exe's search for a
# board through SetupDi (none here: it must say so and exit 3), a console run with a relative
# settings name and an unknown pipe group, a service cycle with the real service manager and a
# k8055sim.exe as the board (--install-service, a start without a settings file, the settings file
# put in place, net start, a request through quarnweb.exe, net stop with the all-off report in the
# board's trace, --remove-service, the simulator's quit), and the zip (unpacked, its README's links
# resolved inside it, quarnd.exe --help run from it). Prints its time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-win
if [[ ${1:-} == --build ]]; then
    build=${2:?--build needs a folder}
fi
started=$SECONDS
step() { printf '\n== windows stage: %s (%d s)\n' "$1" $((SECONDS - started)); }
fail() {
    echo "windows stage: FAILED: $*" >&2
    exit 1
}

step "tools"
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then
    apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
        g++-mingw-w64-x86-64-posix wine64 wine
fi
if command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
    export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
fi

step "build"
mkdir -p "$build"
build=$(cd "$build" && pwd)
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo

# A wine of the stage's own, and its server started before anything runs under it: otherwise the
# first program started from ctest holds ctest's output pipe and can hang it. Its services and
# pipes are this stage's alone.
export WINEPREFIX=$build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
stop_wine() { wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
wine wineboot --init >/dev/null 2>&1
# wineboot leaves a server of its own running for a while; the persistent one replaces it.
wineserver -k 2>/dev/null || true
wineserver -w
wineserver -p
wine cmd /c exit
# Left by a service cycle that failed half-way: it would reach every program started here.
wine reg delete 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v QUARN_BOARD_SIM /f \
    >/dev/null 2>&1 || true

# Test discovery runs the tests under wine, so the build comes after the prefix.
cmake --build "$build" -j2
cmake --build "$build" -j2 --target windows-zip

step "tests under wine"
(cd "$build" && ctest -j2 --output-on-failure --timeout 300)

bin=$build/bin
[[ -f $bin/quarnd.exe ]] || fail "quarnd.exe was not built"

step "no board: the SetupDi search says so"
set +e
search=$(env -u QUARN_BOARD_SIM wine "$bin/quarnd.exe" 2>&1 >/dev/null)
code=$?
set -e
echo "$search"
[[ $code == 3 ]] || fail "quarnd.exe without a board exited with $code, not 3"
[[ $(grep -c . <<<"$search") == 1 && $search == *"no K8055 board found at addresses 0 to 3"* ]] ||
    fail "quarnd.exe without a board did not say so in one line"

step "the console: a relative settings name, an unknown pipe group"
# One run shows both: the settings file is named by its full path in the warning, and the pipe's
# failure names the group it could not find.
set +e
console=$(cd "$build" && QUARN_PIPE_GROUP=quarn-no-such-group QUARN_PIPE='\\.\pipe\quarn-stage-group' \
    wine "$bin/quarnd.exe" --simulate --settings missing-stage.ini 2>&1)
code=$?
set -e
echo "$console"
[[ $code == 5 ]] || fail "quarnd.exe with an unknown pipe group exited with $code, not 5"
grep -qF "warning: settings: $(winepath -w "$build")\\missing-stage.ini: " <<<"$console" ||
    fail "the settings warning does not give the file's full path"
grep -qF 'cannot create the request pipe \\.\pipe\quarn-stage-group: QUARN_PIPE_GROUP: no local group or account is named "quarn-no-such-group"' <<<"$console" ||
    fail "the pipe's failure does not name the group"

step "service cycle"
service=quarnd
# The service talks to a k8055sim whose trace shows what reached the board. Wine's service
# manager ignores a service's own Environment value and builds the services' environment once,
# from the system's, at its first service start: so the variable goes into the system's
# environment and wine is restarted (the tests above have started services).
simdir=quarn-stage-sim-$$
trace=$build/stage-board.trace
rm -f "$trace"
system_environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
wine reg add "$system_environment" /v QUARN_BOARD_SIM /t REG_SZ /d "$simdir" /f >/dev/null
restart_wine() {
    wineserver -k 2>/dev/null || true
    wineserver -w
    wineserver -p
    wine cmd /c exit
}
restart_wine
simin=$build/stage-sim.in
rm -f "$simin"
mkfifo "$simin"
wine "$bin/k8055sim.exe" --dir "$simdir" --trace "$(winepath -w "$trace")" <"$simin" >"$build/stage-sim.out" 2>&1 &
simulator=$!
exec {simfeed}>"$simin"
stop_simulator() { kill "$simulator" 2>/dev/null || true; }
trap 'stop_simulator; stop_wine' EXIT
for _ in $(seq 100); do grep -q ready "$build/stage-sim.out" && break; sleep 0.1; done
grep -q ready "$build/stage-sim.out" || fail "k8055sim.exe did not start: $(cat "$build/stage-sim.out")"

# The settings file's folder, and no file there yet: the first start runs on factory settings and
# says where it looked.
settings_dir=$build/stage-settings
rm -rf "$settings_dir"
mkdir "$settings_dir"
settings=$(winepath -w "$settings_dir")\\quarn.ini
wine sc delete "$service" >/dev/null 2>&1 || true
# The service appends to its log: only this cycle's lines count.
find "$WINEPREFIX/drive_c" -path '*quarn/quarnd.log' -delete
wine "$bin/quarnd.exe" --install-service --settings "$settings" | tee "$build/service-install.txt"
grep -qF -- "--settings $settings --service" "$build/service-install.txt" ||
    fail "the registered command line lacks the service's marker"
# Wine's net start may return while the service is still start-pending.
start_service() {
    wine net start "$service"
    for _ in $(seq 150); do
        wine sc query "$service" >"$build/service-query.txt"
        grep -q START_PENDING "$build/service-query.txt" || break
        sleep 0.2
    done
}
cycle=$SECONDS
start_service
grep -q RUNNING "$build/service-query.txt" || fail "the service did not run without its settings file"
wine net stop "$service"
log=$(find "$WINEPREFIX/drive_c" -path '*quarn/quarnd.log' | head -n1)
[[ -n $log ]] || fail "the service left no log"
grep -qF "warning: settings: $settings: " "$log" || fail "the service did not say where it looked for its settings"

# The step of docs/windows.md: the zip's quarn.ini where --settings points.
cp "$build/packaging/windows/quarn.ini" "$settings_dir/quarn.ini"
seen=$(wc -l <"$log")
start_service
cat "$build/service-query.txt"
grep -q RUNNING "$build/service-query.txt" || fail "the service is not running after net start"
[[ -f $bin/quarnweb.exe ]] || fail "quarnweb.exe was not built"
page=$(wine "$bin/quarnweb.exe" 1)
grep -q "OKAY 1" <<<"$page" || fail "quarnweb.exe 1 did not get the OKAY page: $page"
state=$(wine "$bin/quarnweb.exe" state)
grep -q '"outputs"' <<<"$state" || fail "quarnweb.exe state did not get the state document: $state"
echo "state while running: $state" | head -c 300; echo
# Trace lines: "MICROS ADDRESS 0 5 DIGITAL ANALOG1 ANALOG2 ...", 5 the output report.
before_stop=$(tail -n1 "$trace")
[[ $(cut -d' ' -f4,5 <<<"$before_stop") == "5 1" ]] || fail "output 1 did not reach the board: $before_stop"
wine net stop "$service"
wine sc query "$service" | tee "$build/service-query.txt"
grep -q STOPPED "$build/service-query.txt" || fail "the service is not stopped after net stop"
echo "service cycle: $((SECONDS - cycle)) s"
echo "the service's log, ${log#"$WINEPREFIX"/}:"
cat "$log"
echo "the board's trace:"
cat "$trace"
this_start=$(tail -n +"$((seen + 1))" "$log")
grep -q "closing on the service's stop" <<<"$this_start" || fail "the log does not show the service's stop"
grep -q "closed: every output off" <<<"$this_start" || fail "the log does not show every output off"
if grep -q "warning" <<<"$this_start"; then fail "the service warned with its settings in place"; fi
at_stop=$(tail -n1 "$trace")
[[ $at_stop != "$before_stop" && $(cut -d' ' -f4-7 <<<"$at_stop") == "5 0 0 0" ]] ||
    fail "the all-off report did not reach the board at the stop: $at_stop"
[[ -f $(dirname "$log")/CARD0-INS.txt ]] || fail "no input file in the service's private folder"
wine "$bin/quarnd.exe" --remove-service
if wine sc query "$service" >/dev/null 2>&1; then fail "the service is still there after --remove-service"; fi
wine reg delete "$system_environment" /v QUARN_BOARD_SIM /f >/dev/null

# The simulator still answers after the server's quick close, and "quit" ends it.
echo quit >&"$simfeed"
for _ in $(seq 100); do kill -0 "$simulator" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$simulator" 2>/dev/null; then fail "k8055sim.exe did not end on quit"; fi
exec {simfeed}>&-
grep -q "quit: the boards go away" "$build/stage-sim.out" || fail "k8055sim.exe did not answer quit"

step "the zip"
zip=$(ls "$build"/quarn-*-windows-x64.zip)
unpacked=$(mktemp -d)
trap 'stop_simulator; stop_wine; rm -rf "$unpacked"' EXIT
(cd "$unpacked" && cmake -E tar xf "$zip")
ls -lR "$unpacked"/*/
for program in quarnd quarnweb; do
    [[ -f $(echo "$unpacked"/*/$program.exe) ]] || fail "the zip lacks $program.exe"
done
top=$(echo "$unpacked"/*)
for file in quarn.ini README.md docs/windows.md web/index.html; do
    [[ -f $top/$file ]] || fail "the zip lacks $file"
done
# Every relative link of its documents (a file, with or without an anchor) resolves inside it.
broken=$(cd "$top" && find . -name '*.md' | while read -r doc; do
    grep -oE '\]\([^)#]+' "$doc" | cut -c3- | { grep -vE '^[a-z]+:' || true; } | while read -r target; do
        [[ -e $(dirname "$doc")/$target ]] || echo "$doc links $target"
    done
done)
[[ -z $broken ]] || fail "links that lead out of the zip: $broken"
wine "$(echo "$unpacked"/*/quarnd.exe)" --help | grep -q -- "--install-service" ||
    fail "quarnd.exe --help from the zip did not run"
# Statically linked: nothing but Windows' own libraries is imported.
for program in "$unpacked"/*/*.exe; do
    if x86_64-w64-mingw32-objdump -p "$program" | grep -i "DLL Name" | grep -qiE "libstdc|libgcc|libwinpthread"; then
        fail "$(basename "$program") needs a runtime DLL"
    fi
done

echo
echo "windows stage: passed in $((SECONDS - started)) s"
