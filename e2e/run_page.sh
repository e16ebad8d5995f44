#!/usr/bin/env bash
# The board page in a real browser: Chromium through its WebDriver loads /quarn/ from lighttpd and
# from Apache (quarn and k8055sim behind them, set up as in run_e2e.sh) over plain http under the
# name board.test, and checks it against the virtual board: a trigger's button switches the
# output and its lamp, the lamp goes off with the pulse, an input shows, an unreachable server and
# an unplugged board are shown and recovered from (every button disabled meanwhile), plain links
# on the site's own page work. A running trigger shows its time left and its button releases it;
# answers go after a while; an inverted output's lamp shows the switch, not the line; the analog
# outputs and the counters' resets reach the board; at 360 px nothing overflows or breaks inside
# a word and the inputs come first; /quarn leads to /quarn/. Pages
# of another site (evil.test) and under a name rebound to this machine switch nothing, while the
# same pages against a mapping without checks do. It saves the page at desktop and phone width
# (the whole page, with the names, the logbook, the charts and the window's rule) and with the
# board unplugged, and prints the timings. Then, with the server started to refuse
# the analog and counter requests, the page shows that and the requests are refused. A page of
# another site that frames the board page switches nothing, and the page reports no content
# policy violation. Last, over https with a certificate made here: the packaged snippets as
# shipped let the page switch without a name; with their block for named users on, the page
# still shows the board to all but switches only for the right name and password.
#
#   run_page.sh --bin BUILD/bin --screenshots DIR
set -uo pipefail
source "$(dirname "$0")/common.sh"

E2E_BIN=
screenshots=
while (($# > 0)); do
    case $1 in
        --bin) E2E_BIN=$2; shift 2 ;;
        --screenshots) screenshots=$2; shift 2 ;;
        *) e2e_die "unknown argument $1" ;;
    esac
done
[[ -n $E2E_BIN && -n $screenshots ]] || e2e_die "usage: run_page.sh --bin DIR --screenshots DIR"
E2E_BIN=$(e2e_absolute "$E2E_BIN")
PYTHON=${E2E_PYTHON:-/usr/bin/python3}  # Debian's, which has python3-selenium

e2e_require_root
e2e_require_programs "$E2E_APACHE" "$E2E_LIGHTTPD" chromium chromedriver "$PYTHON" openssl htpasswd \
    "$E2E_BIN/quarn" "$E2E_BIN/quarnweb" "$E2E_BIN/k8055sim"
"$PYTHON" -c 'import selenium' 2>/dev/null || e2e_die "python3-selenium is missing (scripts/setup.sh installs it)"
[[ -e ${E2E_LIGHTTPD_MODULES:-/usr/lib/lighttpd}/mod_openssl.so ]] \
    || e2e_die "lighttpd's mod_openssl is missing (scripts/setup.sh installs lighttpd-mod-openssl)"
e2e_make_scratch
mkdir -p "$screenshots"

e2e_share_group_with_web_server
socket_folder=$scratch/run
e2e_make_socket_folder "$socket_folder"
trace=$scratch/trace
e2e_start_board "$scratch/boards" "$trace"
mkdir "$scratch/server"
# Input poll every 200 ms (line 97); trigger 3 pulses output 3 for its own 1000 ms. Output 1 is
# inverted (17) and trigger 1 pulses it for 6000 ms of its own (25, 99); trigger 2 stays on (26),
# its output 2 in group A with output 1 (10).
e2e_write_settings "$scratch/server/quarn.ini" 97=200 17=1 25=2 99=6000 26=0 10=0
# Names beside the settings: quotes and an ampersand shown as text; the markup line is refused.
printf '%s\n' 'output.3 = Pump "P1" & co' 'output.4 = <img src=x onerror=alert(1)>' 'input.2 = Front door' \
    'analog_in.1 = Tank level' 'counter.2 = Water meter' 'analog_out.1 = Fan' 'trigger.3 = Garden' \
    >"$scratch/server/names.ini"
# The window runs a rule too, on an input the checks leave alone: the saved pictures list it.
printf '%s\n' 'bell: when input 5 rises do pulse trigger 4' >"$scratch/server/rules.conf"
e2e_start_quarn "$scratch/server" "$scratch/boards" "$socket_folder/pipeTank" "$E2E_BIN/quarn" --rules rules.conf
install -m 0755 "$E2E_BIN/quarnweb" "$scratch/cgi-bin/quarnweb"
install -m 0644 "$e2e_source_dir/e2e/own_links.html" "$scratch/htdocs/links.html"
# The hostile page as the web servers serve it to a name rebound to this machine.
install -d -m 0755 "$scratch/htdocs/evil"
install -m 0644 "$e2e_source_dir/e2e/other_site.html" "$scratch/htdocs/evil/index.html"
e2e_start_apache
e2e_start_lighttpd

# The other site: a plain file server on a third loopback port, run as the web server's user.
mkdir -p "$scratch/other"
cp "$e2e_source_dir/e2e/other_site.html" "$scratch/other/index.html"
other_port=$(e2e_free_port) || e2e_die "no free port"
e2e_start other_pid "$scratch/logs/other-site.log" \
    runuser -u "$E2E_WEB_USER" -- "$PYTHON" -m http.server --bind 127.0.0.1 --directory "$scratch/other" "$other_port"
e2e_wait_for 15 e2e_http_answers "$other_port" || e2e_die "the other site did not start"

# The driver writes board commands into the same pipe as this script.
HOME=$scratch timeout --kill-after=10 300 "$PYTHON" "$e2e_source_dir/e2e/page_test.py" \
    --server "lighttpd=$lighttpd_port" --server "apache=$apache_port" \
    --other-port "$other_port" --board "$scratch/board.in" --trace "$trace" \
    --socket "$socket_folder/pipeTank" --screenshots "$screenshots" --profile "$scratch" \
    || e2e_fail "the page's checks failed (exit $?)"

# The operator refuses the analog and counter requests: the page shows it, the triggers stay.
e2e_stop_quarn
e2e_start_quarn "$scratch/server" "$scratch/boards" "$socket_folder/pipeTank" "$E2E_BIN/quarn" --no-client-controls
HOME=$scratch timeout --kill-after=10 120 "$PYTHON" "$e2e_source_dir/e2e/page_test.py" --refused \
    --server "lighttpd=$lighttpd_port" --server "apache=$apache_port" \
    --board "$scratch/board.in" --trace "$trace" --profile "$scratch" \
    || e2e_fail "the page's checks under the operator's refusal failed (exit $?)"
# quarnd with local rules: the page lists them with their firings, a refused one marked.
e2e_stop_quarn
printf '%s\n' 'door: when input 1 rises do pulse trigger 3' 'hot: when analog 1 above 200 do set analog 1 to 7' \
    >"$scratch/server/rules.conf"
e2e_start_quarn "$scratch/server" "$scratch/boards" "$socket_folder/pipeTank" "$E2E_BIN/quarnd" \
    --settings quarn.ini --rules rules.conf --no-client-controls
HOME=$scratch timeout --kill-after=10 120 "$PYTHON" "$e2e_source_dir/e2e/page_test.py" --rules \
    --server "lighttpd=$lighttpd_port" --board "$scratch/board.in" --trace "$trace" --profile "$scratch" \
    || e2e_fail "the page's checks of the rules failed (exit $?)"
e2e_stop "$quarn_pid"
[[ $e2e_stop_status == 0 ]] || e2e_fail "quarnd exited with $e2e_stop_status after SIGTERM, not 0"

e2e_start_quarn "$scratch/server" "$scratch/boards" "$socket_folder/pipeTank"

# Who may switch, over https with a certificate and a password file made here: the snippets as
# shipped (everyone who reaches the page), then with their block for named users turned on.
user=ann
password=ann-$RANDOM-secret
e2e_make_tls_and_users "$user:$password"

# What each level lets through, as curl sends it: NAME|URL|status|curl options. The credentials
# of the https requests go to the web server; only the right ones get past it.
check_level_requests() {
    local level=$1 server=$2 port=$3 plain=$4
    local site=https://board.test:$port
    local resolve=(--resolve "board.test:$port:127.0.0.1" --resolve "board.test:$plain:127.0.0.1"
                   --cacert "$scratch/tls/cert.pem" -H 'X-Quarn: 1')
    local named=401 plain_named=403
    [[ $level == named ]] || { named=200; plain_named=200; }
    local case label url status options before answer
    for case in \
        "none|$site|$named|" \
        "wrong|$site|$named|-u $user:wrong" \
        "header only|$site|$named|-H Remote-User:$user" \
        "right|$site|200|-u $user:$password" \
        "right over plain http|http://board.test:$plain|$plain_named|-u $user:$password"; do
        IFS='|' read -r label url status options <<<"$case"
        before=$(e2e_trace_length "$trace")
        # shellcheck disable=SC2086  # the options are words
        answer=$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 "${resolve[@]}" $options "$url/cgi-bin/quarnweb?3")
        [[ $answer == "$status" ]] || e2e_fail "$server $level, $label: status $answer, expected $status"
        if [[ $status != 200 ]]; then
            sleep 0.3
            (($(e2e_trace_length "$trace") == before)) || e2e_fail "$server $level, $label: the board was switched"
            continue
        fi
        # Output 3 on (5: output 1 is inverted); released with the same credentials, it goes off.
        e2e_wait_for 5 e2e_trace_has_outputs "$trace" "$before" 5 || e2e_fail "$server $level, $label: output 3 never came on"
        before=$(e2e_trace_length "$trace")
        # shellcheck disable=SC2086
        curl -s -o /dev/null --max-time 20 "${resolve[@]}" $options "$url/cgi-bin/quarnweb?30"
        e2e_wait_for 5 e2e_trace_has_outputs "$trace" "$before" 1 || e2e_fail "$server $level, $label: the release did not reach the board"
    done
    answer=$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 "${resolve[@]}" "$site/cgi-bin/quarnweb?state")
    [[ $answer == 200 ]] || e2e_fail "$server $level: ?state without credentials answered $answer"
}

for level in everyone named; do
    e2e_stop "$apache_pid"
    e2e_stop "$lighttpd_pid"
    e2e_named_users=$([[ $level == named ]] && echo 1)
    e2e_start_apache
    e2e_start_lighttpd
    check_level_requests "$level" Apache "$apache_tls_port" "$apache_port"
    check_level_requests "$level" lighttpd "$lighttpd_tls_port" "$lighttpd_port"
    HOME=$scratch timeout --kill-after=10 180 "$PYTHON" "$e2e_source_dir/e2e/page_test.py" --level "$level" \
        --users "$user:$password" --server "lighttpd=$lighttpd_tls_port" --server "apache=$apache_tls_port" \
        --board "$scratch/board.in" --trace "$trace" --profile "$scratch" \
        || e2e_fail "the page's checks over https, $level may switch, failed (exit $?)"
done
e2e_finish
