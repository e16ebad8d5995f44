#!/usr/bin/env bash
# The Windows programs: cross-built with mingw-w64 and run under wine (docs/windows.md).
#   scripts/windows-stage.sh [--build DIR]   (default build-win)
# Installs the tools when they are missing, builds with two jobs (through ccache when it is
# there), and under wine runs: every test of the Windows build (ctest), quarnd.exe's search for a
# board through SetupDi (none here: it must say so and exit 3), a service cycle with the real
# service manager (sc create, net start, a request through quarnweb.exe, net stop with every
# output off, sc delete), and the zip (unpacked, quarnd.exe --help run from it). Prints its time.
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

step "service cycle"
service=quarnd
settings=$(winepath -w "$build/quarn-stage.ini")
# The zip's factory settings: the input file goes to the service's private folder.
cp "$build/packaging/windows/quarn.ini" "$build/quarn-stage.ini"
exe=$(winepath -w "$bin/quarnd.exe")
wine sc delete "$service" >/dev/null 2>&1 || true
# The service appends to its log: only this cycle's lines count.
find "$WINEPREFIX/drive_c" -path '*quarn/quarnd.log' -delete
wine sc create "$service" binPath= "\"$exe\" --simulate --settings \"$settings\""
cycle=$SECONDS
wine net start "$service"
wine sc query "$service" | tee "$build/service-query.txt"
grep -q RUNNING "$build/service-query.txt" || fail "the service is not running after net start"
[[ -f $bin/quarnweb.exe ]] || fail "quarnweb.exe was not built"
page=$(wine "$bin/quarnweb.exe" 1)
grep -q "OKAY 1" <<<"$page" || fail "quarnweb.exe 1 did not get the OKAY page: $page"
state=$(wine "$bin/quarnweb.exe" state)
grep -q '"outputs"' <<<"$state" || fail "quarnweb.exe state did not get the state document: $state"
echo "state while running: $state" | head -c 300; echo
wine net stop "$service"
wine sc query "$service" | tee "$build/service-query.txt"
grep -q STOPPED "$build/service-query.txt" || fail "the service is not stopped after net stop"
echo "service cycle: $((SECONDS - cycle)) s"
# The service's log is in its account's private folder; under wine the services run as the
# prefix's user.
log=$(find "$WINEPREFIX/drive_c" -path '*quarn/quarnd.log' | head -n1)
[[ -n $log ]] || fail "the service left no log"
echo "the service's log, ${log#"$WINEPREFIX"/}:"
cat "$log"
grep -q "closing on the service's stop" "$log" || fail "the log does not show the service's stop"
grep -q "closed: every output off" "$log" || fail "the log does not show every output off"
if grep -q "warning" "$log"; then fail "the service warned"; fi
[[ -f $(dirname "$log")/CARD0-INS.txt ]] || fail "no input file in the service's private folder"
wine sc delete "$service"
if wine sc query "$service" >/dev/null 2>&1; then fail "the service is still there after sc delete"; fi

step "the zip"
zip=$(ls "$build"/quarn-*-windows-x64.zip)
unpacked=$(mktemp -d)
trap 'stop_wine; rm -rf "$unpacked"' EXIT
(cd "$unpacked" && cmake -E tar xf "$zip")
ls -l "$unpacked"/*/
for program in quarnd quarnweb; do
    [[ -f $(echo "$unpacked"/*/$program.exe) ]] || fail "the zip lacks $program.exe"
done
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
