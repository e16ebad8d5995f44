#!/usr/bin/env bash
# Builds the Debian package from a finished build folder (cpack -G DEB), checks its contents list
# and control files, installs it into a scratch root with dpkg -x and runs the installed
# programs from there: quarnweb alone, then k8055sim, quarn and quarnweb together.
#
#   check_package.sh --build BUILD
set -uo pipefail
source "$(dirname "$0")/common.sh"

build=
while (($# > 0)); do
    case $1 in
        --build) build=$2; shift 2 ;;
        *) e2e_die "unknown argument $1" ;;
    esac
done
[[ -n $build ]] || e2e_die "usage: check_package.sh --build DIR"
build=$(e2e_absolute "$build")

e2e_require_programs cpack dpkg-deb dpkg desktop-file-validate systemd-analyze systemd-tmpfiles
e2e_make_scratch

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/package" >"$scratch/logs/cpack.log" 2>&1 \
    || e2e_die "cpack failed: $(tail -n 20 "$scratch/logs/cpack.log")"
packages=("$scratch"/package/quarn_*.deb)
((${#packages[@]} == 1)) && [[ -f ${packages[0]} ]] || e2e_die "cpack made no single quarn package"
deb=${packages[0]}
e2e_log "built ${deb##*/}"

# Every file of the package with its mode, in path order; all owned by root.
expected_files='-rw-r--r-- ./etc/apache2/conf-available/quarn.conf
-rwxr-xr-x ./usr/bin/k8055sim
-rwxr-xr-x ./usr/bin/quarn
-rwxr-xr-x ./usr/lib/cgi-bin/quarnweb
-rw-r--r-- ./usr/lib/systemd/user/quarn.service
-rw-r--r-- ./usr/lib/tmpfiles.d/quarn.conf
-rw-r--r-- ./usr/lib/udev/rules.d/60-quarn.rules
-rw-r--r-- ./usr/share/applications/quarn.desktop
-rw-r--r-- ./usr/share/doc/quarn/README.md
-rw-r--r-- ./usr/share/doc/quarn/deployment.md
-rw-r--r-- ./usr/share/icons/hicolor/16x16/apps/quarn.png
-rw-r--r-- ./usr/share/icons/hicolor/32x32/apps/quarn.png
-rw-r--r-- ./usr/share/icons/hicolor/48x48/apps/quarn.png
-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/quarn.svg'
dpkg-deb -c "$deb" >"$scratch/contents" || e2e_die "dpkg-deb cannot list the package"
actual_files=$(awk '$1 !~ /^d/ { print $1, $6 }' "$scratch/contents" | LC_ALL=C sort -k2)
[[ $actual_files == "$expected_files" ]] \
    || e2e_fail "package contents differ:$(diff <(echo "$expected_files") <(echo "$actual_files"))"
awk '$2 != "root/root" { bad = 1 } END { exit bad }' "$scratch/contents" \
    || e2e_fail "package entries not owned by root: $(awk '$2 != "root/root"' "$scratch/contents")"

[[ $(dpkg-deb -f "$deb" Package) == quarn ]] || e2e_fail "the package is not called quarn"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libqt6widgets6 libhidapi-hidraw0; do
    [[ $depends == *"$library"* ]] || e2e_fail "Depends lacks $library: $depends"
done
dpkg-deb -e "$deb" "$scratch/control" || e2e_die "dpkg-deb cannot extract the control files"
[[ $(cat "$scratch/control/conffiles") == /etc/apache2/conf-available/quarn.conf ]] \
    || e2e_fail "conffiles: $(cat "$scratch/control/conffiles")"
[[ -x $scratch/control/postinst ]] && sh -n "$scratch/control/postinst" \
    || e2e_fail "postinst is missing, not executable or not valid sh"

root=$scratch/root
dpkg -x "$deb" "$root" || e2e_die "dpkg -x failed"

# The desktop entry and the user unit as their own tools read them.
desktop-file-validate "$root/usr/share/applications/quarn.desktop" >"$scratch/desktop.log" 2>&1 \
    && ! [[ -s $scratch/desktop.log ]] || e2e_fail "desktop entry: $(cat "$scratch/desktop.log")"
mkdir -m 0700 "$scratch/unit"
sed "s|^ExecStart=/usr/bin/quarn|ExecStart=$root/usr/bin/quarn|" \
    "$root/usr/lib/systemd/user/quarn.service" >"$scratch/unit/quarn.service"
XDG_RUNTIME_DIR=$scratch/unit systemd-analyze verify --user "$scratch/unit/quarn.service" \
    >"$scratch/unit.log" 2>&1 && ! [[ -s $scratch/unit.log ]] \
    || e2e_fail "user unit: $(cat "$scratch/unit.log")"

# The tmpfiles.d entry, applied to a scratch system root: /run/quarn owned by root and the group
# quarn, mode 2770. Changing owners needs root.
if [[ $(id -u) -eq 0 ]]; then
    sysroot=$scratch/sysroot
    mkdir -p "$sysroot/etc"
    printf 'root:x:0:\nquarn:x:4321:\n' >"$sysroot/etc/group"
    printf 'root:x:0:0:root:/root:/bin/sh\n' >"$sysroot/etc/passwd"
    systemd-tmpfiles --create --root="$sysroot" "$root/usr/lib/tmpfiles.d/quarn.conf" \
        >"$scratch/logs/tmpfiles.log" 2>&1 || e2e_fail "systemd-tmpfiles refused the entry"
    [[ $(stat -c '%A %u %g' "$sysroot/run/quarn" 2>/dev/null) == "drwxrws--- 0 4321" ]] \
        || e2e_fail "/run/quarn from the tmpfiles.d entry: $(stat -c '%A %u %g' "$sysroot/run/quarn" 2>&1)"
else
    e2e_log "not root: the tmpfiles.d entry is not applied"
fi

# The installed quarnweb on its own: its pages need no server.
quarnweb=$root/usr/lib/cgi-bin/quarnweb
"$quarnweb" >"$scratch/page"
status=$?
((status == 0)) || e2e_fail "quarnweb without an argument exited with $status"
cmp -s "$scratch/page" <(e2e_error_page "BAD ARGUMENT AFTER '?' IN URL") \
    || e2e_fail "quarnweb without an argument: $(cat -A "$scratch/page")"
"$quarnweb" noop >"$scratch/page"
cmp -s "$scratch/page" <(e2e_ok_page noop) || e2e_fail "quarnweb noop: $(cat -A "$scratch/page")"
GATEWAY_INTERFACE=CGI/1.1 QUERY_STRING=3 QUARN_PIPE=$scratch/no-server "$quarnweb" >"$scratch/page"
cmp -s "$scratch/page" <(printf 'Content-Type: text/html\r\n\r\n'; e2e_error_page "CAN NOT CONNECT TO SERVER") \
    || e2e_fail "quarnweb as CGI without a server: $(cat -A "$scratch/page")"

# The installed programs together: the virtual board, the server and the web client, the server
# in a socket folder made as the deployment guide makes /run/quarn.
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

e2e_finish
