#!/usr/bin/env bash
# quarnweb.exe against quarnd.exe under wine gives the same pages, byte for byte, as the Linux
# quarnweb against the Linux quarnd: the same settings, the same CGI requests in the same order,
# each failure page the server can be made to give, "CAN NOT CONNECT" once it has stopped, and
# "BOARD NOT CONNECTED" from a server on k8055sim whose board has been unplugged.
#   pages_test.sh LINUX_BIN WINDOWS_BIN
set -euo pipefail
trap 'echo "pages test: FAILED: line $LINENO: $BASH_COMMAND exited with $?" >&2' ERR
linux_bin=${1:?the Linux build bin folder}
windows_bin=${2:?the Windows build bin folder}
for program in "$linux_bin/quarnd" "$linux_bin/quarnweb" "$linux_bin/k8055sim" "$windows_bin/quarnd.exe" \
    "$windows_bin/quarnweb.exe" "$windows_bin/k8055sim.exe"; do
    [[ -x $program || -f $program ]] || { echo "pages test: $program is missing (build both trees first)" >&2; exit 1; }
done
scratch=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "pages test: FAILED: $*" >&2
    exit 1
}

# quarn.ini with the factory values but for trigger 3 in timer mode "None" (its output stays on
# until "30", so a second "3" finds the group busy) and trigger 5 switching outputs 5 and 6, both
# in group E (a clash). Line 98, the input file's folder, is given by the caller.
write_settings() {
    local file=$1 folder=$2 lines=() i t o
    for i in {1..8}; do lines+=(1000); done
    for i in {0..7}; do lines+=("$i"); done
    for i in {1..8}; do lines+=(0); done
    for i in {1..8}; do lines+=(1); done
    for t in {0..7}; do
        for o in {0..7}; do lines+=($((t == o ? 1 : 0))); done
    done
    lines+=(1000 "$folder")
    for i in {1..8}; do lines+=(1000); done
    lines+=(0 0)
    lines[26]=0
    lines[13]=4
    lines[69]=1
    printf '%s\r\n' "${lines[@]}" >"$file"
}

# The requests, in order, and the text each page must hold (so that two equally wrong builds
# cannot pass). The last ones run with the server stopped.
requests=(3 3 9 5 81 abc "3+4" "" 30 noop)
expected=("OKAY 3" "OUTPUT GROUP BUSY" "INPUT NUMBER OUT OF RANGE" "GROUP CONFLICT IN SERVER CONFIG"
          "BAD ARGUMENT AFTER '?' IN URL" "BAD ARGUMENT AFTER '?' IN URL" "BAD ARGUMENT AFTER '?' IN URL"
          "BAD ARGUMENT AFTER '?' IN URL" "OKAY 30" "OKAY noop")
stopped_requests=(3 noop)
stopped_expected=("CAN NOT CONNECT TO SERVER" "OKAY noop")

# One CGI request, as a web server runs the program: the query in QUERY_STRING, the site's
# own header, nothing on the command line.
cgi() {
    local runner=$1 query=$2
    env GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET QUERY_STRING="$query" HTTP_HOST=127.0.0.1 \
        HTTP_X_QUARN=1 HTTP_REFERER=http://127.0.0.1/quarn/ $runner
}

# The web server's set-up as docs/windows.md gives it: the host names listed, and a switching
# request carried out only with a sign of the board's own site (the page's X-Quarn header) or
# with QUARN_ALLOW_UNVERIFIED=1. The request is "30", which finds trigger 3 off already.
setup_settings=(""
                "QUARN_ALLOWED_HOSTS=board,board.example.org"
                "QUARN_ALLOWED_HOSTS=board,board.example.org HTTP_X_QUARN=1"
                "QUARN_ALLOWED_HOSTS=board,board.example.org QUARN_ALLOW_UNVERIFIED=1")
setup_expected=("HOST NAME NOT ALLOWED" "REQUEST OF UNKNOWN ORIGIN REFUSED" "OKAY 30" "OKAY 30")
setup_cgi() {
    local runner=$1 settings=$2
    # shellcheck disable=SC2086 # the settings are words on purpose
    env -u QUARN_ALLOWED_HOSTS -u QUARN_ALLOW_UNVERIFIED GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET \
        QUERY_STRING=30 HTTP_HOST=board $settings $runner
}

run_side() {
    local side=$1 server_runner=$2 web_runner=$3 ready_check=$4
    mkdir -p "$scratch/$side"
    "$server_runner" &
    local pid=$!
    pids+=("$pid")
    local tries=0
    until $ready_check; do
        ((++tries < 200)) || fail "$side: the server did not start"
        kill -0 "$pid" 2>/dev/null || fail "$side: the server ended at its start"
        sleep 0.1
    done
    local i
    for i in "${!requests[@]}"; do
        cgi "$web_runner" "${requests[$i]}" >"$scratch/$side/page$i"
    done
    for i in "${!setup_settings[@]}"; do
        setup_cgi "$web_runner" "${setup_settings[$i]}" >"$scratch/$side/setup$i"
    done
    # Ctrl+C (SIGINT, which wine passes on as the console's Ctrl+C); a server that does not end
    # within 20 s is killed, and the pages after it still need a server that is gone.
    kill -INT "$pid"
    tries=0
    while kill -0 "$pid" 2>/dev/null && ((++tries < 200)); do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" || true
    for i in "${!stopped_requests[@]}"; do
        cgi "$web_runner" "${stopped_requests[$i]}" >"$scratch/$side/stopped$i"
    done
    # A request from another site is refused by quarnweb itself, the same way on both.
    env GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET QUERY_STRING=3 HTTP_HOST=127.0.0.1 \
        HTTP_ORIGIN=http://evil.test HTTP_REFERER=http://evil.test/ $web_runner >"$scratch/$side/foreign"
}

# Linux.
linux_socket=$scratch/linux-run/pipeTank
mkdir -m 0700 "$scratch/linux-run" "$scratch/linux-settings"
write_settings "$scratch/linux-settings/quarn.ini" "$scratch/linux-settings"
linux_server() {
    QUARN_PIPE=$linux_socket exec "$linux_bin/quarnd" --simulate --settings "$scratch/linux-settings/quarn.ini" \
        >"$scratch/linux-quarnd.log" 2>&1
}
linux_web="env QUARN_PIPE=$linux_socket $linux_bin/quarnweb"
linux_ready() { [[ -S $linux_socket ]]; }
run_side linux linux_server "$linux_web" linux_ready

# Windows, under wine.
export WINEDEBUG=${WINEDEBUG:--all}
windows_pipe="\\\\.\\pipe\\quarn-pages-$$"
mkdir "$scratch/windows-settings"
windows_folder=$(winepath -w "$scratch/windows-settings")
write_settings "$scratch/windows-settings/quarn.ini" "$windows_folder"
windows_server() {
    QUARN_PIPE=$windows_pipe exec wine "$windows_bin/quarnd.exe" --simulate \
        --settings "$windows_folder\\quarn.ini" >"$scratch/windows-quarnd.log" 2>&1
}
windows_web="env QUARN_PIPE=$windows_pipe wine $windows_bin/quarnweb.exe"
windows_ready() { env QUARN_PIPE="$windows_pipe" wine "$windows_bin/quarnweb.exe" state >/dev/null 2>&1; }
run_side windows windows_server "$windows_web" windows_ready

# The board gone: quarnd on the virtual board (k8055sim), which is then unplugged. The simulator
# reads its commands from a FIFO that this script holds open.
run_board_side() {
    local side=$1 sim_runner=$2 server_runner=$3 web_runner=$4 ready_check=$5
    local fifo=$scratch/$side-board-commands
    mkfifo "$fifo"
    $sim_runner <"$fifo" >"$scratch/$side-k8055sim.log" 2>&1 &
    pids+=("$!")
    exec {commands}>"$fifo"
    local tries=0
    until grep -qx ready "$scratch/$side-k8055sim.log"; do
        ((++tries < 200)) || fail "$side: k8055sim did not start"
        sleep 0.1
    done
    "$server_runner" &
    local pid=$!
    pids+=("$pid")
    tries=0
    until $ready_check; do
        ((++tries < 300)) || fail "$side: the server did not start on the virtual board"
        kill -0 "$pid" 2>/dev/null || fail "$side: the server on the virtual board ended at its start"
        sleep 0.1
    done
    cgi "$web_runner" 1 >"$scratch/$side/board0"
    echo "unplug 0" >&"$commands"
    tries=0
    until grep -q "unplugged" "$scratch/$side-k8055sim.log"; do
        ((++tries < 100)) || fail "$side: k8055sim did not unplug the board"
        sleep 0.1
    done
    cgi "$web_runner" 2 >"$scratch/$side/board1"
    echo quit >&"$commands"
    exec {commands}>&-
    kill -INT "$pid"
    tries=0
    while kill -0 "$pid" 2>/dev/null && ((++tries < 200)); do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" || true
}

mkdir -m 0700 "$scratch/linux-boards"
linux_sim="$linux_bin/k8055sim --dir $scratch/linux-boards"
linux_board_server() {
    QUARN_BOARD_SIM=$scratch/linux-boards QUARN_PIPE=$linux_socket exec "$linux_bin/quarnd" \
        --settings "$scratch/linux-settings/quarn.ini" >"$scratch/linux-board-quarnd.log" 2>&1
}
run_board_side linux "$linux_sim" linux_board_server "$linux_web" linux_ready
windows_boards=quarn-pages-boards-$$
windows_sim="wine $windows_bin/k8055sim.exe --dir $windows_boards"
windows_board_server() {
    QUARN_BOARD_SIM=$windows_boards QUARN_PIPE=$windows_pipe exec wine "$windows_bin/quarnd.exe" \
        --settings "$windows_folder\\quarn.ini" >"$scratch/windows-board-quarnd.log" 2>&1
}
run_board_side windows "$windows_sim" windows_board_server "$windows_web" windows_ready

compare() {
    local name=$1 text=$2
    grep -qF -- "$text" "$scratch/linux/$name" || fail "the Linux page $name lacks \"$text\": $(cat -A "$scratch/linux/$name")"
    cmp "$scratch/linux/$name" "$scratch/windows/$name" >/dev/null ||
        fail "page $name differs: Linux $(cat -A "$scratch/linux/$name" | head -c 400) / Windows $(cat -A "$scratch/windows/$name" | head -c 400)"
}
for i in "${!requests[@]}"; do compare "page$i" "${expected[$i]}"; done
for i in "${!stopped_requests[@]}"; do compare "stopped$i" "${stopped_expected[$i]}"; done
for i in "${!setup_settings[@]}"; do compare "setup$i" "${setup_expected[$i]}"; done
compare foreign "REQUEST FROM ANOTHER SITE REFUSED"
compare board0 "OKAY 1"
compare board1 "BOARD NOT CONNECTED"
echo "pages test: ${#requests[@]} requests, ${#setup_settings[@]} under the web server's set-up," \
    "${#stopped_requests[@]} with the server stopped, one from another site" \
    "and two on the virtual board, the second unplugged: the same bytes"
