#!/usr/bin/env bash
# Builds the Debian packages from this source tree with dpkg-buildpackage (debian/), collects the
# .deb, .buildinfo and .changes files into FOLDER and runs lintian on the .changes.
#
#   build-packages.sh [--arch ARCH] [--profiles PROFILE,...] --out FOLDER
#
# --arch cross-builds for ARCH (arm64, armhf) on this machine; --profiles takes build profiles:
# nocheck (no tests built or run), pkg.quarn.nogui (no Qt, no quarn package).
#
# The tree is copied into a folder of a fixed name in the user's cache (private to the user, as
# dpkg-buildpackage writes the packages beside it): the compiler's flags carry the build path, so
# the same path lets ccache (used when installed) hit for any clone of the repository. A lock
# keeps two builds from sharing that folder at once.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
arch=
profiles=
out=
while (($# > 0)); do
    case $1 in
        --arch) arch=$2; shift 2 ;;
        --profiles) profiles=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        *) echo "build-packages.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[[ -n $out ]] || { echo "usage: build-packages.sh [--arch ARCH] [--profiles P,...] --out FOLDER" >&2; exit 2; }
mkdir -p "$out"
out=$(realpath -e "$out")

cache=${XDG_CACHE_HOME:-$HOME/.cache}
mkdir -p "$cache"
mkdir -p -m 0700 "$cache/quarn-packages"
[[ -O $cache/quarn-packages && ! -L $cache/quarn-packages ]] \
    || { echo "build-packages.sh: $cache/quarn-packages is not this user's own folder" >&2; exit 1; }
chmod 0700 "$cache/quarn-packages"
work=$cache/quarn-packages/${arch:-native}
exec 9>"$cache/quarn-packages/${arch:-native}.lock"
flock 9
rm -rf "$work"
mkdir -m 0700 "$work"
tree=$work/quarn

# The tree as git sees it (committed, changed and new files; nothing ignored, so no build
# folders), or, outside a git checkout, everything but the build folders.
mkdir "$tree"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$source_dir" ls-files -z --cached --others --exclude-standard \
        | (cd "$source_dir" && while IFS= read -r -d '' file; do [[ -e $file ]] && printf '%s\0' "$file"; done) \
        | tar -C "$source_dir" --null -T - -cf - | tar -C "$tree" -xf -
else
    tar -C "$source_dir" --exclude='./build*' -cf - . | tar -C "$tree" -xf -
fi

# ccache through PATH, where the cross compilers have their names too; a launcher set for other
# builds (scripts/test.sh sets one) would put ccache in front of itself.
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
if [[ -d /usr/lib/ccache ]]; then
    export PATH=/usr/lib/ccache:$PATH
    export CCACHE_BASEDIR=$tree
fi
# Two jobs: the machines that build this have two cores, shared.
options=(-b -us -uc -J"${QUARN_PACKAGE_JOBS:-2}")
[[ -z $arch ]] || options+=(-a "$arch")
[[ -z $profiles ]] || options+=(-P"$profiles")
case ,$profiles, in
    *,nocheck,*) export DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" ;;
esac
echo "build-packages.sh: dpkg-buildpackage ${options[*]} in $tree"
(cd "$tree" && dpkg-buildpackage "${options[@]}")

changes=$(find "$work" -maxdepth 1 -name '*.changes')
find "$work" -maxdepth 1 \( -name '*.deb' -o -name '*.buildinfo' -o -name '*.changes' \) \
    -exec cp -t "$out" {} +
rm -rf "$tree"

# Every package, as a maintainer runs lintian: no error, no warning.
lintian --fail-on error,warning --display-level '>=warning' "$changes"
ls "$out"
