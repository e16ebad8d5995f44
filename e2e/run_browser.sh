#!/usr/bin/env bash
# The chain in a real browser: headless Chromium loads quarnweb's OK page and an error page from
# Apache (quarn and k8055sim behind it, set up as in run_e2e.sh), the rendered document must
# carry the message and the screenshots must show text on the page's colours. The screenshots
# are kept in the given folder (docs/screenshots/ holds copies for the README).
#
#   run_browser.sh --bin BUILD/bin --screenshots DIR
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
[[ -n $E2E_BIN && -n $screenshots ]] || e2e_die "usage: run_browser.sh --bin DIR --screenshots DIR"
E2E_BIN=$(e2e_absolute "$E2E_BIN")

e2e_require_root
e2e_require_programs "$E2E_APACHE" chromium convert curl "$E2E_BIN/quarn" "$E2E_BIN/quarnweb" "$E2E_BIN/k8055sim"
e2e_make_scratch
mkdir -p "$screenshots"

e2e_share_group_with_web_server
socket_folder=$scratch/run
e2e_make_socket_folder "$socket_folder"
trace=$scratch/trace
e2e_start_board "$scratch/boards" "$trace"
mkdir "$scratch/server"
# Trigger 3 in timer mode "None": its output stays on until "30", so a page loaded twice would
# show up as "OUTPUT GROUP BUSY".
e2e_write_settings "$scratch/server/quarn.ini" 27=0
e2e_start_quarn "$scratch/server" "$scratch/boards" "$socket_folder/pipeTank"
install -m 0755 "$E2E_BIN/quarnweb" "$scratch/cgi-bin/quarnweb"
e2e_start_apache
url=http://127.0.0.1:$apache_port/cgi-bin/quarnweb

# One browser run with a profile of its own; its home is the scratch folder too.
chromium_run() {
    local profile
    profile=$(mktemp -d "$scratch/chromium.XXXXXX")
    HOME=$scratch timeout --kill-after=5 40 chromium --headless --no-sandbox --disable-gpu --disable-quic \
        --no-first-run --disable-background-networking --disable-component-update --disable-sync \
        --user-data-dir="$profile" "$@" 2>>"$scratch/logs/chromium.log"
}

# Headless Chromium now and then neither finishes nor exits; such a run is ended after 40 s and
# tried again, up to three times. `before_each` runs before every try (a page that switches a
# trigger must find it released).
chromium_try() {
    local before_each=$1 attempt
    shift
    for attempt in 1 2 3; do
        $before_each
        chromium_run "$@" && return 0
        echo "--- Chromium try $attempt of 3 failed or hung: $*" >>"$scratch/logs/chromium.log"
    done
    return 1
}

release_trigger_3() {
    curl -s -o /dev/null -H 'X-Quarn: 1' "$url?30"
}

# The document as the browser built it must hold the message in the table cell.
check_rendered_text() {
    local label=$1 before_each=$2 address=$3 text=$4 table_colour=$5
    local dom
    dom=$(chromium_try "$before_each" --dump-dom "$address") || { e2e_fail "$label: Chromium could not load $address"; return; }
    [[ $dom == *"<td style=\"text-align:center; font:bold;\">$text</td>"* ]] \
        || e2e_fail "$label: the rendered document lacks the cell '$text': $dom"
    [[ $dom == *"background-color:$table_colour"* ]] || e2e_fail "$label: the table is not $table_colour"
}

# The screenshot must show the table's colour and text on it: pixels of neither the page's
# white nor the table's colour (the letters and their edges).
check_screenshot() {
    local label=$1 before_each=$2 address=$3 file=$4 table_colour=$5
    rm -f "$file"
    chromium_try "$before_each" --screenshot="$file" --window-size=480,120 "$address" >/dev/null \
        || { e2e_fail "$label: Chromium could not take a screenshot"; return; }
    [[ -s $file ]] || { e2e_fail "$label: no screenshot"; return; }
    local histogram
    histogram=$(convert "$file" -format %c histogram:info:-)
    grep -qi "#${table_colour#\#}\b" <<<"$histogram" || e2e_fail "$label: the screenshot has no $table_colour table"
    local text_pixels
    text_pixels=$(awk -v table="#${table_colour#\#}" 'toupper($3) != toupper(table) && toupper($3) != "#FFFFFF" \
        { sum += $1 } END { print sum + 0 }' <<<"$histogram")
    ((text_pixels > 50)) || e2e_fail "$label: no text on the screenshot ($text_pixels text pixels)"
}

before=$(e2e_trace_length "$trace")
check_rendered_text "OK page" release_trigger_3 "$url?3" "OKAY 3" "#00cc00"
e2e_wait_for 5 e2e_trace_has_outputs "$trace" "$before" 4 || e2e_fail "the browser's ?3 did not switch output 3 on"
e2e_check_page "release" "$url?30" "ok 30"
check_screenshot "OK page" release_trigger_3 "$url?3" "$scratch/web-ok.png" "#00cc00"
e2e_check_page "release" "$url?30" "ok 30"

check_rendered_text "error page" : "$url?81" "BAD ARGUMENT AFTER '?' IN URL" "#000000"
check_screenshot "error page" : "$url?81" "$scratch/web-error.png" "#000000"

cp "$scratch"/web-*.png "$screenshots"/ 2>/dev/null
e2e_finish
