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
    HOME=$scratch timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-quic \
        --no-first-run --disable-background-networking --disable-component-update --disable-sync \
        --user-data-dir="$profile" "$@" 2>>"$scratch/logs/chromium.log"
}

# The document as the browser built it must hold the message in the table cell.
check_rendered_text() {
    local label=$1 address=$2 text=$3 table_colour=$4
    local dom
    dom=$(chromium_run --dump-dom "$address") || { e2e_fail "$label: Chromium could not load $address"; return; }
    [[ $dom == *"<td style=\"text-align:center; font:bold;\">$text</td>"* ]] \
        || e2e_fail "$label: the rendered document lacks the cell '$text': $dom"
    [[ $dom == *"background-color:$table_colour"* ]] || e2e_fail "$label: the table is not $table_colour"
}

# The screenshot must show the table's colour and text on it: pixels of neither the page's
# white nor the table's colour (the letters and their edges).
check_screenshot() {
    local label=$1 address=$2 file=$3 table_colour=$4
    rm -f "$file"
    chromium_run --screenshot="$file" --window-size=480,120 "$address" >/dev/null \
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
check_rendered_text "OK page" "$url?3" "OKAY 3" "#00cc00"
e2e_wait_for 5 e2e_trace_has_outputs "$trace" "$before" 4 || e2e_fail "the browser's ?3 did not switch output 3 on"
e2e_check_page "release" "$url?30" "ok 30"
check_screenshot "OK page" "$url?3" "$scratch/web-ok.png" "#00cc00"
e2e_check_page "release" "$url?30" "ok 30"

check_rendered_text "error page" "$url?81" "BAD ARGUMENT AFTER '?' IN URL" "#000000"
check_screenshot "error page" "$url?81" "$scratch/web-error.png" "#000000"

cp "$scratch"/web-*.png "$screenshots"/ 2>/dev/null
e2e_finish
