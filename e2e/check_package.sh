#!/usr/bin/env bash
# Checks the Debian packages that dpkg-buildpackage made (packaging/build-packages.sh, the deb
# target) in FOLDER: lintian on each, their contents, control files and maintainer scripts;
# installs them into a scratch root with dpkg -x, makes the groups, the user and the socket folder
# there with the packages' own sysusers.d and tmpfiles.d files, checks the units with
# systemd-analyze (verify, and security: exposure at most 2.0, USB device nodes the only devices),
# and runs the installed programs from there: quarnweb alone, then k8055sim, the board server and
# quarnweb together.
#
#   check_package.sh --debs FOLDER
set -uo pipefail
source "$(dirname "$0")/common.sh"

debs=
while (($# > 0)); do
    case $1 in
        --debs) debs=$2; shift 2 ;;
        *) e2e_die "unknown argument $1" ;;
    esac
done
[[ -n $debs ]] || e2e_die "usage: check_package.sh --debs FOLDER"
debs=$(e2e_absolute "$debs")

e2e_require_programs dpkg-deb dpkg lintian desktop-file-validate \
    systemd-analyze systemd-tmpfiles systemd-sysusers
e2e_make_scratch

version=$(dpkg-parsechangelog -l "$e2e_source_dir/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
declare -A deb=(
    [quarn-common]=$debs/quarn-common_${version}_all.deb
    [quarnd]=$debs/quarnd_${version}_${arch}.deb
    [quarn]=$debs/quarn_${version}_${arch}.deb
    [quarnweb]=$debs/quarnweb_${version}_${arch}.deb
    [quarn-mqtt]=$debs/quarn-mqtt_${version}_${arch}.deb
)
for package in "${!deb[@]}"; do
    [[ -f ${deb[$package]} ]] || e2e_die "no package ${deb[$package]##*/} in $debs: $(ls "$debs")"
done
e2e_log "checking ${deb[*]##*/}"

# lintian as a Debian maintainer runs it: no error and no warning; an override only with a
# comment line above it that gives the reason.
for package in "${!deb[@]}"; do
    lintian --fail-on error,warning --display-level '>=warning' "${deb[$package]}" \
        >"$scratch/lintian-$package.log" 2>&1 \
        || e2e_fail "lintian $package: $(cat "$scratch/lintian-$package.log")"
    ! grep -E '^[EW]:' "$scratch/lintian-$package.log" \
        || e2e_fail "lintian $package reports errors or warnings"
done
for package in "${!deb[@]}"; do
    overrides=$(dpkg-deb --fsys-tarfile "${deb[$package]}" | tar -xO "./usr/share/lintian/overrides/$package" 2>/dev/null)
    awk '/^[^#]/ && previous !~ /^# ./ { bad = 1 } { previous = $0 } END { exit bad }' <<<"$overrides" \
        || e2e_fail "$package: a lintian override without a reason above it: $overrides"
done

# Every file of each package with its mode, in path order; all owned by root.
declare -A expected_files
expected_files[quarn-common]='-rw-r--r-- ./usr/lib/sysusers.d/quarn.conf
-rw-r--r-- ./usr/lib/tmpfiles.d/quarn.conf
-rw-r--r-- ./usr/lib/udev/rules.d/60-quarn.rules
-rw-r--r-- ./usr/share/doc/quarn-common/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/quarn-common/copyright
-rw-r--r-- ./usr/share/doc/quarn-common/deployment.md
-rw-r--r-- ./usr/share/lintian/overrides/quarn-common
-rw-r--r-- ./usr/share/man/man5/quarn.ini.5.gz'
expected_files[quarnd]='-rw-r--r-- ./etc/quarn/quarn.ini
-rwxr-xr-x ./usr/bin/k8055sim
-rw-r--r-- ./usr/lib/systemd/system/quarnd.service
-rw-r--r-- ./usr/lib/systemd/system/quarnd@.service
-rw-r--r-- ./usr/lib/sysusers.d/quarnd.conf
-rwxr-xr-x ./usr/sbin/quarnd
-rw-r--r-- ./usr/share/doc/quarnd/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/quarnd/copyright
-rw-r--r-- ./usr/share/lintian/overrides/quarnd
-rw-r--r-- ./usr/share/man/man1/k8055sim.1.gz
-rw-r--r-- ./usr/share/man/man8/quarnd.8.gz'
expected_files[quarn]='-rwxr-xr-x ./usr/bin/quarn
-rw-r--r-- ./usr/lib/systemd/user/quarn.service
-rw-r--r-- ./usr/lib/udev/rules.d/61-quarn-seat.rules
-rw-r--r-- ./usr/share/applications/quarn.desktop
-rw-r--r-- ./usr/share/doc/quarn/README.md
-rw-r--r-- ./usr/share/doc/quarn/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/quarn/copyright
-rw-r--r-- ./usr/share/icons/hicolor/16x16/apps/quarn.png
-rw-r--r-- ./usr/share/icons/hicolor/32x32/apps/quarn.png
-rw-r--r-- ./usr/share/icons/hicolor/48x48/apps/quarn.png
-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/quarn.svg
-rw-r--r-- ./usr/share/lintian/overrides/quarn
-rw-r--r-- ./usr/share/man/man1/quarn.1.gz'
expected_files[quarnweb]='-rw-r--r-- ./etc/apache2/conf-available/quarnweb.conf
-rw-r--r-- ./etc/lighttpd/conf-available/50-quarnweb.conf
-rwxr-xr-x ./usr/lib/quarn/quarnweb
-rw-r--r-- ./usr/share/doc/quarnweb/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/quarnweb/copyright
-rw-r--r-- ./usr/share/lintian/overrides/quarnweb
-rw-r--r-- ./usr/share/man/man8/quarnweb.8.gz
-rw-r--r-- ./usr/share/quarn/web/history.js
-rw-r--r-- ./usr/share/quarn/web/index.html
-rw-r--r-- ./usr/share/quarn/web/logbook.css
-rw-r--r-- ./usr/share/quarn/web/logbook.js
-rw-r--r-- ./usr/share/quarn/web/names.js
-rw-r--r-- ./usr/share/quarn/web/quarn.css
-rw-r--r-- ./usr/share/quarn/web/quarn.js
-rw-r--r-- ./usr/share/quarn/web/rules.js'
expected_files[quarn-mqtt]='-rw-r--r-- ./etc/quarn/mqtt.conf
-rwxr-xr-x ./usr/bin/quarn-mqtt
-rw-r--r-- ./usr/lib/systemd/system/quarn-mqtt.service
-rw-r--r-- ./usr/share/doc/quarn-mqtt/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/quarn-mqtt/copyright
-rw-r--r-- ./usr/share/lintian/overrides/quarn-mqtt
-rw-r--r-- ./usr/share/man/man8/quarn-mqtt.8.gz'
declare -A expected_conffiles=(
    [quarn-common]=
    [quarnd]=/etc/quarn/quarn.ini
    [quarn]=
    [quarnweb]=$'/etc/apache2/conf-available/quarnweb.conf\n/etc/lighttpd/conf-available/50-quarnweb.conf'
    [quarn-mqtt]=/etc/quarn/mqtt.conf
)
for package in "${!deb[@]}"; do
    dpkg-deb -c "${deb[$package]}" >"$scratch/contents-$package" || e2e_die "dpkg-deb cannot list $package"
    actual_files=$(awk '$1 !~ /^d/ { print $1, $6 }' "$scratch/contents-$package" | LC_ALL=C sort -k2)
    [[ $actual_files == "${expected_files[$package]}" ]] \
        || e2e_fail "$package contents differ:$(diff <(echo "${expected_files[$package]}") <(echo "$actual_files"))"
    awk '$2 != "root/root" { bad = 1 } END { exit bad }' "$scratch/contents-$package" \
        || e2e_fail "$package entries not owned by root: $(awk '$2 != "root/root"' "$scratch/contents-$package")"
    [[ $(dpkg-deb -f "${deb[$package]}" Package) == "$package" ]] || e2e_fail "${deb[$package]} is not $package"

    control=$scratch/control-$package
    dpkg-deb -e "${deb[$package]}" "$control" || e2e_die "dpkg-deb cannot extract the control files of $package"
    [[ $(cat "$control/conffiles" 2>/dev/null) == "${expected_conffiles[$package]}" ]] \
        || e2e_fail "$package conffiles: $(cat "$control/conffiles" 2>&1)"
    for script in "$control"/{preinst,postinst,prerm,postrm}; do
        [[ -e $script ]] || continue
        [[ -x $script ]] && sh -n "$script" || e2e_fail "$package ${script##*/} is not executable or not valid sh"
    done
done

# The maintainer scripts that debhelper writes with ours: groups, user and socket folder made at
# configure, and the udev rule applied after the groups exist; no service enabled or started at
# installation, the running ones restarted at an upgrade and stopped at removal.
script() { cat "$scratch/control-$1/$2" 2>/dev/null; }
[[ $(script quarn-common postinst) == *"systemd-sysusers "*"quarn.conf"* \
    && $(script quarn-common postinst) == *"systemd-tmpfiles "*"--create quarn.conf"* ]] \
    || e2e_fail "quarn-common postinst makes no groups or no socket folder: $(script quarn-common postinst)"
awk '/systemd-sysusers/ { users = NR } /udevadm trigger/ { trigger = NR } END { exit !(users && trigger > users) }' \
    <<<"$(script quarn-common postinst)" || e2e_fail "quarn-common postinst applies the udev rule before the groups exist"
[[ $(script quarnd postinst) == *"systemd-sysusers "*"quarnd.conf"* ]] \
    || e2e_fail "quarnd postinst makes no user: $(script quarnd postinst)"
for package in quarnd quarn-mqtt; do
    unit=$package.service
    [[ $(script "$package" postinst) == *"try-restart $unit"* || $(script "$package" postinst) == *"try-restart '$unit'"* ]] \
        || e2e_fail "$package postinst does not restart $unit at an upgrade: $(script "$package" postinst)"
    ! grep -Eq 'deb-systemd-invoke (start|restart) |systemctl( --system)? (enable|start)' <<<"$(script "$package" postinst)" \
        || e2e_fail "$package postinst enables or starts a service: $(script "$package" postinst)"
    grep -Eq "deb-systemd-invoke stop .*$unit" <<<"$(script "$package" prerm)" \
        || e2e_fail "$package prerm does not stop $unit: $(script "$package" prerm)"
done
grep -q "deb-systemd-invoke stop .*'quarnd@\*.service'" <<<"$(script quarnd prerm)" \
    || e2e_fail "quarnd prerm does not stop the single boards' servers: $(script quarnd prerm)"
grep -q 'apache2_invoke enmod headers' <<<"$(script quarnweb postinst)" \
    || e2e_fail "quarnweb postinst does not turn on mod_headers: $(script quarnweb postinst)"

# A headless machine installs no Qt; each server brings the common files.
depends() { dpkg-deb -f "${deb[$1]}" Depends; }
[[ $(depends quarnd) != *qt6* ]] || e2e_fail "quarnd depends on Qt: $(depends quarnd)"
# lsusb, the guide's first diagnostic step.
[[ $(dpkg-deb -f "${deb[quarn-common]}" Recommends) == usbutils ]] \
    || e2e_fail "quarn-common Recommends: $(dpkg-deb -f "${deb[quarn-common]}" Recommends)"
[[ $(depends quarnd) == *libusb-1.0-0* ]] || e2e_fail "quarnd Depends lacks libusb: $(depends quarnd)"
[[ $(depends quarn) == *libqt6widgets6* && $(depends quarn) == *libusb-1.0-0* ]] \
    || e2e_fail "quarn Depends lacks Qt or libusb: $(depends quarn)"
[[ $(depends quarn-mqtt) == *libmosquitto1* && $(depends quarn-mqtt) != *qt6* ]] \
    || e2e_fail "quarn-mqtt Depends: $(depends quarn-mqtt)"
for package in quarnd quarn quarnweb quarn-mqtt; do
    [[ $(depends "$package") == *"quarn-common (= $version)"* ]] \
        || e2e_fail "$package does not depend on quarn-common: $(depends "$package")"
done

root=$scratch/root
for package in "${!deb[@]}"; do
    dpkg -x "${deb[$package]}" "$root" || e2e_die "dpkg -x $package failed"
done

# The desktop entry and the user unit as their own tools read them.
desktop-file-validate "$root/usr/share/applications/quarn.desktop" >"$scratch/desktop.log" 2>&1 \
    && ! [[ -s $scratch/desktop.log ]] || e2e_fail "desktop entry: $(cat "$scratch/desktop.log")"
mkdir -m 0700 "$scratch/unit"
sed "s|^ExecStart=/usr/bin/quarn|ExecStart=$root/usr/bin/quarn|" \
    "$root/usr/lib/systemd/user/quarn.service" >"$scratch/unit/quarn.service"
XDG_RUNTIME_DIR=$scratch/unit MANPATH=$root/usr/share/man systemd-analyze verify --user "$scratch/unit/quarn.service" \
    >"$scratch/unit.log" 2>&1 && ! [[ -s $scratch/unit.log ]] \
    || e2e_fail "user unit: $(cat "$scratch/unit.log")"

# The system units: systemd-analyze verify with the program and the manual pages at their place
# in the scratch root, and the security rating of the units as installed.
mkdir -m 0700 "$scratch/system"
for unit in quarnd.service quarnd@.service; do
    sed "s|^ExecStart=/usr/sbin/quarnd|ExecStart=$root/usr/sbin/quarnd|" \
        "$root/usr/lib/systemd/system/$unit" >"$scratch/system/$unit"
done
cp "$scratch/system/quarnd@.service" "$scratch/system/quarnd@1.service"
for unit in quarnd.service quarnd@1.service; do
    MANPATH=$root/usr/share/man systemd-analyze verify "$scratch/system/$unit" >"$scratch/verify.log" 2>&1 && ! [[ -s $scratch/verify.log ]] \
        || e2e_fail "systemd-analyze verify $unit: $(cat "$scratch/verify.log")"
done
cp "$root/usr/lib/systemd/system/quarnd@.service" "$scratch/system/installed@1.service"
for unit in "$root/usr/lib/systemd/system/quarnd.service" "$scratch/system/installed@1.service"; do
    systemd-analyze security --offline=true --no-pager "$unit" >"$scratch/security.log" 2>&1 \
        || e2e_fail "systemd-analyze security ${unit##*/}: $(tail -n 5 "$scratch/security.log")"
    exposure=$(sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p' "$scratch/security.log")
    [[ -n $exposure ]] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' \
        || e2e_fail "${unit##*/} exposure '$exposure', at most 2.0 wanted: $(grep '✗' "$scratch/security.log")"
    # systemd's own view of the device list: the USB devices' nodes and nothing else.
    grep -qE '^✗ DeviceAllow=.*device ACL with some special devices: char-usb_device:rw +[0-9.]+$' \
        "$scratch/security.log" || e2e_fail "${unit##*/} devices: $(grep 'DeviceAllow=' "$scratch/security.log")"
    e2e_log "${unit##*/}: exposure $exposure"
done

# The bridge's unit: verified with its program in place, rated as installed.
sed "s|^ExecStart=/usr/bin/quarn-mqtt|ExecStart=$root/usr/bin/quarn-mqtt|" \
    "$root/usr/lib/systemd/system/quarn-mqtt.service" >"$scratch/system/quarn-mqtt.service"
MANPATH=$root/usr/share/man systemd-analyze verify "$scratch/system/quarn-mqtt.service" >"$scratch/verify.log" 2>&1 \
    && ! [[ -s $scratch/verify.log ]] || e2e_fail "systemd-analyze verify quarn-mqtt.service: $(cat "$scratch/verify.log")"
systemd-analyze security --offline=true --no-pager "$root/usr/lib/systemd/system/quarn-mqtt.service" \
    >"$scratch/security.log" 2>&1 || e2e_fail "systemd-analyze security quarn-mqtt.service: $(tail -n 5 "$scratch/security.log")"
exposure=$(sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p' "$scratch/security.log")
[[ -n $exposure ]] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' \
    || e2e_fail "quarn-mqtt.service exposure '$exposure', at most 2.0 wanted: $(grep '✗' "$scratch/security.log")"
e2e_log "quarn-mqtt.service: exposure $exposure"

# Groups, the user and the socket folder as the packages make them, in a scratch system root:
# the board's group is not the socket's group, only the service's user is in it, and /run/quarn
# is 2750 quarn:quarn. Changing owners needs root.
sysroot=$scratch/sysroot
mkdir -p "$sysroot/etc"
printf 'root:x:0:\nwww-data:x:33:\n' >"$sysroot/etc/group"
printf 'root:x:0:0:root:/root:/bin/sh\nwww-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n' >"$sysroot/etc/passwd"
touch "$sysroot/etc/shadow" "$sysroot/etc/gshadow"
systemd-sysusers --root="$sysroot" "$root/usr/lib/sysusers.d/quarn.conf" "$root/usr/lib/sysusers.d/quarnd.conf" \
    >"$scratch/logs/sysusers.log" 2>&1 || e2e_fail "systemd-sysusers refused the packages' files"
group_of() { awk -F: -v g="$1" '$1 == g { print $3 }' "$sysroot/etc/group"; }
members_of() { awk -F: -v g="$1" '$1 == g { print $4 }' "$sysroot/etc/group"; }
rules=$root/usr/lib/udev/rules.d/60-quarn.rules
board_group=$(grep -o 'GROUP="[^"]*"' "$rules" | cut -d'"' -f2)
socket_group=$(awk '$2 == "/run/quarn" { print $5 }' "$root/usr/lib/tmpfiles.d/quarn.conf")
[[ -n $board_group && -n $socket_group && $board_group != "$socket_group" ]] \
    || e2e_fail "the board's group '$board_group' must differ from the socket's group '$socket_group'"
# The seat's user reaches the board only where the window is installed, never on a headless machine.
! grep -q 'uaccess' "$rules" || e2e_fail "quarn-common's udev rule opens the board to the seat's user"
seat_rules=$(dpkg-deb --fsys-tarfile "${deb[quarn]}" | tar -xO ./usr/lib/udev/rules.d/61-quarn-seat.rules 2>/dev/null)
grep -q 'TAG+="uaccess"' <<<"$seat_rules" || e2e_fail "the window's package does not open the board to the seat's user"
grep -q 'SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="10cf", ATTR{idProduct}=="550\[0-3\]", GROUP="quarn-board", MODE="0660"' "$rules" \
    || e2e_fail "the udev rule does not give the boards' USB device nodes to quarn-board: $(cat "$rules")"
[[ -n $(group_of "$board_group") && -n $(group_of "$socket_group") ]] \
    || e2e_fail "sysusers made no group $board_group or $socket_group: $(cat "$sysroot/etc/group")"
[[ $(members_of "$board_group") == quarn ]] || e2e_fail "members of $board_group: '$(members_of "$board_group")'"
[[ $(awk -F: '$1 == "quarn" { print $4 }' "$sysroot/etc/passwd") == "$(group_of "$socket_group")" ]] \
    || e2e_fail "the user quarn's own group is not $socket_group: $(cat "$sysroot/etc/passwd")"
grep -qx "SupplementaryGroups=$board_group" "$root/usr/lib/systemd/system/quarnd.service" \
    || e2e_fail "quarnd.service does not take the group $board_group"
if id www-data >/dev/null 2>&1 && id -nG www-data | grep -qw -- "$board_group"; then
    e2e_fail "www-data is in $board_group on this machine"
fi
if [[ $(id -u) -eq 0 ]]; then
    systemd-tmpfiles --create --root="$sysroot" "$root/usr/lib/tmpfiles.d/quarn.conf" \
        >"$scratch/logs/tmpfiles.log" 2>&1 || e2e_fail "systemd-tmpfiles refused the entry"
    [[ $(stat -c '%a %u %g' "$sysroot/run/quarn" 2>/dev/null) == "2750 $(awk -F: '$1 == "quarn" { print $3 }' "$sysroot/etc/passwd") $(group_of "$socket_group")" ]] \
        || e2e_fail "/run/quarn from the tmpfiles.d entry: $(stat -c '%a %u %g' "$sysroot/run/quarn" 2>&1)"
else
    e2e_log "not root: the tmpfiles.d entry is not applied"
fi

# The installed quarnweb on its own: its pages need no server.
quarnweb=$root/usr/lib/quarn/quarnweb
"$quarnweb" >"$scratch/page"
status=$?
((status == 0)) || e2e_fail "quarnweb without an argument exited with $status"
cmp -s "$scratch/page" <(e2e_error_page "BAD ARGUMENT AFTER '?' IN URL") \
    || e2e_fail "quarnweb without an argument: $(cat -A "$scratch/page")"
"$quarnweb" noop >"$scratch/page"
cmp -s "$scratch/page" <(e2e_ok_page noop) || e2e_fail "quarnweb noop: $(cat -A "$scratch/page")"
# As the board page asks through a web server on this machine.
GATEWAY_INTERFACE=CGI/1.1 QUERY_STRING=3 HTTP_HOST=localhost HTTP_X_QUARN=1 QUARN_PIPE=$scratch/no-server \
    "$quarnweb" >"$scratch/page"
cmp -s "$scratch/page" <(printf 'Content-Type: text/html\r\n\r\n'; e2e_error_page "CAN NOT CONNECT TO SERVER") \
    || e2e_fail "quarnweb as CGI without a server: $(cat -A "$scratch/page")"

# The installed programs together: the virtual board, the server and the web client, the server
# in a socket folder made as the tmpfiles.d entry makes /run/quarn.
E2E_BIN=$root/usr/bin
socket_folder=$scratch/run
if [[ $(id -u) -eq 0 ]]; then
    e2e_share_group_with_web_server
    e2e_make_socket_folder "$socket_folder"
else
    mkdir "$socket_folder"
fi
mkdir "$scratch/server"
e2e_write_settings "$scratch/server/quarn.ini"
e2e_start_board "$scratch/boards" "$scratch/trace"
e2e_start_quarn "$scratch/server" "$scratch/boards" "$socket_folder/pipeTank" "$root/usr/bin/quarn"
before=$(e2e_trace_length "$scratch/trace")
QUARN_PIPE=$socket_folder/pipeTank "$quarnweb" 3 >"$scratch/page"
cmp -s "$scratch/page" <(e2e_ok_page 3) || e2e_fail "installed quarnweb 3: $(cat -A "$scratch/page")"
e2e_wait_for 5 e2e_trace_has_outputs "$scratch/trace" "$before" 4 \
    || e2e_fail "the installed programs did not switch output 3 on"
e2e_stop_quarn

# The installed quarnd on the same board, as its unit runs it: settings from a file that it only
# reads, its own socket in the socket folder, log lines with the journal's priorities; SIGTERM
# switches every output off and ends it with 0.
mkdir "$scratch/daemon"
e2e_write_settings "$scratch/daemon/quarn.ini"
cp "$scratch/daemon/quarn.ini" "$scratch/settings.before"
e2e_give_to_server_user "$scratch/daemon"
daemon_socket=$socket_folder/pipeTankD
mapfile -d '' as_server < <(e2e_as_server_user)
(
    export QUARN_BOARD_SIM="$scratch/boards" QUARN_PIPE="$daemon_socket"
    exec setsid "${as_server[@]}" "$root/usr/sbin/quarnd" --settings "$scratch/daemon/quarn.ini"
) >"$scratch/logs/quarnd.log" 2>&1 </dev/null &
quarnd_pid=$!
e2e_pids+=("$quarnd_pid")
e2e_wait_for 20 e2e_socket_or_exit "$daemon_socket" "$quarnd_pid" && test -S "$daemon_socket" \
    || e2e_die "the installed quarnd did not start"
before=$(e2e_trace_length "$scratch/trace")
QUARN_PIPE=$daemon_socket "$quarnweb" 3 >"$scratch/page"
cmp -s "$scratch/page" <(e2e_ok_page 3) || e2e_fail "quarnweb 3 to quarnd: $(cat -A "$scratch/page")"
e2e_wait_for 5 e2e_trace_has_outputs "$scratch/trace" "$before" 4 \
    || e2e_fail "the installed quarnd did not switch output 3 on"
e2e_stop "$quarnd_pid"
[[ $e2e_stop_status == 0 ]] || e2e_fail "quarnd exited with $e2e_stop_status after SIGTERM, not 0"
# The last output report: command 5, digital outputs and both analog outputs 0.
[[ $(tail -n 1 "$scratch/trace" | cut -d' ' -f3-7) == "0 5 0 0 0" ]] \
    || e2e_fail "the last report after quarnd's close is not all off: $(tail -n 1 "$scratch/trace")"
cmp -s "$scratch/daemon/quarn.ini" "$scratch/settings.before" || e2e_fail "quarnd changed its settings file"
grep -q '^<6>' "$scratch/logs/quarnd.log" || e2e_fail "quarnd logged no line with a journal priority"

e2e_finish
