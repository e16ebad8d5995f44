#!/usr/bin/env bash
# The direction of the arrows: each room of the server includes only itself and the rooms it
# stands on, so the folder list reads from the ground up. A new include that points up (a part
# that reaches into the assembly, the core that knows a part) fails here with its file and line.
#   layers_test.sh SOURCE_DIR
set -uo pipefail
source_dir=${1:?usage: layers_test.sh SOURCE_DIR}

# room (a folder) -> the rooms its files may include besides its own
declare -A may_use=(
    [server/platform]=""
    [server/core]="platform"
    [server/board]="platform core"
    [server/engine]="platform core board"
    [server/settings]="platform core"
    [server/inputs]="platform core board"
    [server/state]="platform core board engine"
    [server/pipe]="platform core state"
    [server/rules]="platform core board engine inputs state"
    [server/assembly]="platform core board engine settings inputs state pipe rules"
    [server/daemon]="platform core board engine settings inputs state pipe rules assembly"
    [server/window]="platform core board engine settings inputs state pipe rules assembly"
    [tools/k8055sim]="platform board"
    [client]=""
    [mqtt]=""
    [common]=""
)
# Folders that name rooms in an include ("board/card.h"); anything else is a file of the room's own.
rooms="platform core board engine settings inputs state pipe rules assembly daemon window"

failures=0
checked=0
for room in "${!may_use[@]}"; do
    own=${room##*/}
    allowed=" $own ${may_use[$room]} "
    while IFS= read -r file; do
        line_number=0
        while IFS= read -r line; do
            ((++line_number))
            [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([a-z_0-9]+)/ ]] || continue
            target=${BASH_REMATCH[1]}
            [[ " $rooms " == *" $target "* ]] || continue
            ((++checked))
            if [[ $allowed != *" $target "* ]]; then
                echo "${file#"$source_dir"/}:$line_number: $room may not use $target/ ($line)"
                ((++failures))
            fi
        done <"$file"
    done < <(find "$source_dir/$room" -type f \( -name '*.h' -o -name '*.cpp' \))
done

# Every folder under server/ must have a place in the table above.
for folder in "$source_dir"/server/*/; do
    name=server/$(basename "$folder")
    if [[ -z ${may_use[$name]+set} ]]; then
        echo "$name: a room with no place in the layers (add it to ${BASH_SOURCE[0]##*/})"
        ((++failures))
    fi
done

if ((checked == 0)); then
    echo "no include between rooms found under $source_dir: wrong folder?"
    exit 1
fi
echo "$checked includes between rooms checked, $failures pointing the wrong way"
((failures == 0))
