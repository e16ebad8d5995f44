#!/usr/bin/env bash
# The whole chain with real parts: HTTP request -> Apache (mod_cgid) or lighttpd (mod_cgi) ->
# quarnweb as www-data -> the request socket -> quarn (offscreen) -> k8055sim. Set up the way
# docs/deployment.md tells a user to (the group quarn shared with the web server, a socket folder
# of the server's user, mode 2750), with a scratch folder in place of /run/quarn and the test's own web servers on
# loopback ports in place of the system's.
#
#   run_e2e.sh --bin BUILD/bin --counter PATH/e2e_connection_counter
set -uo pipefail
source "$(dirname "$0")/common.sh"

E2E_BIN=
counter_program=
while (($# > 0)); do
    case $1 in
        --bin) E2E_BIN=$2; shift 2 ;;
        --counter) counter_program=$2; shift 2 ;;
        *) e2e_die "unknown argument $1" ;;
    esac
done
[[ -n $E2E_BIN && -n $counter_program ]] || e2e_die "usage: run_e2e.sh --bin DIR --counter PROGRAM"
E2E_BIN=$(e2e_absolute "$E2E_BIN")
counter_program=$(e2e_absolute "$counter_program")

e2e_require_root
e2e_require_programs "$E2E_APACHE" "$E2E_LIGHTTPD" curl "$E2E_BIN/quarn" "$E2E_BIN/quarnweb" \
    "$E2E_BIN/k8055sim" "$counter_program"
e2e_make_scratch

# Deployment guide step 2: the group quarn, shared with the web server, and the socket's folder.
e2e_share_group_with_web_server
socket_folder=$scratch/run
e2e_make_socket_folder "$socket_folder"

# Step 3: the virtual board.
trace=$scratch/trace
e2e_start_board "$scratch/boards" "$trace"

# Step 4: the server. Factory settings but for trigger 3 in timer mode "None" (its output stays
# on until "30", so a second "3" meanwhile finds the group busy) and trigger 5 switching outputs
# 5 and 6, both in group E (a clash).
mkdir "$scratch/server"
e2e_write_settings "$scratch/server/quarn.ini" 27=0 14=4 70=1
e2e_start_quarn "$scratch/server" "$scratch/boards" "$socket_folder/pipeTank"

# Step 5: the web servers run quarnweb as www-data.
install -m 0755 "$E2E_BIN/quarnweb" "$scratch/cgi-bin/quarnweb"
# Another program beside it, which the package's snippets must not map.
install -m 0755 "$E2E_BIN/quarnweb" "$scratch/cgi-bin/other"
e2e_start counter_pid "$scratch/logs/counter.log" "$counter_program" "$socket_folder/counter"
e2e_wait_for 10 grep -qx ready "$scratch/logs/counter.log" || e2e_die "the connection counter did not start"
e2e_start_apache
e2e_start_lighttpd

connections() { grep -c '^connection' "$scratch/logs/counter.log"; }

# Step 6: open the page, through each web server in turn.
check_requests() {
    local server=$1 base=$2
    local url=$base/cgi-bin/quarnweb
    e2e_log "$server: requests on $base"

    local before
    before=$(e2e_trace_length "$trace")
    e2e_check_page "$server ?3" "$url?3" "ok 3"
    e2e_wait_for 5 e2e_trace_has_outputs "$trace" "$before" 4 \
        || e2e_fail "$server ?3: the board never received output 3 on"

    local switched
    switched=$(e2e_trace_length "$trace")
    local refused
    for refused in \
        "3|OUTPUT GROUP BUSY" \
        "9|INPUT NUMBER OUT OF RANGE" \
        "5|GROUP CONFLICT IN SERVER CONFIG" \
        "81|BAD ARGUMENT AFTER '?' IN URL" \
        "abc|BAD ARGUMENT AFTER '?' IN URL" \
        "3+4|BAD ARGUMENT AFTER '?' IN URL"; do
        e2e_check_page "$server ?${refused%%|*}" "$url?${refused%%|*}" "${refused#*|}"
    done
    e2e_check_page "$server without a query" "$url" "BAD ARGUMENT AFTER '?' IN URL"
    # The board page, from the package's snippet, beside the program.
    local file
    for file in index.html quarn.js; do
        curl -sS --max-time 20 -o "$scratch/body" "$base/quarn/$file" && cmp -s "$scratch/body" "$e2e_source_dir/web/$file" \
            || e2e_fail "$server: /quarn/$file is not the board page's file"
    done
    local moved
    moved=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' --max-time 20 "$base/quarn")
    [[ $moved == "301 $base/quarn/" ]] || e2e_fail "$server: /quarn answered '$moved', not a redirect to /quarn/"
    # No other site may frame the page or quarnweb's answers; the page runs only its own files.
    local headers
    for file in quarn/index.html quarn/quarn.js cgi-bin/quarnweb?state cgi-bin/quarnweb?81; do
        headers=$(curl -sS --max-time 20 -o /dev/null -D - "$base/$file" | tr -d '\r')
        grep -qix "x-frame-options: deny" <<<"$headers" \
            || e2e_fail "$server: /$file has no X-Frame-Options: DENY"
        grep -qi "^content-security-policy: .*frame-ancestors 'none'" <<<"$headers" \
            || e2e_fail "$server: /$file has no Content-Security-Policy with frame-ancestors 'none'"
        if [[ $file == quarn/* ]] && ! grep -qi "^content-security-policy: default-src 'self';" <<<"$headers"; then
            e2e_fail "$server: /$file has no Content-Security-Policy default-src 'self'"
        fi
    done
    local unmapped status
    for unmapped in "$base/cgi-bin/other?3" "$url/extra?3"; do
        status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 "$unmapped")
        [[ $status == 404 ]] || e2e_fail "$server: $unmapped answered $status; only /cgi-bin/quarnweb may run"
    done
    (($(e2e_trace_length "$trace") == switched)) || e2e_fail "$server: a refused request reached the board"

    # Where a request comes from: only this site switches the board (curl sends what a browser
    # sends over plain http; the browser test makes the same requests from real pages).
    e2e_check_page "$server ?3 with no sign of its source" "$url?3" "REQUEST OF UNKNOWN ORIGIN REFUSED" 403 \
        -H 'Referer:'
    e2e_check_page "$server ?3 from another site's image" "$url?3" "REQUEST FROM ANOTHER SITE REFUSED" 403 \
        -H 'Referer: http://evil.test/'
    e2e_check_page "$server ?3 posted by another site" "$url?3" "REQUEST FROM ANOTHER SITE REFUSED" 403 \
        -H 'Origin: http://evil.test' --data ''
    e2e_check_page "$server ?3 under another name" "$url?3" "HOST NAME NOT ALLOWED" 403 \
        -H 'Host: evil.test' -H 'X-Quarn: 1'
    e2e_check_page "$server ?state under another name" "$url?state" "HOST NAME NOT ALLOWED" 403 \
        -H 'Host: evil.test'
    (($(e2e_trace_length "$trace") == switched)) || e2e_fail "$server: a request from elsewhere reached the board"

    # The board page's header alone is a sign of this site: the web server passes it on.
    e2e_check_page "$server ?30" "$url?30" "ok 30" -H 'Referer:' -H 'X-Quarn: 1'
    e2e_wait_for 5 e2e_trace_has_outputs "$trace" "$switched" 0 \
        || e2e_fail "$server ?30: the board never received output 3 off"

    # Where only named users may switch, quarnweb takes the user from the web server alone: with
    # no authentication in front of /named/, no header makes one, and nothing is switched.
    local before_named
    before_named=$(e2e_trace_length "$trace")
    e2e_check_page "$server named ?3 without a user" "$base/named/quarnweb?3" "NOT ALLOWED TO SWITCH" 403 \
        -H 'X-Quarn: 1' -H 'Remote-User: ann' -H 'X-Remote-User: ann' -u ann:ann
    e2e_check_page "$server named ?reset+1 without a user" "$base/named/quarnweb?reset+1" "NOT ALLOWED TO SWITCH" 403 \
        -H 'X-Quarn: 1'
    e2e_check_page "$server named ?noop without a user" "$base/named/quarnweb?noop" "ok noop"
    [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 20 "$base/named/quarnweb?state") == 200 ]] \
        || e2e_fail "$server: named ?state without a user was not served"
    (($(e2e_trace_length "$trace") == before_named)) || e2e_fail "$server: a switch without a user reached the board"

    # "noop" answers without connecting; a good request through the same URL does connect.
    local counted=$base/counted/quarnweb
    local connected
    connected=$(connections)
    e2e_check_page "$server counted ?noop" "$counted?noop" "ok noop"
    e2e_check_page "$server counted ?NoOp" "$counted?NoOp" "ok NoOp"
    e2e_check_page "$server counted ?81" "$counted?81" "BAD ARGUMENT AFTER '?' IN URL"
    (($(connections) == connected)) || e2e_fail "$server: noop or a bad argument connected to the server"
    # The counter's mapping has QUARN_ALLOW_UNVERIFIED=1: a request with no Referer is served.
    e2e_check_page "$server counted ?7" "$counted?7" "ok 7" -H 'Referer:'
    (($(connections) == connected + 1)) && tail -n 1 "$scratch/logs/counter.log" | grep -qx 'connection 7' \
        || e2e_fail "$server: the request 7 did not reach the counter as one connection"
}

# Without mod_headers Apache refuses the snippet rather than serve the page without its headers.
sed '/headers_module/d' "$scratch/apache/httpd.conf" >"$scratch/apache/no-headers.conf"
if "$E2E_APACHE" -t -f "$scratch/apache/no-headers.conf" >"$scratch/no-headers.log" 2>&1 \
    || ! grep -q "needs mod_headers" "$scratch/no-headers.log"; then
    e2e_fail "Apache took the snippet without mod_headers: $(cat "$scratch/no-headers.log")"
fi

check_requests Apache "http://127.0.0.1:$apache_port"
check_requests lighttpd "http://127.0.0.1:$lighttpd_port"

# With the server stopped every request that needs it says so; "noop" still needs nothing.
before=$(e2e_trace_length "$trace")
e2e_stop_quarn
e2e_trace_has_outputs "$trace" "$before" 0 || e2e_fail "quarn did not switch the outputs off when stopped"
for base in "http://127.0.0.1:$apache_port" "http://127.0.0.1:$lighttpd_port"; do
    e2e_check_page "quarn stopped, $base ?3" "$base/cgi-bin/quarnweb?3" "CAN NOT CONNECT TO SERVER"
    e2e_check_page "quarn stopped, $base ?noop" "$base/cgi-bin/quarnweb?noop" "ok noop"
done

e2e_finish
