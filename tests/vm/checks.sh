#!/bin/bash
# Runs inside the VM at boot (quarn-vm-checks.service), from the payload disk. Emulates K8055 boards
# as real USB devices (dummy_hcd, a configfs HID gadget, k8055sim --gadget), installs the packages
# as a user would, and checks the device path under systemd and udev. Prints one line per check:
#   VMCHECK PASS name [detail] | VMCHECK FAIL name: why
# then VMCHECKS DONE. VMINFO lines carry what was measured.
set -u
payload=$(cd "$(dirname "$0")" && pwd)
export DEBIAN_FRONTEND=noninteractive
export LC_ALL=C.UTF-8

pass() { echo "VMCHECK PASS $*"; }
fail() { echo "VMCHECK FAIL $1: ${*:2}"; }
info() { echo "VMINFO $*"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    local deadline=$(($(now_ms) + $1 * 1000))
    shift
    until "$@"; do
        (($(now_ms) < deadline)) || return 1
        sleep 0.05
    done
}

report_desc='\x06\x00\xff\x09\x01\xa1\x01\x15\x00\x26\xff\x00\x75\x08\x95\x08\x09\x01\x81\x02\x95\x08\x09\x01\x91\x02\xc0'
gadgets=/sys/kernel/config/usb_gadget

# A K8055 stand-in for board address $1 on the dummy controller dummy_udc.$1, served by k8055sim.
make_gadget() {
    local address=$1 g=$gadgets/k8055_$1
    mkdir -p "$g/strings/0x409" "$g/functions/hid.usb$address" "$g/configs/c.1"
    echo 0x10cf >"$g/idVendor"
    printf '0x%04x\n' $((0x5500 + address)) >"$g/idProduct"
    echo 0x0200 >"$g/bcdUSB"
    echo "quarn test board $address" >"$g/strings/0x409/product"
    local f=$g/functions/hid.usb$address
    echo 0 >"$f/protocol"
    echo 0 >"$f/subclass"
    echo 8 >"$f/report_length"
    printf "$report_desc" >"$f/report_desc"
    echo 100 >"$g/configs/c.1/MaxPower"
    ln -s "$f" "$g/configs/c.1/"
}
plug() { echo "dummy_udc.$1" >"$gadgets/k8055_$1/UDC"; }
unplug() { echo "" >"$gadgets/k8055_$1/UDC"; }

# k8055sim serving /dev/hidgN of board $1: commands through file descriptor 10+$1, output reports
# in /run/sim$1.trace ("micros address 0 b1 .. b8").
start_sim() {
    local address=$1 node
    node=/dev/hidg$(cat "$gadgets/k8055_$address/functions/hid.usb$address/dev" | cut -d: -f2)
    rm -f "/run/sim$address.in" "/run/sim$address.trace"
    mkfifo "/run/sim$address.in"
    touch "/run/sim$address.trace"
    k8055sim --gadget "$node" --address "$address" --trace "/run/sim$address.trace" \
        <"/run/sim$address.in" >"/run/sim$address.out" 2>&1 &
    eval "exec $((10 + address))>/run/sim$address.in"
    wait_for 10 grep -q ready "/run/sim$address.out"
}
sim() { local address=$1; shift; echo "$*" >&$((10 + address)); }
trace_lines() { wc -l <"/run/sim$1.trace"; }
# The digital output byte of the last output report that set the outputs (command 5), or "none".
last_outputs() { awk '$4 == 5 { last = $5 } END { print (last == "" ? "none" : last) }' "/run/sim$1.trace"; }
# True once a report with command 5 and digital byte $2 arrived after line $3 of the trace.
outputs_reached() { awk -v byte="$2" -v after="$3" 'NR > after && $4 == 5 && $5 == byte { found = 1 } END { exit !found }' "/run/sim$1.trace"; }

usb_device() {
    local d
    for d in /sys/bus/usb/devices/*; do
        [[ -e $d/idVendor && $(cat "$d/idVendor") == 10cf && $(cat "$d/idProduct") == "$(printf '%04x' $((0x5500 + $1)))" ]] \
            && { echo "$d"; return 0; }
    done
    return 1
}
usb_node() { local d; d=$(usb_device "$1") && printf '/dev/bus/usb/%03d/%03d\n' "$(cat "$d/busnum")" "$(cat "$d/devnum")"; }

request() { QUARN_PIPE=${QUARN_PIPE:-/run/quarn/pipeTank} /usr/lib/quarn/quarnweb "$@"; }
state() { request state; }
main_pid() { systemctl show -p MainPID --value "$1"; }
# Whether the server holds board $1 (default 0): its state document's board member, or, from a
# server without one, its last log line about the board.
board_connected() {
    local unit=quarnd.service document
    [[ ${1:-0} != 0 ]] && unit=quarnd@$1.service
    document=$(QUARN_PIPE=/run/quarn/pipeTank$([[ ${1:-0} != 0 ]] && echo "$1") request state 2>/dev/null)
    [[ $document == '{'* ]] || return 1
    if [[ $document == *'"board":'* ]]; then
        [[ $document == *'"board":{"connected":true'* ]]
    else
        journalctl -u "$unit" -b --no-pager -o cat | grep 'K8055 board' | tail -n 1 \
            | grep -qE 'found at address|back|opened again'
    fi
}

info "kernel $(uname -r), $(nproc) CPU, booted in $(cut -d' ' -f1 /proc/uptime) s"

# --- scripts/setup.sh's installs, after a boot --------------------------------------------------
# Run in the image's chroot (root-setup.sh): the service of what it newly installed stays off at
# boot, one the machine had keeps its state; nothing of ours listens on TCP.
listening_ports() {
    local file hex
    for file in /proc/net/tcp /proc/net/tcp6; do
        while read -r _ address _ state _; do
            [[ $state == 0A ]] || continue
            hex=${address##*:}
            echo $((16#$hex))
        done < <(tail -n +2 "$file")
    done | sort -nu | tr '\n' ' '
}
setup_states=$(tr '\n' ' ' </var/lib/quarn-vm/setup-states 2>/dev/null)
ports=$(listening_ports)
lighttpd_state=$(systemctl is-active lighttpd.service 2>/dev/null)
if [[ $setup_states == "lighttpd disabled apache2 enabled " && $lighttpd_state != active \
        && " $ports" != *" 80 "* && " $ports" != *" 1883 "* ]]; then
    pass setup-leaves-services-off "after the boot: $setup_states; lighttpd $lighttpd_state; listening on TCP: ${ports:-nothing}"
else
    fail setup-leaves-services-off "states after setup.sh: '$setup_states'; lighttpd $lighttpd_state; listening: $ports; $(tail -n 3 /var/lib/quarn-vm/setup.log 2>/dev/null | tr '\n' ' ')"
fi

# --- the emulated board -------------------------------------------------------------------------
modprobe dummy_hcd num=2 && modprobe libcomposite || { fail gadget "cannot load dummy_hcd or libcomposite"; }
mountpoint -q /sys/kernel/config || mount -t configfs configfs /sys/kernel/config
make_gadget 0 && make_gadget 1
plug 0
if wait_for 20 usb_device 0 >/dev/null; then
    pass gadget "board 0 enumerated at $(usb_device 0)"
else
    fail gadget "no USB device 10cf:5500 within 20 s"
fi
udevadm settle --timeout=30

# The kernel's HID core leaves these ids alone; whatever it binds instead must not make a hidraw node.
dev=$(usb_device 0)
interface_driver=none
[[ -e $dev/${dev##*/}:1.0/driver ]] && interface_driver=$(basename "$(readlink "$dev/${dev##*/}:1.0/driver")")
info "driver bound to the board's interface by the kernel: $interface_driver"
if compgen -G '/dev/hidraw*' >/dev/null || [[ $interface_driver == usbhid ]]; then
    fail no-hid-driver "the kernel gave the board a HID node: $(ls /dev/hidraw* 2>/dev/null) driver $interface_driver"
else
    pass no-hid-driver "no hidraw node; interface driver: $interface_driver"
fi

# --- the packages, installed as a user would ------------------------------------------------------
# Their dependencies are in the image already: apt needs no network.
install_start=$(now_ms)
mkdir -p /root/debs /var/cache/apt/archives/partial
cp "$payload"/debs/*.deb /root/debs/
if timeout 300 apt-get install -y -q /root/debs/quarn-common_*.deb /root/debs/quarnd_*.deb \
        /root/debs/quarnweb_*.deb /root/debs/quarn-mqtt_*.deb >/run/apt.log 2>&1; then
    pass install "apt-get install of the packages took $(($(now_ms) - install_start)) ms"
else
    fail install "apt-get install failed: $(tail -n 5 /run/apt.log | tr '\n' ' ')"
fi
udevadm settle --timeout=30
# The board's behaviour: the packaged k8055sim serving the gadget's node.
start_sim 0 || fail k8055sim "k8055sim --gadget did not start: $(cat /run/sim0.out)"

node=$(usb_node 0)
node_mode=$(stat -c '%a %G' "$node" 2>/dev/null)
# (uaccess, for the user at the seat, comes with the window's package, not installed here.)
if [[ $node_mode == "660 quarn-board" ]]; then
    pass udev-rule "$node is $node_mode"
else
    fail udev-rule "$node is '$node_mode'"
fi

# Trigger 3 stays on until switched off (timer mode 0), so what the board holds after an ending is
# the ending's doing, not a pulse's.
settings=/etc/quarn/quarn.ini
sed -i '27s/^1/0/' "$settings"
sed -n 27p "$settings" | grep -q '^0' || fail settings "cannot set trigger 3's timer mode"

# --- the service ----------------------------------------------------------------------------------
start=$(now_ms)
if timeout 120 systemctl start quarnd.service; then
    ready_ms=$(($(now_ms) - start))
    info "time to READY with the gadget board: $ready_ms ms"
    status=$(systemctl show -p StatusText --value quarnd.service)
    if [[ $(systemctl show -p Type --value quarnd.service) == notify && -n $status ]]; then
        pass service-ready "Type=notify READY in $ready_ms ms; STATUS: $status"
    else
        fail service-ready "no STATUS line after READY"
    fi
else
    fail service-ready "systemctl start quarnd failed: $(journalctl -u quarnd -b --no-pager | tail -n 5 | tr '\n' ' ')"
fi
if wait_for 10 board_connected; then
    pass board-found "the server holds the board: $(journalctl -u quarnd -b --no-pager -o cat | grep -m1 'K8055 board')"
else
    fail board-found "state: $(state | head -c 300); journal: $(journalctl -u quarnd -b --no-pager -o cat | tail -n 3 | tr '\n' ' ')"
fi

# --- requests reach the board ---------------------------------------------------------------------
usermod -aG quarn www-data
before=$(trace_lines 0)
start=$(now_ms)
request 3 >/run/request.out 2>&1
reply_ms=$(($(now_ms) - start))
if wait_for 5 outputs_reached 0 4 "$before"; then
    pass request-switches "quarnweb 3 put output 3 on at the gadget (reply in $reply_ms ms)"
else
    fail request-switches "no output report with output 3 on; reply: $(head -c 200 /run/request.out); trace: $(tail -n 2 /run/sim0.trace)"
fi

# Round trip through the USB stack, 20 requests switching output 3 on and off: from the start of
# quarnweb to its reply, and to the output report's arrival at the gadget (k8055sim stamps its trace
# lines with the Unix time). quarnweb asking for the state, which reaches no board, is the baseline.
micros() { echo "${EPOCHREALTIME/./}"; }
# The time stamp of the first report after line $2 that set the digital outputs to $3.
arrival() { awk -v after="$2" -v byte="$3" 'NR > after && $4 == 5 && $5 == byte { print $1; exit }' "/run/sim$1.trace"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : "none") }'; }
replies=() reports=() states=()
for i in $(seq 1 20); do
    byte=$(((i % 2) ? 0 : 4))
    before=$(trace_lines 0)
    start=$(micros)
    request $(((i % 2) ? 30 : 3)) >/dev/null 2>&1
    replies+=($(($(micros) - start)))
    wait_for 5 outputs_reached 0 "$byte" "$before" && reports+=($(($(arrival 0 "$before" "$byte") - start)))
    start=$(micros)
    state >/dev/null
    states+=($(($(micros) - start)))
done
if ((${#reports[@]} == 20)); then
    info "request round trip, 20 runs, median us: quarnweb reply $(printf '%s\n' "${replies[@]}" | median)," \
        "output report at the gadget $(printf '%s\n' "${reports[@]}" | median)," \
        "quarnweb state (no board) $(printf '%s\n' "${states[@]}" | median)"
    pass round-trips "20 requests each reached the gadget"
else
    fail round-trips "only ${#reports[@]} of 20 requests reached the gadget"
fi

# Through Apache with the packaged snippet.
if a2enmod -q cgid headers >/dev/null && a2enconf -q quarnweb >/dev/null && timeout 60 systemctl restart apache2; then
    request 30 >/dev/null 2>&1
    before=$(trace_lines 0)
    # The header is the board page's own sign that a request comes from this site.
    code=$(curl -s -o /run/apache.out -w '%{http_code}' -H 'X-Quarn: 1' 'http://127.0.0.1/cgi-bin/quarnweb?3')
    if [[ $code == 200 ]] && wait_for 5 outputs_reached 0 4 "$before"; then
        pass apache-request "GET /cgi-bin/quarnweb?3 through Apache switched output 3 on"
    else
        fail apache-request "HTTP $code: $(head -c 200 /run/apache.out)"
    fi
else
    fail apache-request "cannot enable the snippet or start Apache"
fi

# Inputs set at the gadget reach the state document and the input file.
# The file's last four lines are counters 1 and 2 and analog inputs 1 and 2 (CR LF line ends).
input_file_shows() { [[ $(tr -d '\r' </run/quarnd/CARD0-INS.txt 2>/dev/null | tail -n 4 | tr '\n' ' ') == "678 901 123 45 " ]]; }
sim 0 in 0 0 123 45 678 901
start=$(now_ms)
state_shows_analog() { state | grep -q '"analog_in":\[123,45\]'; }
if wait_for 15 input_file_shows && wait_for 5 state_shows_analog; then
    pass inputs "analog 123 45 and counters 678 901 reached the input file and the state document in $(($(now_ms) - start)) ms"
else
    fail inputs "input file: $(tr '\r\n' ' ' </run/quarnd/CARD0-INS.txt 2>/dev/null); state: $(state | grep -o '"analog_in":[^]]*]'); k8055sim: $(tr '\n' ' ' </run/sim0.out) waits in $(cat /proc/"$(pgrep -f 'hidg0')"/wchan)"
fi

# The MQTT bridge's unit as shipped, against mosquitto on this machine: a command switches the
# output at the gadget and an input set at the gadget is published.
if timeout 60 systemctl start mosquitto.service quarn-mqtt.service; then
    # The bridge's default id names the host too, so that two hosts never share one.
    topic=quarn/k8055-0-$(hostname -s)
    bridge_online() { [[ $(mosquitto_sub -h 127.0.0.1 -C 1 -W 2 -t "$topic/status" 2>/dev/null) == online ]]; }
    wait_for 60 bridge_online || info "the bridge did not say online within 60 s"
    timeout 20 mosquitto_sub -h 127.0.0.1 -C 1 -t "$topic/result" >/run/mqtt-result.out 2>&1 &
    sub=$!
    sleep 2
    request 30 >/dev/null 2>&1
    before=$(trace_lines 0)
    mosquitto_pub -h 127.0.0.1 -t "$topic/command" -m 3
    switched=no
    wait_for 10 outputs_reached 0 4 "$before" && switched=yes
    wait "$sub"
    sim 0 in 0 0 77 45 678 901
    published=$(timeout 20 bash -c "until mosquitto_sub -h 127.0.0.1 -C 1 -W 2 -t '$topic/analog_in/1' 2>/dev/null | grep -qx 77; do sleep 0.5; done && echo yes")
    if [[ $switched == yes && $(cat /run/mqtt-result.out) == *'"code"'* && $published == yes ]]; then
        pass mqtt "a command on $topic/command switched output 3 (result $(cat /run/mqtt-result.out)); analog input 77 was published"
    else
        fail mqtt "switched: $switched; result: $(cat /run/mqtt-result.out); analog input published: ${published:-no}; $(journalctl -u quarn-mqtt -b --no-pager -o cat | tail -n 3 | tr '\n' ' ')"
    fi
    systemctl stop quarn-mqtt.service mosquitto.service
else
    fail mqtt "cannot start mosquitto and quarn-mqtt: $(journalctl -u quarn-mqtt -b --no-pager -o cat | tail -n 3 | tr '\n' ' ')"
fi
sim 0 in 0 0 123 45 678 901

# Modes of the socket folder, the socket and the input file; who may ask.
# The socket folder as the packaged tmpfiles line gives it (mode without the leading 0).
folder=$(awk '$1 == "d" && $2 == "/run/quarn" { sub(/^0/, "", $3); print $3 " " $4 ":" $5 }' /usr/lib/tmpfiles.d/quarn.conf)
modes="$(stat -c '%a %U:%G' /run/quarn) / $(stat -c '%a %G' /run/quarn/pipeTank) / $(stat -c '%a %U:%G' /run/quarnd) / $(stat -c '%a %U:%G' /run/quarnd/CARD0-INS.txt)"
if [[ -n $folder && $modes == "$folder / 660 quarn / 750 quarn:quarn / 640 quarn:quarn" ]]; then
    pass modes "$modes"
else
    fail modes "$modes (the tmpfiles line gives /run/quarn $folder)"
fi
www=$(runuser -u www-data -- /usr/lib/quarn/quarnweb state 2>&1)
outsider=$(runuser -u nobody -- /usr/lib/quarn/quarnweb state 2>&1)
if [[ $www == *'"address":0'* && $outsider != *'"address"'* ]]; then
    pass who-may-ask "www-data (group quarn) reads the state; nobody is refused"
else
    fail who-may-ask "www-data: $(head -c 120 <<<"$www"); nobody: $(head -c 120 <<<"$outsider")"
fi

# A second server on the same board is refused.
second=$(QUARN_PIPE=/run/second-pipe timeout 30 /usr/sbin/quarnd --address 0 --settings "$settings" 2>&1)
second_status=$?
if ((second_status == 7)); then
    pass second-server "refused with status $second_status: $(tail -n 1 <<<"$second")"
else
    fail second-server "status $second_status, not 7: $(tail -n 2 <<<"$second" | tr '\n' ' ')"
fi

# The service started while another server holds the board ends with 7 and is retried: once the
# other one lets go it has the board, without a plug event.
timeout 60 systemctl stop quarnd.service
QUARN_PIPE=/run/holder-pipe /usr/sbin/quarnd --address 0 --settings "$settings" >/run/holder.log 2>&1 &
holder=$!
wait_for 20 test -S /run/holder-pipe || fail busy-board-retried "the holding server did not start: $(cat /run/holder.log)"
timeout 60 systemctl start quarnd.service >/dev/null 2>&1
busy_status=$(systemctl show -p ExecMainStatus --value quarnd.service)
kill -TERM "$holder"
wait "$holder"
released=$(now_ms)
if [[ $busy_status == 7 ]] && wait_for 30 board_connected 0 && [[ $(systemctl is-active quarnd.service) == active ]]; then
    pass busy-board-retried "held: status 7; the service had the board $(($(now_ms) - released)) ms after the holder ended"
else
    fail busy-board-retried "status while held $busy_status; now $(systemctl is-active quarnd.service): $(journalctl -u quarnd.service -b -o cat | tail -n 3 | tr '\n' ' ')"
    timeout 60 systemctl restart quarnd.service
fi

# Unplugging (unbinding the gadget from its controller) and plugging back: one log line each way,
# back within 1 s (from the bind to the server's line saying so, both on the wall clock).
journal_since() { journalctl -u quarnd.service -b --no-pager -o short-unix --since "@$1" | grep -v '^-- '; }
request 3 >/dev/null 2>&1
sleep 1
unplugged=$(micros)
unplug 0
sleep 3
away=$(journal_since "${unplugged:0:10}" | awk -v t="$unplugged" '{ split($1, p, "."); if (p[1] p[2] >= t) print }')
plugged=$(micros)
plug 0
wait_for 10 board_connected
connected=$?
sleep 2
back=$(journal_since "${plugged:0:10}" | awk -v t="$plugged" '{ split($1, p, "."); if (p[1] p[2] >= t) print }')
away_lines=$(grep -c . <<<"$away")
back_lines=$(grep -c . <<<"$back")
if grep -q ' back' <<<"$back"; then
    first=$(grep -m1 ' back' <<<"$back" | cut -d' ' -f1)
    replug_ms=$(((${first/./} - plugged) / 1000))
    info "re-plug recovery (bind to the server's line): $replug_ms ms"
else
    replug_ms=none
fi
# The board is back in about 0.9 s (the reconnector tries every 500 ms and waits for udev); the
# bound leaves room for a slow machine, and the figure is reported above.
if ((connected == 0 && away_lines == 1 && back_lines == 1)) && [[ $replug_ms != none ]] && ((replug_ms <= 3000)); then
    pass replug "back in $replug_ms ms; logged: $(cut -d' ' -f3- <<<"$away" | tr '\n' ' ')/ $(cut -d' ' -f3- <<<"$back")"
else
    fail replug "connected: $((connected == 0)); back after: $replug_ms ms; lines while away: $away_lines ($(tr '\n' ' ' <<<"$away")); after plugging back: $back_lines ($(tr '\n' ' ' <<<"$back"))"
fi
journalctl -u quarnd -b --no-pager -o cat | tail -n 4 | sed 's/^/VMINFO quarnd: /'

# A crash leaves the outputs off, and the service comes back.
request 3 >/dev/null 2>&1
wait_for 5 bash -c '[[ $(awk '\''$4 == 5 { last = $5 } END { print last }'\'' /run/sim0.trace) == 4 ]]'
pid=$(main_pid quarnd.service)
kill -SEGV "$pid"
sleep 1
if [[ $(last_outputs 0) == 0 ]]; then
    pass crash-all-off "after kill -SEGV the last output report is all off"
else
    fail crash-all-off "last outputs byte after the crash: $(last_outputs 0)"
fi
if wait_for 30 bash -c "[[ \$(systemctl show -p MainPID --value quarnd.service) != 0 && \$(systemctl show -p MainPID --value quarnd.service) != $pid && \$(systemctl is-active quarnd.service) == active ]]"; then
    pass restart-on-failure "restarted after SIGSEGV (result $(systemctl show -p NRestarts --value quarnd.service) restarts)"
else
    fail restart-on-failure "state $(systemctl is-active quarnd.service)"
fi

# The watchdog restarts a server that stopped answering.
wait_for 10 board_connected
pid=$(main_pid quarnd.service)
kill -STOP "$pid"
if wait_for 60 bash -c "[[ \$(systemctl show -p MainPID --value quarnd.service) != $pid && \$(systemctl is-active quarnd.service) == active ]]"; then
    pass watchdog "a stopped server was replaced"
else
    kill -CONT "$pid" 2>/dev/null
    fail watchdog "still $pid, $(systemctl is-active quarnd.service)"
fi

# systemctl stop leaves the outputs off.
wait_for 10 board_connected
request 3 >/dev/null 2>&1
wait_for 5 bash -c '[[ $(awk '\''$4 == 5 { last = $5 } END { print last }'\'' /run/sim0.trace) == 4 ]]'
timeout 60 systemctl stop quarnd.service
if [[ $(last_outputs 0) == 0 ]]; then
    pass stop-all-off "systemctl stop left the outputs off"
else
    fail stop-all-off "last outputs byte after stop: $(last_outputs 0)"
fi

# A board plugged in starts its enabled service; quarnd@1 serves it beside quarnd@0.
timeout 60 systemctl start quarnd@0.service
cp "$settings" /etc/quarn/quarn-1.ini
systemctl enable quarnd@1.service 2>/dev/null
plug 1
wait_for 20 usb_device 1 >/dev/null
start_sim 1
if wait_for 30 bash -c '[[ $(systemctl is-active quarnd@1.service) == active ]]'; then
    pass plug-starts-service "quarnd@1 started when board 1 was plugged in"
else
    fail plug-starts-service "quarnd@1 is $(systemctl is-active quarnd@1.service) 30 s after plugging board 1"
    timeout 60 systemctl start quarnd@1.service
fi
before0=$(trace_lines 0)
before1=$(trace_lines 1)
QUARN_PIPE=/run/quarn/pipeTank1 request 3 >/dev/null 2>&1
if wait_for 5 outputs_reached 1 4 "$before1" && QUARN_PIPE=/run/quarn/pipeTank0 request 3 >/dev/null 2>&1 \
        && wait_for 5 outputs_reached 0 4 "$before0"; then
    pass two-boards "quarnd@0 and quarnd@1 each switch their own board"
else
    fail two-boards "board 1 trace: $(tail -n 1 /run/sim1.trace); board 0 trace: $(tail -n 1 /run/sim0.trace)"
fi

systemctl stop quarnd@0.service quarnd@1.service apache2.service
echo "VMCHECKS DONE"
# The unit powers the machine off; should that hang, no delay here matters to the result.
