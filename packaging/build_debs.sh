#!/usr/bin/env bash
# Builds the Debian packages from a finished build folder: each package's files come from its
# install component (cmake --install --strip), then the parts Debian policy asks for are added:
# compressed manual pages, copyright and changelog, lintian overrides, maintainer scripts,
# conffiles, md5sums and a control file whose library dependencies dpkg-shlibdeps computes.
# A package whose program this build lacks (quarn without Qt, quarnd) is left out with a note.
#
#   build_debs.sh --build BUILD --out FOLDER
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=
out=
while (($# > 0)); do
    case $1 in
        --build) build=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        *) echo "build_debs.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[[ -n $build && -n $out ]] || { echo "usage: build_debs.sh --build BUILD --out FOLDER" >&2; exit 2; }
build=$(realpath -e "$build")
mkdir -p "$out"
out=$(realpath -e "$out")

version=$(dpkg-parsechangelog -l "$here/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
# Files take the changelog's date, so that two builds of one tree give the same packages.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$here/debian/changelog" -S Timestamp)
export SOURCE_DATE_EPOCH

work=$(mktemp -d "${TMPDIR:-/tmp}/quarn-debs.XXXXXX")
trap 'rm -rf "$work"' EXIT

# package:component:the program without which the package is not built
packages=(
    quarn-common:common:
    quarnd:daemon:usr/sbin/quarnd
    quarn:window:usr/bin/quarn
    quarnweb:web:usr/lib/quarn/quarnweb
    quarn-mqtt:mqtt:usr/bin/quarn-mqtt
)

# Owner-writable, world-readable; programs and maintainer scripts executable.
normalise_modes() {
    find "$1" -type d -exec chmod 0755 {} +
    find "$1" -type f -exec chmod u+rw,go+r,go-w {} +
}

# The libraries the package's dynamically linked programs need, as a Depends list.
shared_library_depends() {
    local root=$1 package=$2
    local programs=() file
    while IFS= read -r -d '' file; do
        if readelf -d "$file" 2>/dev/null | grep -q '(NEEDED)'; then programs+=("$file"); fi
    done < <(find "$root" -type f -perm -u+x -print0)
    ((${#programs[@]} > 0)) || return 0
    mkdir -p "$work/shlibs/debian"
    printf 'Source: quarn\n\nPackage: %s\nArchitecture: any\n' "$package" >"$work/shlibs/debian/control"
    (cd "$work/shlibs" && dpkg-shlibdeps -O "${programs[@]}") | sed -n 's/^shlibs:Depends=//p'
}

build_package() {
    local package=$1 component=$2 program=$3
    local root=$work/$package
    DESTDIR=$root cmake --install "$build" --component "$component" --prefix /usr --strip >/dev/null
    if [[ -n $program && ! -e $root/$program ]]; then
        echo "build_debs.sh: this build has no /$program, no $package package" >&2
        return 0
    fi

    local doc=$root/usr/share/doc/$package
    mkdir -p "$doc"
    install -m 0644 "$here/debian/copyright" "$doc/copyright"
    gzip -9n <"$here/debian/changelog" >"$doc/changelog.Debian.gz"
    if [[ -d $root/usr/share/man ]]; then
        find "$root/usr/share/man" -type f ! -name '*.gz' -exec gzip -9n {} +
    fi
    if [[ -f $here/debian/$package.lintian-overrides ]]; then
        install -D -m 0644 "$here/debian/$package.lintian-overrides" \
            "$root/usr/share/lintian/overrides/$package"
    fi
    normalise_modes "$root"

    mkdir -p "$root/DEBIAN"
    local script
    for script in postinst prerm postrm; do
        if [[ -f $here/debian/$package.$script ]]; then
            install -m 0755 "$here/debian/$package.$script" "$root/DEBIAN/$script"
        fi
    done
    if [[ -d $root/etc ]]; then
        (cd "$root" && find etc -type f | LC_ALL=C sort | sed 's|^|/|') >"$root/DEBIAN/conffiles"
    fi
    (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z \
        | xargs -0 md5sum) >"$root/DEBIAN/md5sums"

    local size shlibs
    size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
    shlibs=$(shared_library_depends "$root" "$package")
    sed -e "s|@VERSION@|$version|g" -e "s|@ARCH@|$arch|g" -e "s|@SIZE@|$size|g" \
        -e "s|@SHLIBS@|$shlibs|g" -e 's|Depends: , |Depends: |' \
        "$here/debian/$package.control" >"$root/DEBIAN/control"
    chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
    [[ ! -f $root/DEBIAN/conffiles ]] || chmod 0644 "$root/DEBIAN/conffiles"

    find "$root" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
    local package_arch
    package_arch=$(sed -n 's/^Architecture: //p' "$root/DEBIAN/control")
    dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${package}_${version}_${package_arch}.deb" >/dev/null
    echo "$out/${package}_${version}_${package_arch}.deb"
}

for entry in "${packages[@]}"; do
    IFS=: read -r package component program <<<"$entry"
    build_package "$package" "$component" "$program"
done
