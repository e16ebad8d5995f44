#!/usr/bin/env bash
# The packages as a user gets them from the signed apt repository, on a Debian 12 root of the
# given architecture (an arm64 or armhf one runs under qemu-user through binfmt_misc): apt must
# verify the repository and refuse a tampered index or a wrong key, then install quarnd, quarnweb
# and quarn-mqtt, and the installed programs run the chain k8055sim -> quarnd -> quarnweb under
# lighttpd, and quarn-mqtt against mosquitto. See tests/apt/README.md.
#
#   tests/apt/run.sh --arch ARCH --repo DIR [--install-tools]
#
# DIR is a repository made by packaging/apt-repo.sh. The root (Debian's packages only, no quarn)
# is made once per architecture and package list with mmdebstrap and kept as a tarball in
# ${QUARN_TEST_CACHE:-/var/cache/quarn-tests} (root's alone, 0700); each run unpacks a fresh copy.
# Prints one line per check, PASS or FAIL, with its time; the status is 0 when all passed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
watch=$here/../../scripts/progress-watch.sh
arch=
repo=
install_tools=0
inner=0
while (($# > 0)); do
    case $1 in
        --arch) arch=$2; shift 2 ;;
        --repo) repo=$2; shift 2 ;;
        --install-tools) install_tools=1; shift ;;
        --inner) inner=1; shift ;;
        *) echo "tests/apt/run.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[[ -n $arch && -n $repo ]] || { echo "usage: tests/apt/run.sh --arch ARCH --repo DIR [--install-tools]" >&2; exit 2; }
((EUID == 0)) || { echo "tests/apt/run.sh: run as root (mmdebstrap, chroot, mounts)" >&2; exit 1; }
[[ $arch =~ ^[a-z0-9]+$ ]] || { echo "tests/apt/run.sh: bad architecture $arch" >&2; exit 2; }
repo=$(realpath -e "$repo")
[[ -f $repo/InRelease && -f $repo/quarn-archive-keyring.gpg ]] \
    || { echo "tests/apt/run.sh: $repo is no signed repository (packaging/apt-repo.sh makes one)" >&2; exit 1; }

silence=${QUARN_APT_SILENCE:-300}
cache=${QUARN_TEST_CACHE:-/var/cache/quarn-tests}
suite=bookworm

# The cache holds roots that run as root: a real folder of root's alone, in a folder no one else
# can rename it out of (a world-writable parent only with the sticky bit).
check_cache() {
    [[ -d $cache && ! -L $cache && $(stat -c %u "$cache") == 0 && $(stat -c %a "$cache") == 700 ]] \
        || { echo "tests/apt/run.sh: $cache must be a folder of root's with mode 0700" >&2; return 1; }
    local parent_mode
    parent_mode=0$(stat -c %a "$(dirname "$(realpath -e "$cache")")")
    if ((parent_mode & 0002 && !(parent_mode & 01000))); then
        echo "tests/apt/run.sh: $cache lies in a folder that others may write" >&2
        return 1
    fi
}

# The outer call: the host tools, then the run itself in a mount namespace of its own (its mounts
# are nobody else's and go when it ends), stopped as a whole when it stops making progress. The
# root's making writes its progress to a log, watched as well.
if ((!inner)); then
    if ((install_tools)); then
        tools=(mmdebstrap mosquitto mosquitto-clients curl apt-utils gnupg xz-utils)
        [[ $arch == "$(dpkg --print-architecture)" ]] || tools+=(qemu-user-static binfmt-support arch-test)
        "$watch" --name "host tools" --silence 900 -- apt-get -o DPkg::Lock::Timeout=600 install -y -q \
            --no-install-recommends "${tools[@]}" >/dev/null
    fi
    if [[ ! -e $cache ]]; then
        mkdir -p "$(dirname "$cache")"
        mkdir -m 0700 "$cache"
    fi
    check_cache
    : >>"$cache/mmdebstrap-$arch.log"
    exec "$watch" --name "apt checks ($arch)" --silence "$silence" --watch "$cache/mmdebstrap-$arch.log" -- \
        unshare --mount --propagation private "$0" --inner --arch "$arch" --repo "$repo"
fi

check_cache
# The system's programs, not a user's (mmdebstrap's helpers run python3 once per package), and
# mmdebstrap's scratch root in the private cache.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin TMPDIR=$cache
stage_start=$(date +%s)
say() { printf 'apt-%s: %s (%ds)\n' "$arch" "$*" $(($(date +%s) - stage_start)); }
# Polls a command every 0.1 s for at most $1 seconds.
wait_for() {
    local tries=$(($1 * 10))
    shift
    until "$@"; do
        ((--tries > 0)) || return 1
        sleep 0.1
    done
}

if [[ $arch != "$(dpkg --print-architecture)" ]]; then
    case $arch in arm64) emulator=aarch64 ;; armhf) emulator=arm ;; *) emulator=$arch ;; esac
    [[ -e /proc/sys/fs/binfmt_misc/qemu-$emulator ]] \
        || { echo "apt-$arch: no binfmt_misc entry qemu-$emulator (qemu-user-static, binfmt-support)" >&2; exit 1; }
fi

# One run per architecture at a time: they would make the same root and share its file names. A
# run of another clone on this machine is waited for (its own steps are bounded).
exec {lock_fd}>"$cache/lock-$arch"
if ! flock -n "$lock_fd"; then
    echo "apt-$arch: waiting for another run for $arch"
    flock "$lock_fd"
fi

# --- the root ------------------------------------------------------------------------------------
# What the packages need from Debian, read from the repository's index, so that the install needs
# no network: their Depends, and their Recommends where no choice is in the root already.
packages=(quarn-common quarnd quarnweb quarn-mqtt)
index_fields() {
    awk -v arch="$arch" -v want="$(printf '%s ' "${packages[@]}")" -v field="$1" '
        BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) wanted[w[i]] = 1 }
        /^Package: / { package = $2 } /^Architecture: / { a = $2 }
        index($0, field ": ") == 1 { value = substr($0, length(field) + 3) }
        /^$/ { if (package in wanted && (a == arch || a == "all")) { print value }
               package = ""; a = ""; value = "" }
    ' <(cat "$repo/Packages"; echo) | tr ',' '\n' | sed 's/([^)]*)//g; s/:any//g; s/^ *//; s/ *$//' | grep -v '^$' || true
}
missing=$(awk -v arch="$arch" -v want="$(printf '%s ' "${packages[@]}")" '
    BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) wanted[w[i]] = 1 }
    /^Package: / { package = $2 } /^Architecture: / && (package in wanted) && ($2 == arch || $2 == "all") { delete wanted[package] }
    END { for (p in wanted) printf "%s ", p }' "$repo/Packages")
[[ -z $missing ]] || { echo "apt-$arch: $repo has no $missing for $arch" >&2; exit 1; }
# lighttpd serves quarnweb; the rest come from the packages.
root_packages=(lighttpd)
add_group() {
    local choice
    for choice in $1; do
        [[ $choice == '|' ]] && continue
        [[ " ${root_packages[*]} " == *" $choice "* ]] && return 0
    done
    choice=${1%% *}
    [[ $choice == quarn* ]] || root_packages+=("$choice")
}
while IFS= read -r group; do add_group "$group"; done < <(index_fields Depends)
while IFS= read -r group; do add_group "$group"; done < <(index_fields Recommends)
root_list=$(printf '%s\n' "${root_packages[@]}" | sort -u | tr '\n' ' ')
root_list=${root_list% }
# Documentation and translations are left out: less to unpack under emulation, nothing run reads.
root_options=(--variant=apt --architectures="$arch" --include="${root_list// /,}"
              --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*'
              --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-include=/usr/share/locale/locale.alias')
root_key=$(printf '%s\n' "$suite" "${root_options[@]}" | sha256sum | cut -c1-16)
root_tar=$cache/root-$arch-$root_key.tar
if [[ ! -s $root_tar ]]; then
    say "making the $arch root ($root_list)"
    rm -f "$cache/root-$arch-"*.tar
    made=$(date +%s)
    "$watch" --name mmdebstrap --silence "$silence" -- mmdebstrap --verbose "${root_options[@]}" "$suite" \
        "$cache/making-$arch.tar" >"$cache/mmdebstrap-$arch.log" 2>&1 \
        || { tail -n 30 "$cache/mmdebstrap-$arch.log" >&2; rm -f "$cache/making-$arch.tar"; exit 1; }
    mv "$cache/making-$arch.tar" "$root_tar"
    say "root made in $(($(date +%s) - made)) s: $(du -m "$root_tar" | cut -f1) MB"
fi

# --- one run: a fresh copy of the root, with /proc, /dev and the repository mounted -----------------
root=$(mktemp -d "$cache/run-$arch.XXXXXX")
mounts=()
pids=()
broker_pid=
broker_dir=
fifo_fd=
cleanup() {
    set +e
    local pid
    for pid in "${pids[@]}" $broker_pid; do kill -TERM "$pid" 2>/dev/null; done
    if [[ -n $fifo_fd ]]; then exec {fifo_fd}>&-; fi
    for pid in "${pids[@]}" $broker_pid; do wait_for 10 ended "$pid"; done
    # Whatever still runs inside the root was started by this run (a web server's children too).
    local left
    left=$(find /proc -mindepth 2 -maxdepth 2 -name root -lname "$root" 2>/dev/null | cut -d/ -f3)
    if [[ -n $left ]]; then
        echo "apt-$arch: killing what still runs in the root: $(for pid in $left; do cat "/proc/$pid/comm"; done 2>/dev/null | tr '\n' ' ')" >&2
        kill -KILL $left 2>/dev/null
    fi
    for pid in "${pids[@]}" $broker_pid; do wait "$pid" 2>/dev/null; done
    local index
    for ((index = ${#mounts[@]} - 1; index >= 0; index--)); do
        umount "${mounts[index]}" 2>/dev/null || umount -l "${mounts[index]}"
    done
    # The root lives on a tmpfs: once that is gone, an empty folder is left (rmdir removes nothing
    # else, should anything still be mounted there).
    rmdir "$root"
    [[ -z $broker_dir ]] || rm -rf "$broker_dir"
}
on_exit() {
    local status=$?
    cleanup
    exit "$status"
}
trap on_exit EXIT
trap 'echo "apt-$arch: stopped by a signal" >&2; exit 130' INT TERM HUP
ended() { [[ ! -e /proc/$1 || $(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) == Z ]]; }

say "unpacking the root"
# On a tmpfs of its own: quick to fill and, at the end, to empty.
mount -t tmpfs -o mode=0755,size=2g quarn-root "$root"
mounts+=("$root")
tar -C "$root" --numeric-owner -xpf "$root_tar"
chmod 0755 "$root"
mount_in() {
    mkdir -p "$root$2"
    mount "${@:3}" "$1" "$root$2"
    mounts+=("$root$2")
}
mount_in proc /proc -t proc
mount_in /dev /dev --bind
mount_in "$repo" /srv/quarn-repo --bind
mount -o remount,bind,ro "$root/srv/quarn-repo"

in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}
# A program in the root as a user of it, in a session of its own, logging to the root's /var/log;
# started_pid is its process id.
started_pid=
start_in_root() {
    local log=$1
    shift
    setsid chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@" \
        >"$root/var/log/$log" 2>&1 </dev/null &
    started_pid=$!
    pids+=("$started_pid")
}

failures=0
passes=0
step_start=
begin() { step_start=$(date +%s%N); }
took() { printf '%d.%ds' $((($(date +%s%N) - step_start) / 1000000000)) $((($(date +%s%N) - step_start) / 100000000 % 10)); }
pass() { echo "PASS $arch $1 ($(took)) ${*:2}"; passes=$((passes + 1)); }
fail() { echo "FAIL $arch $1 ($(took)): ${*:2}"; failures=$((failures + 1)); }

# --- apt: the repository as a user adds it ---------------------------------------------------------
# Only this repository: the root's packages are all there, and nothing may come from elsewhere.
rm -f "$root/etc/apt/sources.list" "$root"/etc/apt/sources.list.d/*
rm -rf "$root/var/lib/apt/lists"
mkdir -p "$root/var/lib/apt/lists/partial" "$root/etc/apt/keyrings"
install -m 0644 "$repo/quarn-archive-keyring.gpg" "$root/etc/apt/keyrings/quarn-archive-keyring.gpg"

# A copy of the repository whose index names another file for quarnd: the same Release and
# signatures, the Packages files rewritten consistently, as one who can change the mirror would.
tampered=$root/srv/quarn-tampered
mkdir -p "$tampered"
cp -a "$repo"/. "$tampered/"
awk '/^Package: quarnd$/ { hit = 1 } hit && /^SHA256: / { $2 = "0" substr($2, 2); hit = 0 } { print }' \
    "$repo/Packages" >"$tampered/Packages"
cmp -s "$repo/Packages" "$tampered/Packages" && { echo "apt-$arch: could not tamper with Packages" >&2; exit 1; }
gzip -9n <"$tampered/Packages" >"$tampered/Packages.gz"
xz -9 <"$tampered/Packages" >"$tampered/Packages.xz"

use_source() { echo "deb [signed-by=$2] file:$1 ./" >"$root/etc/apt/sources.list.d/quarn.list"; }
update() { "$watch" --name "apt-get update" --silence "$silence" -- chroot "$root" /usr/bin/env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 apt-get update >"$root/var/log/apt-update.log" 2>&1; }
no_quarnd_known() { ! in_root apt-cache show quarnd >/dev/null 2>&1; }
apt_said() { grep -E "$1" "$root/var/log/apt-update.log" | head -n 1 | sed "s/^ *//"; }

begin
use_source /srv/quarn-tampered /etc/apt/keyrings/quarn-archive-keyring.gpg
if ! update && [[ -n $(apt_said 'Hash Sum mismatch|unexpected size') ]] && no_quarnd_known; then
    pass refuses-tampered-index "$(apt_said 'Hash Sum mismatch|unexpected size')"
else
    fail refuses-tampered-index "apt did not refuse the Packages file that does not match the signed Release for its hash: $(tail -n 3 "$root/var/log/apt-update.log" | tr '\n' ' ')"
fi

begin
rm -rf "$root/var/lib/apt/lists"/*
mkdir -p "$root/var/lib/apt/lists/partial"
use_source /srv/quarn-repo /usr/share/keyrings/debian-archive-keyring.gpg
if ! update && [[ -n $(apt_said 'NO_PUBKEY|is not signed') ]] && no_quarnd_known; then
    pass refuses-wrong-key "$(apt_said 'NO_PUBKEY|is not signed')"
else
    fail refuses-wrong-key "apt took the repository under Debian's key: $(tail -n 3 "$root/var/log/apt-update.log" | tr '\n' ' ')"
fi

begin
rm -rf "$root/var/lib/apt/lists"/*
mkdir -p "$root/var/lib/apt/lists/partial"
use_source /srv/quarn-repo /etc/apt/keyrings/quarn-archive-keyring.gpg
candidate() { in_root apt-cache policy "$1" | sed -n 's/^ *Candidate: //p'; }
if update && ! grep -qE '^(W|E|Err):' "$root/var/log/apt-update.log" && [[ -n $(candidate quarnd) && $(candidate quarnd) != '(none)' ]]; then
    pass update-verified "quarnd $(candidate quarnd) from $(in_root apt-cache policy quarnd | grep -m1 -o 'file:[^ ]*')"
else
    fail update-verified "$(tail -n 5 "$root/var/log/apt-update.log" | tr '\n' ' ')"
fi

begin
if "$watch" --name "apt-get install" --silence "$silence" -- chroot "$root" /usr/bin/env -i \
        PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q quarnd quarnweb quarn-mqtt >"$root/var/log/apt-install.log" 2>&1; then
    installed=$(in_root dpkg-query -W -f '${Package}:${Architecture}=${Version} ' quarn-common quarnd quarnweb quarn-mqtt)
    wrong=$(in_root dpkg-query -W -f '${Package} ${Architecture}\n' quarnd quarnweb quarn-mqtt | awk -v a="$arch" '$2 != a')
    if [[ -z $wrong ]]; then
        pass install "${installed% }; the root's machine: $(in_root uname -m)"
    else
        fail install "packages of another architecture: $wrong"
    fi
else
    fail install "$(tail -n 5 "$root/var/log/apt-install.log" | tr '\n' ' ')"
    exit 1
fi

# --- the chain: k8055sim, quarnd, quarnweb under lighttpd -----------------------------------------
# The board server's user as the package made it (its numbers in the root need not be the host's);
# its input file's folder as the unit makes it.
quarn_ids=$(in_root id -u quarn):$(in_root id -g quarn)
trace=$root/var/lib/quarn-test/trace
install -d -m 0700 "$root/var/lib/quarn-test" "$root/var/lib/quarn-test/boards"
install -d -m 0750 "$root/run/quarnd"
: >"$trace"
mkfifo -m 0600 "$root/var/lib/quarn-test/board.in"
chown "$quarn_ids" "$root/var/lib/quarn-test" "$root/var/lib/quarn-test/boards" "$root/run/quarnd" "$trace" \
    "$root/var/lib/quarn-test/board.in"
as_quarn=(setpriv --reuid=quarn --regid=quarn "--groups=quarn,quarn-board" --)

trace_lines() { wc -l <"$trace"; }
# True once an output report (command 5) with digital byte $1 arrived after line $2 of the trace.
outputs_reached() { awk -v byte="$1" -v after="$2" 'NR > after && $4 == 5 && $5 == byte { found = 1 } END { exit !found }' "$trace"; }
# Output 3 on, then off again after it: a pulse.
pulsed() { awk -v after="$1" 'NR > after && $4 == 5 { if ($5 == 4) on = 1; else if (on && $5 == 0) off = 1 } END { exit !(on && off) }' "$trace"; }

begin
# The virtual board reads its commands from a pipe this script holds open.
( exec setsid chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin "${as_quarn[@]}" /usr/bin/k8055sim \
    --dir /var/lib/quarn-test/boards --trace /var/lib/quarn-test/trace ) \
    <"$root/var/lib/quarn-test/board.in" >"$root/var/log/k8055sim.log" 2>&1 &
pids+=("$!")
exec {fifo_fd}>"$root/var/lib/quarn-test/board.in"
# quarnd looks for its board once at the start (without systemd to start it again): the board
# must be there before it.
board_ready=no
wait_for 30 grep -qx ready "$root/var/log/k8055sim.log" && board_ready=yes
start_in_root quarnd.log QUARN_BOARD_SIM=/var/lib/quarn-test/boards QUARN_PIPE=/run/quarn/pipeTank \
    "${as_quarn[@]}" /usr/sbin/quarnd --settings /etc/quarn/quarn.ini
quarnd_pid=$started_pid
state() { in_root env QUARN_PIPE=/run/quarn/pipeTank /usr/lib/quarn/quarnweb state 2>/dev/null; }
board_held() { [[ $(state) == *'"board":{"connected":true'* ]]; }
if [[ $board_ready == yes ]] && wait_for 60 board_held; then
    pass server-on-board "k8055sim ready; quarnd holds board 0: $(grep -m1 'K8055 board' "$root/var/log/quarnd.log")"
else
    fail server-on-board "k8055sim: $(tail -n 2 "$root/var/log/k8055sim.log" | tr '\n' ' '); quarnd: $(tail -n 3 "$root/var/log/quarnd.log" | tr '\n' ' ')"
fi

free_port() {
    local port
    for _ in {1..50}; do
        port=$((20000 + RANDOM % 40000))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
    done
    return 1
}

begin
# lighttpd as Debian runs it (its own user, which the deployment guide puts in the group quarn),
# with the package's snippet as lighty-enable-mod would include it.
awk -F: -v OFS=: '$1 == "quarn" { $4 = ($4 == "" ? "www-data" : $4 ",www-data") } { print }' \
    "$root/etc/group" >"$root/etc/group.new" && mv "$root/etc/group.new" "$root/etc/group"
web_port=$(free_port)
cat >"$root/etc/lighttpd/quarn-test.conf" <<CONF
server.modules = ("mod_alias", "mod_setenv")
server.bind = "127.0.0.1"
server.port = $web_port
server.document-root = "/var/www/html"
server.errorlog = "/var/log/lighttpd/error.log"
server.username = "www-data"
server.groupname = "www-data"
mimetype.assign = (".html" => "text/html; charset=utf-8", ".css" => "text/css; charset=utf-8",
                   ".js" => "text/javascript; charset=utf-8")
index-file.names = ("index.html")
include "/etc/lighttpd/conf-available/50-quarnweb.conf"
CONF
start_in_root lighttpd.log /usr/sbin/lighttpd -D -f /etc/lighttpd/quarn-test.conf
web_up() { curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$web_port/quarn/"; }
if wait_for 60 web_up; then
    before=$(trace_lines)
    body=$(curl -sS --max-time 60 -H 'X-Quarn: 1' "http://127.0.0.1:$web_port/cgi-bin/quarnweb?3" 2>&1)
    page=$(curl -sS --max-time 60 "http://127.0.0.1:$web_port/quarn/index.html" 2>&1)
    # The factory settings pulse output 3 for 1 s: on, then off.
    if [[ $body == *"OKAY 3"* ]] && wait_for 20 pulsed "$before"; then
        if [[ $page == "$(cat "$root/usr/share/quarn/web/index.html")" ]]; then
            pass web-pulse "GET /cgi-bin/quarnweb?3 answered OKAY 3; the board saw output 3 on, then off; /quarn/ serves the page"
        else
            fail web-pulse "the pulse reached the board, but /quarn/index.html is not the page"
        fi
    else
        fail web-pulse "answer: $(tr -d '\r' <<<"$body" | grep -o 'OKAY[^<]*\|[A-Z ]\{8,\}' | head -n 1); trace after: $(tail -n +$((before + 1)) "$trace" | tr '\n' '|'); $(tail -n 2 "$root/var/log/lighttpd/error.log" 2>/dev/null | tr '\n' ' ')"
    fi
    begin
    refused=$(curl -s -o /dev/null -w '%{http_code}' --max-time 60 -H 'Referer: http://evil.test/' \
        "http://127.0.0.1:$web_port/cgi-bin/quarnweb?3")
    switched=$(trace_lines)
    sleep 1
    if [[ $refused == 403 ]] && (($(trace_lines) == switched)); then
        pass web-refuses-other-site "a request from another site's page: HTTP $refused, nothing switched"
    else
        fail web-refuses-other-site "HTTP $refused"
    fi
else
    fail web-pulse "lighttpd did not answer on 127.0.0.1:$web_port: $(tail -n 3 "$root/var/log/lighttpd.log" | tr '\n' ' ')"
fi

# --- the MQTT bridge, against mosquitto on the host's loopback (the root shares its network) --------
begin
broker_dir=$(mktemp -d "$cache/broker-$arch.XXXXXX")
broker_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker_port" >"$broker_dir/mosquitto.conf"
setsid mosquitto -c "$broker_dir/mosquitto.conf" >"$broker_dir/mosquitto.log" 2>&1 </dev/null &
broker_pid=$!
broker_up() { mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t quarn-test/ping -m 1 2>/dev/null; }
topic=quarn/quarn-test
if wait_for 20 broker_up; then
    setsid timeout 300 mosquitto_sub -h 127.0.0.1 -p "$broker_port" -v -t "$topic/#" \
        >"$broker_dir/seen" 2>&1 </dev/null &
    pids+=("$!")
    # The bridge as its unit runs it: no user of its own, the group quarn.
    start_in_root quarn-mqtt.log QUARN_PIPE=/run/quarn/pipeTank \
        setpriv --reuid=nobody --regid=nogroup --groups=quarn -- \
        /usr/bin/quarn-mqtt --broker "127.0.0.1:$broker_port" --id quarn-test
    seen() { grep -qx "$topic/$1" "$broker_dir/seen"; }
    if wait_for 60 seen "status online" && wait_for 30 seen "output/3 OFF"; then
        before=$(trace_lines)
        mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t "$topic/command" -m 3
        echo "in 0 0 77 45 678 901" >&"$fifo_fd"
        if wait_for 30 pulsed "$before" && wait_for 30 seen "output/3 ON" && wait_for 30 seen "analog_in/1 77"; then
            pass mqtt "state published (status online, output/3 OFF); a 3 on $topic/command pulsed output 3 at the board and output/3 ON was published; analog input 77 set at the board was published"
        else
            fail mqtt "after the command: trace $(tail -n +$((before + 1)) "$trace" | tr '\n' '|'); published: $(tail -n 8 "$broker_dir/seen" | tr '\n' '|'); bridge: $(tail -n 3 "$root/var/log/quarn-mqtt.log" | tr '\n' ' ')"
        fi
    else
        fail mqtt "the bridge published no state: $(head -n 5 "$broker_dir/seen" | tr '\n' '|'); bridge: $(tail -n 3 "$root/var/log/quarn-mqtt.log" | tr '\n' ' ')"
    fi
else
    fail mqtt "mosquitto did not start on 127.0.0.1:$broker_port: $(tail -n 3 "$broker_dir/mosquitto.log")"
fi

# --- the end: quarnd stopped leaves the outputs off -------------------------------------------------
begin
in_root env QUARN_PIPE=/run/quarn/pipeTank /usr/lib/quarn/quarnweb 3 >/dev/null 2>&1
wait_for 10 outputs_reached 4 0
before=$(trace_lines)
kill -TERM "$quarnd_pid"
wait_for 30 ended "$quarnd_pid"
wait "$quarnd_pid" 2>/dev/null && quarnd_status=0 || quarnd_status=$?
last=$(awk '$4 == 5 { last = $5 } END { print (last == "" ? "none" : last) }' "$trace")
if [[ $last == 0 ]] && ((quarnd_status == 0)); then
    pass stop-all-off "SIGTERM: quarnd exited 0 and left the outputs off"
else
    fail stop-all-off "status $quarnd_status, last outputs byte $last"
fi
say "$passes passed, $failures failed"
((failures == 0 && passes > 0))
