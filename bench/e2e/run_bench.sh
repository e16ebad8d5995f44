#!/usr/bin/env bash
# Requests per second and latency of quarnweb behind Apache (mod_cgid), with quarn (offscreen) and
# k8055sim behind it, against the same Apache running a CGI program that only prints a fixed
# page. 8 clients send "?3"/"?30" pairs; a second run gives each client a trigger of its own, so
# that every request switches an output instead of finding trigger 3 busy. Needs root, as the
# end-to-end test does (Apache runs the CGI programs as www-data).
#
#   bench/e2e/run_bench.sh --bin BUILD/bin [--requests 5000] [--clients 8]
set -uo pipefail
E2E_DEADLINE_SECONDS=${E2E_DEADLINE_SECONDS:-1800}
source "$(dirname "$0")/../../e2e/common.sh"

E2E_BIN=
requests=5000
clients=8
while (($# > 0)); do
    case $1 in
        --bin) E2E_BIN=$2; shift 2 ;;
        --requests) requests=$2; shift 2 ;;
        --clients) clients=$2; shift 2 ;;
        *) e2e_die "unknown argument $1" ;;
    esac
done
[[ -n $E2E_BIN ]] || e2e_die "usage: run_bench.sh --bin DIR [--requests N] [--clients C]"
E2E_BIN=$(e2e_absolute "$E2E_BIN")

e2e_require_root
e2e_require_programs "$E2E_APACHE" "$E2E_BIN/quarn" "$E2E_BIN/quarnweb" "$E2E_BIN/k8055sim" \
    "$E2E_BIN/bench_http_load" "$E2E_BIN/bench_fixed_page_cgi"
e2e_make_scratch

e2e_share_group_with_web_server
socket_folder=$scratch/run
e2e_make_socket_folder "$socket_folder"
e2e_start_board "$scratch/boards" "$scratch/trace"
mkdir "$scratch/server"
e2e_write_settings "$scratch/server/quarn.ini"
e2e_start_quarn "$scratch/server" "$scratch/boards" "$socket_folder/pipeTank"
install -m 0755 "$E2E_BIN/quarnweb" "$scratch/cgi-bin/quarnweb"
install -m 0755 "$E2E_BIN/bench_fixed_page_cgi" "$scratch/bench-bin/fixed_page"
e2e_start_apache

failed=0
# Runs the load client; its summary goes to standard output and into the named file.
load() {
    local output=$1
    shift
    "$E2E_BIN/bench_http_load" --port "$apache_port" --clients "$clients" "$@" | tee "$output" || failed=1
}
# A run may end on "?3" and leave an output on for its pulse time (1000 ms); let it expire so
# that the next run starts with every group free.
settle() { sleep 1.5; }
median_of() { awk '/^requests/ { print $10 }' "$1"; }

ok="OKAY"
busy="OUTPUT GROUP BUSY"
echo "warm-up (not counted)"
load "$scratch/warmup-fixed" --path /bench/fixed_page --requests 200 --queries 3,30 --accept "FIXED PAGE" >/dev/null
load "$scratch/warmup-quarnweb" --path /cgi-bin/quarnweb --requests 200 --own-triggers --accept "$ok" >/dev/null

settle
echo "fixed page CGI, $requests requests, $clients clients:"
load "$scratch/fixed" --path /bench/fixed_page --requests "$requests" --queries 3,30 --accept "FIXED PAGE"
echo "quarnweb, ?3/?30 pairs, $requests requests, $clients clients:"
load "$scratch/pairs" --path /cgi-bin/quarnweb --requests "$requests" --queries 3,30 --accept "$ok" --accept "$busy"
settle
echo "quarnweb, ?n/?n0 pairs, a trigger for each client, $requests requests, $clients clients:"
load "$scratch/own" --path /cgi-bin/quarnweb --requests "$requests" --own-triggers --accept "$ok"

awk -v fixed="$(median_of "$scratch/fixed")" -v pairs="$(median_of "$scratch/pairs")" \
    -v own="$(median_of "$scratch/own")" 'BEGIN {
        printf "median latency ratio to the fixed page: ?3/?30 pairs %.2f, own triggers %.2f\n",
            pairs / fixed, own / fixed }'
e2e_stop_quarn
((failed == 0)) || e2e_die "some requests failed"
e2e_finish
