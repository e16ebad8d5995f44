#!/usr/bin/env bash
# Prints the folder where a test stage keeps what is slow to make and safe to reuse between runs
# and clones (root images, kernels), creating it: QUARN_TEST_CACHE (default /var/cache/quarn-tests)
# with one subfolder per user of it.
#
#   scripts/test-cache.sh NAME
#
# The stages run as root and boot or chroot into what they find there, so the folder and each
# level above it must be real folders owned by root that no one else can write.
set -euo pipefail

name=${1:?usage: scripts/test-cache.sh NAME}
[[ $name =~ ^[a-z0-9][a-z0-9-]*$ ]] || { echo "test-cache: bad name '$name'" >&2; exit 2; }
base=${QUARN_TEST_CACHE:-/var/cache/quarn-tests}
[[ $base == /* ]] || { echo "test-cache: QUARN_TEST_CACHE must be an absolute path" >&2; exit 2; }

# owned_by_root_only FOLDER: a folder (not a link), owned by root, not writable by group or others.
owned_by_root_only() {
    [[ -d $1 && ! -L $1 ]] && [[ $(stat -c '%u %A' "$1") =~ ^0\ d....-..-.$ ]]
}

umask 077
mkdir -p "$base/$name"
folder=$base/$name
while [[ -n $folder ]]; do
    owned_by_root_only "$folder" || { echo "test-cache: $folder is not a folder only root may change" >&2; exit 1; }
    folder=${folder%/*}
done
echo "$base/$name"
