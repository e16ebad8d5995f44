#!/usr/bin/env bash
# help_test.sh MAN_DIR PROGRAM=PATH...: every program answers --help and -h alike: exit status 0,
# its usage on standard output, nothing on standard error, and its manual page lists the option.
# quarnweb run by a web server (GATEWAY_INTERFACE or REQUEST_METHOD set) keeps answering "?--help"
# with the page of any malformed request.
set -uo pipefail
man_dir=$1
shift
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for entry in "$@"; do
    name=${entry%%=*}
    program=${entry#*=}
    page=$(compgen -G "$man_dir/$name.[18]") || { fail "$name: no manual page in $man_dir"; continue; }
    grep -q -- '\\-\\-help' "$page" || fail "$name: $page does not list --help"
    for option in --help -h; do
        status=0
        # No display, no socket: the usage needs neither.
        env -i PATH="$PATH" QUARN_PIPE="$scratch/none" "$program" "$option" \
            >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
        [[ $status -eq 0 ]] || fail "$name $option: exit status $status"
        head -n 1 "$scratch/out" | grep -q "^usage: $name" \
            || fail "$name $option: standard output does not begin with the usage: $(head -c 200 "$scratch/out")"
        [[ ! -s $scratch/err ]] || fail "$name $option: standard error: $(head -c 200 "$scratch/err")"
    done
done

# quarnweb under a web server: the query "--help" is a request like any other malformed one.
for entry in "$@"; do
    [[ ${entry%%=*} == quarnweb ]] || continue
    program=${entry#*=}
    for cgi in "GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET" "REQUEST_METHOD=GET" "GATEWAY_INTERFACE=CGI/1.1"; do
        for argument in --help -h; do
            # The same request with another malformed word gives the same page but for the word.
            # shellcheck disable=SC2086
            env -i PATH="$PATH" QUARN_PIPE="$scratch/none" $cgi SERVER_NAME=localhost HTTP_HOST=localhost QUARN_ALLOWED_HOSTS=localhost \
                "$program" "$argument" >"$scratch/help.page" 2>/dev/null </dev/null
            # shellcheck disable=SC2086
            env -i PATH="$PATH" QUARN_PIPE="$scratch/none" $cgi SERVER_NAME=localhost HTTP_HOST=localhost QUARN_ALLOWED_HOSTS=localhost \
                "$program" "-x${argument#-}" >"$scratch/other.page" 2>/dev/null </dev/null
            if [[ $cgi == GATEWAY_INTERFACE* ]] && ! grep -q "BAD ARGUMENT" "$scratch/help.page"; then
                fail "quarnweb ($cgi) did not answer $argument as a bad argument: $(head -c 300 "$scratch/help.page")"
            fi
            if grep -q "^usage:" "$scratch/help.page"; then
                fail "quarnweb ($cgi) answered $argument with the usage"
            fi
            [[ $(sed "s/-x${argument#-}/$argument/g" "$scratch/other.page") == "$(cat "$scratch/help.page")" ]] \
                || fail "quarnweb ($cgi) answers $argument unlike another malformed word: $(head -c 300 "$scratch/help.page")"
        done
    done
done

if ((failures > 0)); then exit 1; fi
echo "help: $# programs answer --help and -h with their usage"
