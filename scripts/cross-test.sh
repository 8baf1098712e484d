#!/bin/sh
# cross-test.sh - builds qbweb and its tests for a board's CPU with one of
# the toolchain files in cmake/, then runs that build's whole suite (unit
# tests and end-to-end tests) under the CPU's user-mode emulator.
#
#   scripts/cross-test.sh TRIPLE BUILD_DIR [cmake options ...]
#   scripts/cross-test.sh mips-linux-gnu build/cross/mips -DQBWEB_STATIC=ON
#   scripts/cross-test.sh mips-linux-musl build/cross/mips_musl -DQBWEB_STATIC=ON
#
# TRIPLE names cmake/TRIPLE.cmake. The build has a board's release flags
# (cmake/board-release.cmake), so the suite tests what is shipped.
# QBWEB_CROSS_JOBS sets the parallel tests (default 4), QBWEB_CROSS_CTEST
# adds arguments to ctest (for instance "-R largefile").
#
# When the cross compiler or the emulator is missing, it says which and
# exits 77, which CTest reports as a skip; with CI=true it fails instead.
set -u

if [ $# -lt 2 ]; then
    echo "usage: $0 TRIPLE BUILD_DIR [cmake options ...]" >&2
    exit 2
fi
triple=$1
build=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$root/cmake/$triple.cmake

case "${CI:-}" in
"" | 0 | false) in_ci=0 ;;
*) in_ci=1 ;;
esac

if [ ! -f "$toolchain" ]; then
    echo "no toolchain file $toolchain" >&2
    exit 2
fi

# These runs are for Debian's cross compilers: a CC or CXX meant for the
# host must not stand in for them (-DCMAKE_CXX_COMPILER=... among the cmake
# options still picks another one).
unset CC CXX

# What the build needs: the C and C++ cross compilers (GoogleTest is built
# from its sources with both) and the emulator that the toolchain file names.
# A musl target is built with the Debian cross compiler that its toolchain
# file names, and with musl made from Debian's source package by
# scripts/musl-sysroot.sh, unless it is made already: `apt-get source`
# needs dpkg-dev and a deb-src entry.
missing=""
hint=""
compilers=$(sed -n 's/^set(QBWEB_MUSL_CROSS \([^ )]*\)).*$/\1/p' "$toolchain")
packages="g++-${compilers:-$triple} qemu-user-static googletest"
for tool in "${compilers:-$triple}-gcc" "${compilers:-$triple}-g++"; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$compilers" ] && [ ! -f "$root/build-musl/$triple/.made-by-musl-sysroot" ]; then
    if ! command -v dpkg-source >/dev/null 2>&1; then
        missing="$missing dpkg-source"
        packages="$packages dpkg-dev"
    fi
    if ! ls "$root"/build-musl/source/musl-*/configure >/dev/null 2>&1 &&
        [ -z "$(apt-cache showsrc musl 2>/dev/null)" ]; then
        missing="$missing deb-src"
        hint="; and a deb-src entry for Debian's archive in the apt sources, then apt-get update"
    fi
fi
emulators=$(sed -n 's/^set(QBWEB_CROSS_QEMU \(.*\))$/\1/p' "$toolchain")
emulator=""
for name in $emulators; do
    if command -v "$name" >/dev/null 2>&1; then
        emulator=$name
        break
    fi
done
[ -n "$emulator" ] || missing="$missing $(echo "$emulators" | sed 's/ / or /g')"
[ -d /usr/src/googletest ] || missing="$missing /usr/src/googletest"
if [ -n "$missing" ]; then
    echo "cross build for $triple: missing$missing"
    echo "(Debian: apt-get install $packages$hint)"
    if [ "$in_ci" = 1 ]; then
        echo "CI=true: a missing tool fails the run"
        exit 1
    fi
    exit 77
fi

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
started=$(date +%s)
echo "== $triple: configure ($build)"
cmake -S "$root" -B "$build" -C "$root/cmake/board-release.cmake" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" "$@" || exit 1
echo "== $triple: build"
cmake --build "$build" -j"$jobs" || exit 1
built=$(date +%s)
echo "== $triple: the whole suite under $emulator"
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j"${QBWEB_CROSS_JOBS:-4}" ${QBWEB_CROSS_CTEST:-}
result=$?
ended=$(date +%s)
echo "== $triple: built in $((built - started)) s, tested in $((ended - built)) s"
exit $result
