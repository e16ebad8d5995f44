#!/usr/bin/env bash
# Measures the quarn program on the in-process virtual board:
#   1. resident memory of an idle server (offscreen platform), after it has settled;
#   2. CPU use of an idle server with the input poll at 100 ms, over 20 s (offscreen);
#   3. time from the program's start to its window being shown (mapped) under Xvfb.
# Usage: bench/window/measure_window.sh [BUILD_DIR] [RUNS]   (default: build, 5 start-up runs)
# Needs xvfb-run and xwininfo (packages xvfb and x11-utils).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}
quarn=$build/bin/quarn
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QUARN_NONINTERACTIVE=1 QUARN_PIPE=$work/pipe XDG_RUNTIME_DIR=$work

# quarn.ini: factory settings with the poll at 100 ms and the input file in the work folder.
write_settings() {
    {
        for _ in $(seq 8); do echo 1000; done
        for g in $(seq 0 7); do echo "$g"; done
        for _ in $(seq 8); do echo 0; done
        for _ in $(seq 8); do echo 1; done
        for t in $(seq 0 7); do for o in $(seq 0 7); do [ "$t" = "$o" ] && echo 1 || echo 0; done; done
        echo 100
        echo "$work"
        for _ in $(seq 8); do echo 1000; done
        echo 0; echo 0
    } | sed 's/$/\r/' > "$work/quarn.ini"
}

wait_for_socket() {
    for _ in $(seq 500); do [ -S "$QUARN_PIPE" ] && return 0; sleep 0.01; done
    echo "quarn did not start" >&2; return 1
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

write_settings
cd "$work"

echo "== idle server, offscreen, poll 100 ms"
QT_QPA_PLATFORM=offscreen "$quarn" --simulate 2>/dev/null &
pid=$!
wait_for_socket
sleep 3
rss_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
echo "resident memory: $((rss_kb / 1024)) MB ($rss_kb kB)"
hz=$(getconf CLK_TCK)
seconds=20
before=$(cpu_ticks "$pid")
sleep "$seconds"
after=$(cpu_ticks "$pid")
awk -v t=$((after - before)) -v hz="$hz" -v s="$seconds" \
    'BEGIN { printf "CPU use: %.2f %% of one core (%d ticks of 1/%d s in %d s)\n", 100 * t / hz / s, t, hz, s }'
kill -TERM "$pid"; wait "$pid" || true
rm -f "$QUARN_PIPE"

echo "== start to shown window, Xvfb, $runs runs"
cat > "$work/startup.sh" <<'INNER'
set -euo pipefail
start=$(date +%s%N)
"$QUARN" --simulate 2>/dev/null &
pid=$!
until xwininfo -root -tree 2>/dev/null | grep -q '"K8055 Server"'; do :; done
until xwininfo -name "K8055 Server" 2>/dev/null | grep -q 'Map State: IsViewable'; do :; done
end=$(date +%s%N)
echo "start to shown window: $(( (end - start) / 1000000 )) ms"
kill -TERM "$pid"; wait "$pid" || true
rm -f "$QUARN_PIPE"
INNER
for _ in $(seq "$runs"); do
    QUARN=$quarn xvfb-run -a -s "-screen 0 1280x1024x24" bash "$work/startup.sh"
done
