#!/usr/bin/env bash
# Runs a command and stops it when it stops making progress, not after a fixed time: a slow machine
# only makes a step slower, a hung step goes silent.
#
#   scripts/progress-watch.sh [--name NAME] [--silence S] [--limit T] [--watch FILE]... -- COMMAND...
#
# Progress is a line (or part of one) on the command's standard output or error, which are passed
# on as one stream, or a change of size of a --watch FILE (a console log the command writes to, say).
# After S seconds (default 300) without progress, or T seconds in all (default: no such limit),
# the command's whole process group gets SIGTERM, then SIGKILL 10 s later, and the exit status is
# 124, as timeout(1) gives; otherwise it is the command's.
set -uo pipefail

name=
silence=300
limit=0
watch=()
while (($# > 0)); do
    case $1 in
    --name) name=$2; shift 2 ;;
    --silence) silence=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --watch) watch+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) echo "progress-watch: unknown argument $1" >&2; exit 2 ;;
    esac
done
(($# > 0)) || { echo "usage: progress-watch.sh [--name NAME] [--silence S] [--limit T] [--watch FILE]... -- COMMAND..." >&2; exit 2; }
name=${name:-$1}

folder=$(mktemp -d)
mkfifo "$folder/output"
# A background job of a script leads no process group, so setsid runs the command in place: its
# process id is its group's, and the whole group can be stopped.
setsid "$@" >"$folder/output" 2>&1 </dev/null &
pid=$!
exec {output}<"$folder/output"
rm -rf "$folder"

sizes() {
    local file
    for file in "${watch[@]}"; do stat -c %s "$file" 2>/dev/null || echo -; done
}
stop() {
    echo "progress-watch: $name: $1; stopping it" >&2
    kill -TERM -- "-$pid" 2>/dev/null
    for _ in {1..100}; do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    exit 124
}

started=$SECONDS
last=$SECONDS
seen=$(sizes)
while true; do
    line=
    status=0
    IFS= read -r -t 1 -u "$output" line || status=$?
    if ((status == 0)); then
        printf '%s\n' "$line"
        last=$SECONDS
        continue
    fi
    if ((status <= 128)); then
        # The end of the output: a last line without its newline still counts.
        [[ -z $line ]] || printf '%s' "$line"
        break
    fi
    if [[ -n $line ]]; then
        printf '%s' "$line"
        last=$SECONDS
    fi
    if ((${#watch[@]} > 0)); then
        now=$(sizes)
        if [[ $now != "$seen" ]]; then
            seen=$now
            last=$SECONDS
        fi
    fi
    ((SECONDS - last < silence)) || stop "no progress for $silence s"
    ((limit == 0 || SECONDS - started < limit)) || stop "still running after $limit s"
done
# Output ended; the command may still run (a descendant closed it early): bounds hold till it ends.
while kill -0 "$pid" 2>/dev/null; do
    if ((${#watch[@]} > 0)); then
        now=$(sizes)
        if [[ $now != "$seen" ]]; then seen=$now; last=$SECONDS; fi
    fi
    ((SECONDS - last < silence)) || stop "no progress for $silence s"
    ((limit == 0 || SECONDS - started < limit)) || stop "still running after $limit s"
    sleep 1
done
wait "$pid"
