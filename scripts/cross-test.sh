#!/usr/bin/env bash
# Cross-builds quarn's Qt-free programs and their tests for another Debian architecture, configured
# as debhelper configures a cross build (dpkg-buildpackage -a ARCH), and runs the portable tests
# (ctest label `portable`: no web server, browser, broker, root or virtual machine) under qemu-user.
#
#   scripts/cross-test.sh ARCH [CTEST ARGUMENT...]    e.g. arm64, armhf; build folder build-ARCH
#
# scripts/cross-setup.sh ARCH installs what this needs. The compiler and linker flags are
# dpkg-buildflags' for the architecture, as in the package build.
set -euo pipefail

if (($# < 1)); then
    echo "usage: scripts/cross-test.sh ARCH [CTEST ARGUMENT...]" >&2
    exit 2
fi
arch=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-$arch

# The architecture's GNU names, as dpkg-architecture gives them to debhelper.
query() { dpkg-architecture -a "$arch" -q "$1" 2>/dev/null; }
if ! DEB_HOST_GNU_TYPE=$(query DEB_HOST_GNU_TYPE) || [[ -z $DEB_HOST_GNU_TYPE ]]; then
    echo "cross-test: unknown architecture $arch" >&2
    exit 2
fi
DEB_HOST_GNU_CPU=$(query DEB_HOST_GNU_CPU)
DEB_HOST_MULTIARCH=$(query DEB_HOST_MULTIARCH)
triplet=$DEB_HOST_GNU_TYPE
case $DEB_HOST_GNU_CPU in
arm) processor=armv7l ;;
*) processor=$DEB_HOST_GNU_CPU ;;
esac
for tool in "$triplet-g++" "$triplet-pkg-config"; do
    if ! command -v "$tool" >/dev/null; then
        echo "cross-test: $tool is missing: run scripts/cross-setup.sh $arch" >&2
        exit 1
    fi
done

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=1
CFLAGS=$(DEB_HOST_ARCH=$arch dpkg-buildflags --get CFLAGS)
CXXFLAGS=$(DEB_HOST_ARCH=$arch dpkg-buildflags --get CXXFLAGS)
LDFLAGS=$(DEB_HOST_ARCH=$arch dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS

jobs=${QUARN_JOBS:-2}
start=$(date +%s)
mkdir -p "$build"
cmake -S "$root" -B "$build" -Wno-dev \
    -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_SYSTEM_NAME=Linux \
    -DCMAKE_SYSTEM_PROCESSOR="$processor" \
    -DCMAKE_C_COMPILER="$triplet-gcc" \
    -DCMAKE_CXX_COMPILER="$triplet-g++" \
    -DPKG_CONFIG_EXECUTABLE="/usr/bin/$triplet-pkg-config" \
    -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_INSTALL_LIBDIR="lib/$DEB_HOST_MULTIARCH" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DQUARN_WITH_GUI=OFF \
    -DQUARN_WITH_BENCH=OFF >"$build/configure.log" 2>&1 || {
    cat "$build/configure.log" >&2
    exit 1
}
cmake --build "$build" -j "$jobs"
built=$(date +%s)
echo "cross-test: $arch built in $((built - start)) s"

ctest --test-dir "$build" -L portable --no-tests=error -j "$jobs" --output-on-failure "$@"
echo "cross-test: $arch tests ran in $(($(date +%s) - built)) s"
