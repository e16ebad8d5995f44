#!/usr/bin/env bash
# Puts Debian packages (of any mix of architectures) into a signed flat apt repository: the
# packages, Packages (plain, .gz, .xz), Release with its hashes, InRelease and Release.gpg, and the
# public key as a binary keyring for apt's signed-by (quarn-archive-keyring.gpg).
#
#   apt-repo.sh --out DIR [--key-dir DIR | --key-id ID] [--label TEXT] DEB...
#
# --key-id ID   signs with that key of the caller's own GnuPG home (GNUPGHOME, or ~/.gnupg): the
#               maintainer's archive key. Nothing is made.
# --key-dir DIR a GnuPG home of its own (0700, owned by the caller) holding a key made for tests;
#               the key is made at the first use and reused after. The default is
#               ${XDG_CACHE_HOME:-~/.cache}/quarn/archive-key.
# DIR holds exactly the given packages afterwards: other .deb files in it are removed.
set -euo pipefail

out=
key_dir=
key_id=
label="quarn"
debs=()
while (($# > 0)); do
    case $1 in
        --out) out=$2; shift 2 ;;
        --key-dir) key_dir=$2; shift 2 ;;
        --key-id) key_id=$2; shift 2 ;;
        --label) label=$2; shift 2 ;;
        --help) sed -n '2,14s/^# \{0,1\}//p' "$0"; exit 0 ;;
        -*) echo "apt-repo.sh: unknown argument $1" >&2; exit 2 ;;
        *) debs+=("$1"); shift ;;
    esac
done
usage="usage: apt-repo.sh --out DIR [--key-dir DIR | --key-id ID] [--label TEXT] DEB..."
[[ -n $out && ${#debs[@]} -gt 0 ]] || { echo "$usage" >&2; exit 2; }
[[ -z $key_dir || -z $key_id ]] || { echo "apt-repo.sh: --key-dir and --key-id exclude each other" >&2; exit 2; }
for tool in apt-ftparchive gpg dpkg-deb xz gzip; do
    command -v "$tool" >/dev/null || { echo "apt-repo.sh: $tool is missing (apt-utils, gnupg, xz-utils)" >&2; exit 1; }
done
for deb in "${debs[@]}"; do
    dpkg-deb -f "$deb" Package >/dev/null 2>&1 || { echo "apt-repo.sh: $deb is not a Debian package" >&2; exit 1; }
done

# A folder holding a secret key: a real folder of the caller's, open to no one else, in a folder
# that no one else can write either (where another user could swap it for one of theirs).
check_private_folder() {
    local folder=$1 parent
    [[ ! -L $folder && -d $folder ]] || { echo "apt-repo.sh: $folder is not a folder" >&2; return 1; }
    [[ $(stat -c %u "$folder") == "$EUID" ]] || { echo "apt-repo.sh: $folder is not the caller's" >&2; return 1; }
    [[ $(stat -c %a "$folder") == 700 ]] || { echo "apt-repo.sh: $folder is open to others (mode $(stat -c %a "$folder"), not 700)" >&2; return 1; }
    parent=$(dirname "$(realpath -e "$folder")")
    if (($(stat -c '0%a' "$parent") & 0022)); then
        echo "apt-repo.sh: $folder lies in $parent, which others may write" >&2
        return 1
    fi
}

signing_home=${GNUPGHOME:-$HOME/.gnupg}
made_home=
if [[ -z $key_id ]]; then
    key_dir=${key_dir:-${XDG_CACHE_HOME:-$HOME/.cache}/quarn/archive-key}
    if [[ ! -e $key_dir ]]; then
        mkdir -p "$(dirname "$(dirname "$key_dir")")"
        [[ -e $(dirname "$key_dir") ]] || mkdir -m 0700 "$(dirname "$key_dir")"
        mkdir -m 0700 "$key_dir"
    fi
    check_private_folder "$key_dir"
    signing_home=$(realpath -e "$key_dir")
    made_home=1
fi
export GNUPGHOME=$signing_home
gpg_batch=(gpg --batch --quiet --no-tty --pinentry-mode loopback)
# The agent this script's gpg started in a key folder of its own ends with it.
if [[ -n $made_home ]]; then trap 'gpgconf --kill gpg-agent 2>/dev/null || true' EXIT; fi

if [[ -n $made_home ]]; then
    key_id=$("${gpg_batch[@]}" --list-secret-keys --with-colons 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
    if [[ -z $key_id ]]; then
        echo "apt-repo.sh: making a test signing key in $signing_home" >&2
        "${gpg_batch[@]}" --passphrase '' --quick-gen-key "quarn test archive <quarn-test@example.invalid>" \
            ed25519 sign never
        key_id=$("${gpg_batch[@]}" --list-secret-keys --with-colons | awk -F: '$1 == "fpr" { print $10; exit }')
    fi
fi
"${gpg_batch[@]}" --list-secret-keys "$key_id" >/dev/null 2>&1 \
    || { echo "apt-repo.sh: no secret key $key_id in $signing_home" >&2; exit 1; }

mkdir -p "$out"
out=$(realpath -e "$out")
# The packages, each under its usual name; the indices and signatures are made beside, then moved
# in place, so that a reader never sees a Release without its signature.
keep=()
for deb in "${debs[@]}"; do
    name=$(dpkg-deb -f "$deb" Package)_$(dpkg-deb -f "$deb" Version | sed 's/^[0-9]*://')_$(dpkg-deb -f "$deb" Architecture).deb
    # The same package given twice (an "all" one from each architecture's build) must be one file.
    if [[ " ${keep[*]} " == *" $name "* ]]; then
        cmp -s "$deb" "$out/$name" || { echo "apt-repo.sh: two different packages $name given" >&2; exit 1; }
        continue
    fi
    [[ $(realpath -e "$deb") == "$out/$name" ]] || install -m 0644 "$deb" "$out/$name.part"
    [[ ! -e $out/$name.part ]] || mv "$out/$name.part" "$out/$name"
    keep+=("$name")
done
for file in "$out"/*.deb; do
    [[ " ${keep[*]} " == *" ${file##*/} "* ]] || rm -f "$file"
done

# The machines' architectures; "all" only when there is no other (apt reads it as an index of its own).
architectures=$(for name in "${keep[@]}"; do name=${name%.deb}; echo "${name##*_}"; done | sort -u | tr '\n' ' ')
architectures=${architectures% }
[[ $architectures == all ]] || architectures=$(tr ' ' '\n' <<<"$architectures" | grep -vx all | tr '\n' ' ')
architectures=${architectures% }
work=$(mktemp -d "$out/.index.XXXXXX")
trap 'rm -rf "$work"; [[ -z $made_home ]] || gpgconf --kill gpg-agent 2>/dev/null || true' EXIT
(cd "$out" && apt-ftparchive packages .) >"$work/Packages"
gzip -9n <"$work/Packages" >"$work/Packages.gz"
xz -9 <"$work/Packages" >"$work/Packages.xz"
(cd "$work" && apt-ftparchive \
    -o APT::FTPArchive::Release::Origin="$label" -o APT::FTPArchive::Release::Label="$label" \
    -o APT::FTPArchive::Release::Suite=stable -o APT::FTPArchive::Release::Codename=quarn \
    -o APT::FTPArchive::Release::Architectures="$architectures" \
    -o APT::FTPArchive::Release::Description="$label packages" release .) >"$work/Release.new"
mv "$work/Release.new" "$work/Release"
"${gpg_batch[@]}" --digest-algo SHA512 --local-user "$key_id" --clearsign --output "$work/InRelease" "$work/Release"
"${gpg_batch[@]}" --digest-algo SHA512 --local-user "$key_id" --armor --detach-sign --output "$work/Release.gpg" "$work/Release"
"${gpg_batch[@]}" --export "$key_id" >"$work/quarn-archive-keyring.gpg"
chmod 0644 "$work"/*
for file in Packages Packages.gz Packages.xz quarn-archive-keyring.gpg Release Release.gpg InRelease; do
    mv "$work/$file" "$out/$file"
done
echo "apt-repo.sh: $out: ${#keep[@]} packages ($architectures), signed by $key_id"
