#!/usr/bin/env bash
# The whole chain on this machine, without touching the machine's own web server: the virtual
# board k8055sim, the server quarn (its window on the display, else under Xvfb) and lighttpd as the
# current user on 127.0.0.1, serving the board page and quarnweb. Ctrl-C, the end of standard
# input or the window's EXIT stops everything; nothing is left running.
#
# Lines on standard input go to the virtual board (typed, or piped: `printf 'inputs 0 1 3\n' |
# scripts/run.sh`), and the board answers each one here.
#
# The server keeps its settings (quarn.ini) and its request socket in build/state, and writes the
# input file to build/state/files (unless its settings name another folder); everything else (the
# board's sockets, lighttpd's configuration, the logs) goes to a private folder under it that is
# removed at the end. One demo at a time per tree: a second one says where
# the first one is and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
state=$root/build/state

mkdir -p "$state"
chmod 0700 "$state"

# The lock is held by this script (descriptor lock_fd) until it ends; the address file tells a
# second demo where the first one serves.
exec {lock_fd}>>"$state/demo.lock"
if ! flock -n "$lock_fd"; then
    address=$(cat "$state/demo.address" 2>/dev/null || true)
    echo "run: a demo already runs from this tree${address:+ at $address}; stop it first (Ctrl-C in its terminal)." >&2
    exit 1
fi
rm -f "$state/demo.address"

scripts/setup.sh --run
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target quarn k8055sim quarnweb

run=$(mktemp -d "$state/run.XXXXXX")
export QUARN_PIPE=${QUARN_PIPE:-$state/pipeTank}

pids=()
board_pid=
board_fd=
cleanup() {
    local status=$? index
    trap - INT TERM HUP
    rm -f "$state/demo.address"
    # The web server first, then the server (it switches every output off while the board still
    # runs), the board last: it answers every line it was given before it ends.
    for ((index = ${#pids[@]} - 1; index >= 0; index--)); do
        kill -TERM "${pids[index]}" 2>/dev/null || true
        for _ in {1..100}; do kill -0 "${pids[index]}" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "${pids[index]}" 2>/dev/null || true
        wait "${pids[index]}" 2>/dev/null || true
    done
    if [[ -n $board_fd ]]; then exec {board_fd}>&-; fi
    if [[ -n $board_pid ]]; then
        for _ in {1..100}; do kill -0 "$board_pid" 2>/dev/null || break; sleep 0.1; done
        kill -TERM "$board_pid" 2>/dev/null || true
        wait "$board_pid" 2>/dev/null || true
    fi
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

# The virtual board reads its commands from a pipe that this script feeds and answers each one on
# this terminal; its own messages go to the same place.
mkdir -m 0700 "$run/board"
mkfifo -m 0600 "$run/board.in"
# Its own session: Ctrl-C reaches the server, which switches the outputs off on a board that is
# still there; the board ends when this script closes its input. (A background job of a script is
# no process group leader, so setsid runs the program in place and $! is the program's.)
setsid build/bin/k8055sim --dir "$run/board" <"$run/board.in" {lock_fd}>&- \
    > >(exec {lock_fd}>&-; grep --line-buffered -vx ready) &
board_pid=$!
exec {board_fd}>"$run/board.in"
wait_for 100 test -S "$run/board/board0" || { echo "run: k8055sim did not start" >&2; exit 1; }

display=${DISPLAY:-}
if [[ -z $display && -z ${WAYLAND_DISPLAY:-} ]]; then
    # Xvfb picks a free display number and writes it to the descriptor it is given. In a session of
    # its own, so that Ctrl-C does not take the display from the server while it closes.
    setsid Xvfb -displayfd 3 -nolisten tcp 3>"$run/display" >"$run/xvfb.log" 2>&1 {lock_fd}>&- &
    pids+=("$!")
    wait_for 100 test -s "$run/display" || { echo "run: Xvfb did not start" >&2; exit 1; }
    display=:$(head -n 1 "$run/display")
fi
# The input file goes to build/state/files, the factory folder the demo gives the server
# (RUNTIME_DIRECTORY). The window saves its folder in quarn.ini, so the folder outlives the run: a
# folder of this run would be gone the next time. Settings that name the folder of an earlier run
# (as earlier demos saved them) are pointed at it again.
inputs=$state/files
mkdir -p -m 0700 "$inputs"
settings=$state/quarn.ini
folder=$inputs
if [[ -f $settings && ! -L $settings ]]; then
    mapfile -t lines <"$settings"
    if ((${#lines[@]} >= 108)); then
        # Line 98 is the folder; the lines end with a carriage return.
        saved=${lines[97]%$'\r'}
        if [[ $saved == "$state"/run.*/files && ! -d $saved ]]; then
            lines[97]=$inputs$'\r'
            printf '%s\n' "${lines[@]}" >"$settings.demo"
            mv -f "$settings.demo" "$settings"
            saved=$inputs
        fi
        # The folder the server uses: the one its settings name, else the factory one.
        folder=${saved:-$inputs}
    fi
fi
# Qt wants a runtime folder of its own, and gets one in the demo's folder when the session has none.
runtime_dir=${XDG_RUNTIME_DIR:-}
if [[ -z $runtime_dir ]]; then
    runtime_dir=$run/xdg
    mkdir -m 0700 "$runtime_dir"
fi
(cd "$state" && DISPLAY=$display QUARN_BOARD_SIM="$run/board" RUNTIME_DIRECTORY="$inputs" \
    XDG_RUNTIME_DIR="$runtime_dir" exec "$root/build/bin/quarn" "$@") </dev/null {lock_fd}>&- &
quarn_pid=$!
pids+=("$quarn_pid")
if ! wait_for 200 test -S "$QUARN_PIPE"; then
    kill -0 "$quarn_pid" 2>/dev/null || wait "$quarn_pid" || true
    echo "run: quarn did not start" >&2
    exit 1
fi

port=$(free_port) || { echo "run: no free port" >&2; exit 1; }
mkdir -p "$run/htdocs"
cat >"$run/lighttpd.conf" <<CONF
server.modules = ("mod_alias", "mod_setenv", "mod_cgi", "mod_redirect")
server.bind = "127.0.0.1"
server.port = $port
server.document-root = "$run/htdocs"
server.errorlog = "$run/lighttpd-error.log"
index-file.names = ("index.html")
mimetype.assign = (".html" => "text/html; charset=utf-8", ".css" => "text/css; charset=utf-8",
                   ".js" => "text/javascript; charset=utf-8", ".png" => "image/png")
alias.url = ("/quarn/" => "$root/web/", "/cgi-bin/quarnweb" => "$root/build/bin/quarnweb")
# The site's root and /quarn without its slash lead to the board page.
url.redirect = ("^/$" => "/quarn/", "^/quarn$" => "/quarn/")
# As the packaged snippet: no other site may frame the page or the answers, and the page runs
# only its own files.
\$HTTP["url"] =~ "^/cgi-bin/" {
    cgi.assign = ("" => "")
    setenv.set-response-header = ("Content-Security-Policy" => "frame-ancestors 'none'", "X-Frame-Options" => "DENY")
}
\$HTTP["url"] =^ "/quarn/" {
    setenv.set-response-header = ("X-Frame-Options" => "DENY", "Content-Security-Policy" =>
        "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
}
setenv.add-environment = ("QUARN_PIPE" => "$QUARN_PIPE")
CONF
lighttpd -D -f "$run/lighttpd.conf" </dev/null >"$run/lighttpd.log" 2>&1 {lock_fd}>&- &
pids+=("$!")
address=http://127.0.0.1:$port/quarn/
wait_for 100 curl -s -o /dev/null --max-time 1 "$address" \
    || { echo "run: lighttpd did not start" >&2; cat "$run/lighttpd.log" >&2; exit 1; }
printf '%s\n' "$address" >"$state/demo.address"

cat <<TEXT
run: the board page:  $address
run: settings in $state/quarn.ini, request socket $QUARN_PIPE
run: input file $folder/CARD0-INS.txt
run: lines here go to the virtual board at address 0, e.g.
run:     inputs 0 1 3        inputs 1 and 3 on, the others off
run:     analog 0 120 40     analog inputs 1 and 2
run:     counters 0 3 0      counters 1 and 2
run:     unplug 0 / plug 0   the board goes away and comes back
run: Ctrl-C or the end of input stops everything.
TEXT

# Lines go to the board until the server ends or input ends. The read waits at most a second, so
# a server that ended (the window's EXIT) is seen.
while kill -0 "$quarn_pid" 2>/dev/null; do
    if IFS= read -r -t 1 line; then
        printf '%s\n' "$line" >&"$board_fd"
    elif (($? <= 128)); then
        # End of input; a last line without its newline still counts.
        if [[ -n ${line:-} ]]; then printf '%s\n' "$line" >&"$board_fd"; fi
        break
    fi
done
