# Shared by the end-to-end scripts (sourced, not run): the scratch folder, the processes that a
# script starts and stops again, the pages that quarnweb must answer with, and the HTTP checks.
# Every wait is bounded; every process started here is stopped by e2e_cleanup on exit, also when
# a check fails or the script is interrupted.

e2e_source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Debian's locations; overridable for another layout.
E2E_APACHE=${E2E_APACHE:-/usr/sbin/apache2}
E2E_APACHE_MODULES=${E2E_APACHE_MODULES:-/usr/lib/apache2/modules}
E2E_LIGHTTPD=${E2E_LIGHTTPD:-/usr/sbin/lighttpd}
E2E_WEB_USER=${E2E_WEB_USER:-www-data}
# The host names the tests' web servers serve quarnweb under, written into the package's snippets
# where an administrator writes them.
E2E_ALLOWED_HOSTS=${E2E_ALLOWED_HOSTS:-localhost 127.0.0.1 [::1] board.test}
# The board server and the virtual board run as an unprivileged user whose only way into the
# socket's folder is the group quarn, as a desktop user's session would.
E2E_SERVER_USER=${E2E_SERVER_USER:-nobody}

# A script that runs longer than this stops itself, cleaning up, before CTest's own time-out
# would kill it without a chance to stop what it started.
E2E_DEADLINE_SECONDS=${E2E_DEADLINE_SECONDS:-480}

e2e_pids=()
e2e_failures=0
e2e_board_fd=
e2e_watchdog_pid=
scratch=

e2e_log() { printf 'e2e: %s\n' "$*" >&2; }
e2e_fail() {
    printf 'FAIL: %s\n' "$*" >&2
    e2e_failures=$((e2e_failures + 1))
}
e2e_die() {
    printf 'FATAL: %s\n' "$*" >&2
    exit 1
}

# The web servers run quarnweb as their own user, which only root can arrange.
e2e_require_root() {
    if [[ $(id -u) -ne 0 ]]; then
        echo "SKIP: the end-to-end tests run as root (the web servers switch to $E2E_WEB_USER)"
        exit 77
    fi
}

# Absolute paths, so that the programs run from any working folder.
e2e_absolute() { realpath -e -- "$1" || e2e_die "$1 does not exist"; }

e2e_require_programs() {
    local program
    for program in "$@"; do
        [[ -x $program ]] || command -v "$program" >/dev/null \
            || e2e_die "$program is missing (scripts/setup.sh installs it)"
    done
}

# A scratch folder that the web server's user can enter: it holds the CGI programs and the
# socket's folder.
e2e_make_scratch() {
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/quarn-e2e.XXXXXX") || e2e_die "no scratch folder"
    trap e2e_cleanup EXIT
    trap 'exit 130' INT TERM HUP
    setsid bash -c 'sleep "$1" && echo "e2e: deadline reached" >&2 && kill -TERM "$2"' _ \
        "$E2E_DEADLINE_SECONDS" "$$" </dev/null &
    e2e_watchdog_pid=$!
    chmod 0755 "$scratch"
    mkdir -p "$scratch/logs" "$scratch/cgi-bin" "$scratch/bench-bin" "$scratch/htdocs" "$scratch/xdg"
    chmod 0700 "$scratch/xdg"
    runuser -u "$E2E_WEB_USER" -- test -x "$scratch" \
        || e2e_die "$E2E_WEB_USER cannot enter $scratch: set TMPDIR to a folder it can reach"
}

# Runs a command in the background in a session of its own, logging to a file, and records its
# process id in the named variable. The board's command pipe stays with this script.
e2e_start() {
    local -n pid_variable=$1
    local log=$2
    shift 2
    (
        if [[ -n $e2e_board_fd ]]; then exec {e2e_board_fd}>&-; fi
        exec setsid "$@"
    ) >"$log" 2>&1 </dev/null &
    pid_variable=$!
    e2e_pids+=("$!")
}

# Polls a command every 0.1 s for at most the given number of seconds.
e2e_wait_for() {
    local seconds=$1
    shift
    local attempt
    for ((attempt = 0; attempt < seconds * 10; attempt++)); do
        if "$@"; then return 0; fi
        sleep 0.1
    done
    return 1
}

e2e_alive() { kill -0 "$1" 2>/dev/null; }
e2e_dead() { ! kill -0 "$1" 2>/dev/null; }

# Stops one process that this script started: SIGTERM, at most 10 s, then SIGKILL to its whole
# session. Leaves the exit status in e2e_stop_status.
e2e_stop() {
    local pid=$1
    e2e_stop_status=
    if e2e_alive "$pid"; then
        kill -TERM "$pid" 2>/dev/null
        if ! e2e_wait_for 10 e2e_dead "$pid"; then
            e2e_log "process $pid ignored SIGTERM, killing its session"
            kill -KILL -- "-$pid" 2>/dev/null
        fi
    fi
    wait "$pid" 2>/dev/null
    e2e_stop_status=$?
    local kept=() other
    for other in "${e2e_pids[@]}"; do
        [[ $other == "$pid" ]] || kept+=("$other")
    done
    e2e_pids=("${kept[@]}")
}

e2e_cleanup() {
    local status=$?
    local index
    for ((index = ${#e2e_pids[@]} - 1; index >= 0; index--)); do
        e2e_stop "${e2e_pids[index]}"
    done
    if [[ -n $e2e_board_fd ]]; then exec {e2e_board_fd}>&-; fi
    if [[ -n $e2e_watchdog_pid ]]; then kill -TERM -- "-$e2e_watchdog_pid" 2>/dev/null; fi
    if [[ -n $scratch && -d $scratch ]]; then
        if ((status != 0)); then
            local log
            for log in "$scratch"/logs/*; do
                [[ -s $log ]] || continue
                printf '\n--- %s (last lines)\n' "${log##*/}" >&2
                tail -n 30 "$log" >&2
            done
        fi
        if [[ -n ${E2E_KEEP:-} ]]; then
            e2e_log "kept $scratch"
        else
            rm -rf "$scratch"
        fi
    fi
    exit "$status"
}

# The group that the server's user and the web server's user share, as the deployment guide
# sets it up; both commands change nothing when it is already done.
e2e_share_group_with_web_server() {
    groupadd -f --system quarn
    usermod -aG quarn "$E2E_WEB_USER"
}

# The socket's folder, as the package's tmpfiles.d entry makes /run/quarn: the server's user
# alone may create names in it, the group may pass it (the server refuses a folder that others
# may write, and clients refuse a server that is not the folder's owner).
e2e_make_socket_folder() {
    install -d -m 2750 -o "$E2E_SERVER_USER" -g quarn "$1"
}

# quarn.ini with the factory values, then LINE=VALUE overrides (line numbers 1 to 108).
e2e_write_settings() {
    local file=$1
    shift
    local lines=() i
    for i in {1..8}; do lines+=(1000); done        # output pulse times
    for i in {0..7}; do lines+=("$i"); done        # groups A to H
    for i in {1..8}; do lines+=(0); done           # no inversion
    for i in {1..8}; do lines+=(1); done           # timer mode "Outputs"
    local t o
    for t in {0..7}; do
        for o in {0..7}; do lines+=($((t == o ? 1 : 0))); done
    done
    lines+=(1000 "$(dirname "$file")")              # poll period, input file folder
    for i in {1..8}; do lines+=(1000); done        # trigger times
    lines+=(0 0)                                   # analog outputs
    local override
    for override in "$@"; do
        lines[${override%%=*} - 1]=${override#*=}
    done
    printf '%s\r\n' "${lines[@]}" >"$file"
}

# The command prefix that runs a program as the server's user with the group quarn; empty when
# the script is not root (then everything runs as the caller).
e2e_as_server_user() {
    if [[ $(id -u) -eq 0 ]]; then
        printf '%s\0' setpriv --reuid="$E2E_SERVER_USER" --regid="$(id -g "$E2E_SERVER_USER")" --groups=quarn --
    fi
}

# Hands files and folders to the server's user.
e2e_give_to_server_user() {
    if [[ $(id -u) -eq 0 ]]; then chown -R "$E2E_SERVER_USER" "$@"; fi
}

# The virtual board: k8055sim on DIR with its report trace, fed commands through a pipe.
e2e_start_board() {
    local dir=$1 trace=$2
    mkdir -p -m 0700 "$dir"  # k8055sim refuses a folder that others can write
    : >"$trace"
    e2e_give_to_server_user "$dir" "$trace"
    mkfifo "$scratch/board.in"
    local as_server
    mapfile -d '' as_server < <(e2e_as_server_user)
    (exec setsid "${as_server[@]}" "$E2E_BIN/k8055sim" --dir "$dir" --trace "$trace") \
        <"$scratch/board.in" >"$scratch/logs/k8055sim.log" 2>&1 &
    board_pid=$!
    e2e_pids+=("$board_pid")
    exec {e2e_board_fd}>"$scratch/board.in"
    e2e_wait_for 10 grep -qx ready "$scratch/logs/k8055sim.log" || e2e_die "k8055sim did not start"
}

# quarn without a display, in its own working folder with a prepared quarn.ini; the program
# (quarn unless given) and its options may follow.
e2e_start_quarn() {
    local work=$1 boards=$2 socket=$3 program=${4:-$E2E_BIN/quarn}
    shift $(($# < 4 ? $# : 4))
    e2e_give_to_server_user "$work" "$scratch/xdg"
    local as_server
    mapfile -d '' as_server < <(e2e_as_server_user)
    (
        cd "$work" || exit 1
        export QT_QPA_PLATFORM=offscreen QUARN_NONINTERACTIVE=1 XDG_RUNTIME_DIR="$scratch/xdg"
        export QUARN_BOARD_SIM="$boards" QUARN_PIPE="$socket"
        exec setsid "${as_server[@]}" "$program" "$@"
    ) >>"$scratch/logs/quarn.log" 2>&1 </dev/null &
    quarn_pid=$!
    e2e_pids+=("$quarn_pid")
    e2e_wait_for 20 e2e_socket_or_exit "$socket" "$quarn_pid" || e2e_die "quarn did not start"
    test -S "$socket" || e2e_die "quarn ended without creating $socket"
}

e2e_socket_or_exit() { test -S "$1" || e2e_dead "$2"; }

# Stops quarn the way the session ends it (SIGTERM); a normal close exits with code 1.
e2e_stop_quarn() {
    e2e_stop "$quarn_pid"
    [[ $e2e_stop_status == 1 ]] || e2e_fail "quarn exited with $e2e_stop_status after SIGTERM, not 1"
}

e2e_free_port() {
    local port attempt
    for ((attempt = 0; attempt < 50; attempt++)); do
        port=$((20000 + RANDOM % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

e2e_http_answers() { curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$1/"; }

# Fills a configuration template: @ROOT@ the scratch folder, @PORT@, @RUN@ the socket folder,
# @MODULES@ Apache's module folder, @USER@ the web server's user.
e2e_fill_template() {
    sed -e "s|@ROOT@|$scratch|g" -e "s|@PORT@|$2|g" -e "s|@RUN@|$socket_folder|g" \
        -e "s|@MODULES@|$E2E_APACHE_MODULES|g" -e "s|@USER@|$E2E_WEB_USER|g" "$1"
}

# A package's snippet with the program's folder and the board page's moved into the scratch
# folder (the page's files copied there, and once more without the snippet's headers in web-bare),
# and the host list set to E2E_ALLOWED_HOSTS, as an administrator edits it; dies when the snippet
# has no such list. With e2e_named_users set, the block that lets only named users switch is
# turned on as the snippet tells the administrator to (each line between its marks loses its
# "#"), with the password file in the scratch folder.
e2e_named_users=
e2e_install_snippet() {
    local snippet=$1 target=$2
    install -d -m 0755 "$scratch/web" "$scratch/web-bare"
    install -m 0644 "$e2e_source_dir"/web/* "$scratch/web/"
    install -m 0644 "$e2e_source_dir"/web/* "$scratch/web-bare/"
    local named=()
    if [[ -n $e2e_named_users ]]; then
        named=(-e '/>>> named users switch/,/<<< named users switch/{/named users switch/!s/#//}'
               -e "s|/etc/quarn/web.htpasswd|$scratch/web.htpasswd|g")
    fi
    sed -e "s|/usr/lib/quarn|$scratch/cgi-bin|g" -e "s|/usr/share/quarn/web|$scratch/web|g" \
        -e "s|\(QUARN_ALLOWED_HOSTS\"*[ =>]*\)\"localhost 127.0.0.1 \[::1\]\"|\1\"$E2E_ALLOWED_HOSTS\"|" \
        "${named[@]}" "$snippet" >"$target"
    grep -qF "\"$E2E_ALLOWED_HOSTS\"" "$target" || e2e_die "no host list to set in $snippet"
    if [[ -n $e2e_named_users ]]; then
        grep -q '^[^#]*QUARN_SWITCH_NEEDS_USER' "$target" || e2e_die "no block for named users in $snippet"
    fi
}

# A self-signed certificate for board.test, made for this run, and the password file of the
# named users, readable by the web server's user as an administrator would leave it. Sets
# e2e_tls, which makes the web servers started after it listen for https on a second port too.
e2e_tls=
e2e_make_tls_and_users() {
    install -d -m 0755 "$scratch/tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=board.test \
        -addext subjectAltName=DNS:board.test -keyout "$scratch/tls/key.pem" -out "$scratch/tls/cert.pem" \
        >"$scratch/logs/openssl.log" 2>&1 || e2e_die "openssl could not make a certificate"
    : >"$scratch/web.htpasswd"
    local entry
    for entry in "$@"; do
        htpasswd -bB "$scratch/web.htpasswd" "${entry%%:*}" "${entry#*:}" 2>>"$scratch/logs/htpasswd.log" \
            || e2e_die "htpasswd failed"
    done
    chgrp "$E2E_WEB_USER" "$scratch/web.htpasswd"
    chmod 0640 "$scratch/web.htpasswd"
    e2e_tls=1
}

# Apache httpd on a free loopback port with the test's own configuration, which includes the
# packaged snippet with its paths moved into the scratch folder. Sets apache_port.
e2e_start_apache() {
    mkdir -p "$scratch/apache/run"
    e2e_install_snippet "$e2e_source_dir/packaging/apache2-quarn.conf" "$scratch/apache/quarn.conf"
    local attempt
    for ((attempt = 0; attempt < 3; attempt++)); do
        apache_port=$(e2e_free_port) || e2e_die "no free port"
        e2e_fill_template "$e2e_source_dir/e2e/apache.conf.in" "$apache_port" >"$scratch/apache/httpd.conf"
        rm -f "$scratch/apache/tls.conf"
        if [[ -n $e2e_tls ]]; then
            apache_tls_port=$(e2e_free_port) || e2e_die "no free port"
            printf '%s\n' "Listen 127.0.0.1:$apache_tls_port https" "<VirtualHost 127.0.0.1:$apache_tls_port>" \
                "    SSLEngine on" "    SSLCertificateFile \"$scratch/tls/cert.pem\"" \
                "    SSLCertificateKeyFile \"$scratch/tls/key.pem\"" "</VirtualHost>" >"$scratch/apache/tls.conf"
        fi
        "$E2E_APACHE" -t -f "$scratch/apache/httpd.conf" >"$scratch/logs/apache-configtest.log" 2>&1 \
            || e2e_die "Apache refuses the configuration: $(cat "$scratch/logs/apache-configtest.log")"
        e2e_start apache_pid "$scratch/logs/apache.log" "$E2E_APACHE" -f "$scratch/apache/httpd.conf" -DFOREGROUND
        if e2e_wait_for 15 e2e_http_answers "$apache_port"; then return 0; fi
        e2e_stop "$apache_pid"
    done
    e2e_die "Apache did not start"
}

# lighttpd on a free loopback port with the test's own configuration, which includes the packaged
# snippet with its path moved into the scratch folder. Sets lighttpd_port.
e2e_start_lighttpd() {
    mkdir -p "$scratch/lighttpd/log"
    e2e_install_snippet "$e2e_source_dir/packaging/lighttpd-quarnweb.conf" "$scratch/lighttpd/quarnweb.conf"
    chown "$E2E_WEB_USER" "$scratch/lighttpd/log"  # it writes its error log after dropping root
    local attempt
    for ((attempt = 0; attempt < 3; attempt++)); do
        lighttpd_port=$(e2e_free_port) || e2e_die "no free port"
        e2e_fill_template "$e2e_source_dir/e2e/lighttpd.conf.in" "$lighttpd_port" \
            >"$scratch/lighttpd/lighttpd.conf"
        : >"$scratch/lighttpd/tls.conf"
        if [[ -n $e2e_tls ]]; then
            lighttpd_tls_port=$(e2e_free_port) || e2e_die "no free port"
            printf '%s\n' 'server.modules += ("mod_openssl")' "\$SERVER[\"socket\"] == \"127.0.0.1:$lighttpd_tls_port\" {" \
                '    ssl.engine = "enable"' "    ssl.pemfile = \"$scratch/tls/cert.pem\"" \
                "    ssl.privkey = \"$scratch/tls/key.pem\"" '}' >"$scratch/lighttpd/tls.conf"
        fi
        e2e_start lighttpd_pid "$scratch/logs/lighttpd.log" "$E2E_LIGHTTPD" -D -f "$scratch/lighttpd/lighttpd.conf"
        if e2e_wait_for 15 e2e_http_answers "$lighttpd_port"; then return 0; fi
        e2e_stop "$lighttpd_pid"
    done
    e2e_die "lighttpd did not start"
}

# The two pages of quarnweb, line by line, each line ending in CR LF.
e2e_ok_page() {
    printf '%s\r\n' \
        "<HEAD>" \
        "<META http-equiv='Pragma' content='no-cache'>" \
        "</HEAD>" \
        "<BODY style='color:#ffffff; background-color:#ffffff; font:10pt Arial;'>" \
        "<TABLE width='368' align='center' style='font:10pt Arial; background-color:#00cc00'>" \
        "   <TR>" \
        "      <TD style='text-align:center; font:bold;'>OKAY $1</TD>" \
        "   </TR>" \
        "</TABLE>" \
        "</BODY>"
}

e2e_error_page() {
    printf '%s\r\n' \
        "<BODY style='color:#ffff00; background-color:#ffffff; font:10pt Arial;'>" \
        "<TABLE width='368' align='center' style='font:10pt Arial; background-color:#000000'>" \
        "   <TR>" \
        "      <TD style='text-align:center; font:bold;'>$1</TD>" \
        "   </TR>" \
        "</TABLE>" \
        "</BODY>"
}

# The expected page for a case: "ok TEXT" or an error message.
e2e_expected_page() {
    if [[ $1 == ok\ * ]]; then e2e_ok_page "${1#ok }"; else e2e_error_page "$1"; fi
}

# Fetches a URL as a link on a page of the same site does (its Referer names the site) and checks
# the status (200 unless given), an HTML content type and the body byte for byte. Further curl
# options may follow.
e2e_check_page() {
    local label=$1 url=$2 expected=$3 status=200
    shift 3
    if [[ ${1:-} =~ ^[0-9]{3}$ ]]; then status=$1; shift; fi
    local site answer
    site=$(grep -oE '^https?://[^/]+' <<<"$url")
    if ! answer=$(curl -sS --max-time 20 -o "$scratch/body" -w '%{http_code} %{content_type}' \
        --referer "$site/quarn/links.html" "$@" "$url"); then
        e2e_fail "$label: no answer from $url"
        return
    fi
    if [[ $answer != "$status text/html"* ]]; then
        e2e_fail "$label: status and type '$answer', expected $status text/html"
    fi
    if ! cmp -s "$scratch/body" <(e2e_expected_page "$expected"); then
        e2e_fail "$label: page differs from the expected one ($expected)"
        diff <(e2e_expected_page "$expected" | cat -A) <(cat -A "$scratch/body") >&2
    fi
}

e2e_trace_length() { wc -l <"$1"; }

# True when a report of board 0 after line FROM of the trace sets the digital outputs to OUTPUTS.
e2e_trace_has_outputs() {
    awk -v from="$2" -v outputs="$3" \
        'NR > from && $2 == 0 && $3 == 0 && $4 == 5 && $5 == outputs { found = 1 } END { exit !found }' "$1"
}

e2e_finish() {
    if ((e2e_failures > 0)); then
        echo "$e2e_failures check(s) failed"
        exit 1
    fi
    echo "all checks passed"
}
