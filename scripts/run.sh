#!/usr/bin/env bash
# The whole chain on this machine, without root and without touching the machine's own web server:
# the virtual board k8055sim, the server quarn (its window on the display, else under Xvfb) and
# lighttpd as the current user on 127.0.0.1, serving the board page and quarnweb. Ctrl-C, the end
# of standard input or the window's EXIT stops everything; nothing is left running or in the tree.
#
# The server keeps its settings (quarn.ini) and its request socket in build/state; the board's
# sockets, lighttpd's configuration and the logs go to a private folder under it that is removed
# at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target quarn k8055sim quarnweb

state=$root/build/state
mkdir -p "$state"
chmod 0700 "$state"
run=$(mktemp -d "$state/run.XXXXXX")
export QUARN_PIPE=${QUARN_PIPE:-$state/pipeTank}

pids=()
board_fd=
cleanup() {
    local status=$? index
    trap - INT TERM HUP
    # The web server first, then the server (it switches every output off), the board last.
    for ((index = ${#pids[@]} - 1; index >= 0; index--)); do
        kill -TERM "${pids[index]}" 2>/dev/null || true
        for _ in {1..100}; do kill -0 "${pids[index]}" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "${pids[index]}" 2>/dev/null || true
        wait "${pids[index]}" 2>/dev/null || true
    done
    if [[ -n $board_fd ]]; then exec {board_fd}>&-; fi
    rm -rf "$run"
    echo "run: stopped"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

wait_for() {
    local tries=$1
    shift
    for ((; tries > 0; tries--)); do
        if "$@"; then return 0; fi
        sleep 0.1
    done
    return 1
}

# A free TCP port on the loopback address.
free_port() {
    local port
    for _ in {1..50}; do
        port=$((20000 + RANDOM % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

# The virtual board reads its commands from a pipe that this script feeds.
mkdir -m 0700 "$run/board"
mkfifo -m 0600 "$run/board.in"
build/bin/k8055sim --dir "$run/board" <"$run/board.in" >"$run/k8055sim.log" 2>&1 &
pids+=("$!")
exec {board_fd}>"$run/board.in"
wait_for 100 grep -qx ready "$run/k8055sim.log" || { echo "run: k8055sim did not start" >&2; exit 1; }

display=${DISPLAY:-}
if [[ -z $display && -z ${WAYLAND_DISPLAY:-} ]]; then
    # Xvfb picks a free display number and writes it to the descriptor it is given.
    Xvfb -displayfd 3 -nolisten tcp 3>"$run/display" >"$run/xvfb.log" 2>&1 &
    pids+=("$!")
    wait_for 100 test -s "$run/display" || { echo "run: Xvfb did not start" >&2; exit 1; }
    display=:$(head -n 1 "$run/display")
fi
(cd "$state" && DISPLAY=$display QUARN_BOARD_SIM="$run/board" exec "$root/build/bin/quarn" "$@") \
    </dev/null &
quarn_pid=$!
pids+=("$quarn_pid")
wait_for 200 test -S "$QUARN_PIPE" || { echo "run: quarn did not start" >&2; exit 1; }

port=$(free_port) || { echo "run: no free port" >&2; exit 1; }
mkdir -p "$run/htdocs"
cat >"$run/lighttpd.conf" <<CONF
server.modules = ("mod_alias", "mod_setenv", "mod_cgi")
server.bind = "127.0.0.1"
server.port = $port
server.document-root = "$run/htdocs"
server.errorlog = "$run/lighttpd-error.log"
index-file.names = ("index.html")
mimetype.assign = (".html" => "text/html; charset=utf-8", ".css" => "text/css; charset=utf-8",
                   ".js" => "text/javascript; charset=utf-8", ".png" => "image/png")
alias.url = ("/quarn/" => "$root/web/", "/cgi-bin/quarnweb" => "$root/build/bin/quarnweb")
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }
setenv.add-environment = ("QUARN_PIPE" => "$QUARN_PIPE")
CONF
lighttpd -D -f "$run/lighttpd.conf" </dev/null >"$run/lighttpd.log" 2>&1 &
pids+=("$!")
wait_for 100 curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/quarn/" \
    || { echo "run: lighttpd did not start" >&2; cat "$run/lighttpd.log" >&2; exit 1; }

cat <<TEXT
run: the board page:  http://127.0.0.1:$port/quarn/
run: settings in $state/quarn.ini, request socket $QUARN_PIPE
run: change the virtual board's inputs by typing here, e.g.
run:     in 0 0x11 120 40 3 0     (address, input byte, analog 1 and 2, counters 1 and 2)
run: Ctrl-C stops everything.
TEXT

if [[ -t 0 ]]; then
    # Lines typed here go to the board until the server ends or input ends.
    while kill -0 "$quarn_pid" 2>/dev/null; do
        if IFS= read -r -t 1 line; then
            printf '%s\n' "$line" >&"$board_fd"
        elif (($? <= 128)); then
            break
        fi
    done
else
    wait "$quarn_pid" || true
fi
