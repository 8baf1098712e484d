#!/bin/sh
# board-build.sh - one command for a board's release binary: size-optimised
# (-Os), unused code dropped, stripped, dynamically linked or fully static,
# as cmake/board-release.cmake sets it up.
#
#   scripts/board-build.sh TARGET [dynamic|static] [BUILD_DIR] [-DOPTION=VALUE...]
#
# TARGET is one of the toolchain files in cmake/ (with glibc:
# mips-linux-gnu, mipsel-linux-gnu, arm-linux-gnueabihf; with musl, for
# OpenWrt, where static is the useful link: mips-linux-musl,
# mipsel-linux-musl, arm-linux-musleabihf), the path of another toolchain
# file (a board SDK's own), or "host" for this machine's compiler. A board
# SDK's compiler can also stand in for Debian's through CC and CXX:
#   CC=/opt/sdk/bin/mips-openwrt-linux-musl-gcc CXX=/opt/sdk/bin/mips-openwrt-linux-musl-g++ \
#       scripts/board-build.sh mips-linux-musl static
# BUILD_DIR defaults to build-board/TARGET-LINK. Options (-DQBWEB_TLS=ON, say)
# go to cmake as they are; with any, BUILD_DIR defaults to
# build-board/TARGET-LINK-OPTIONS instead (the options' letters), so that
# the plain build's folder never takes them. The binary is BUILD_DIR/qbweb;
# the last line printed is its path, after what `file` says of it.
set -eu

usage="usage: $0 TARGET [dynamic|static] [BUILD_DIR] [-DOPTION=VALUE...]"
options=""
suffix=""
count=0
for argument in "$@"; do
    case "$argument" in
    -D*)
        options="$options $argument"
        suffix="$suffix-$(echo "${argument#-D}" | tr -c 'A-Za-z0-9_=.\n' '_')"
        ;;
    *) count=$((count + 1)) ;;
    esac
done
if [ "$count" -lt 1 ] || [ "$count" -gt 3 ]; then
    echo "$usage" >&2
    exit 2
fi
# The positional arguments, without the options.
for argument in "$@"; do
    shift
    case "$argument" in
    -D*) ;;
    *) set -- "$@" "$argument" ;;
    esac
done
target=$1
link=${2:-dynamic}
root=$(cd "$(dirname "$0")/.." && pwd)

case "$link" in
dynamic) static=OFF ;;
static) static=ON ;;
*)
    echo "link must be dynamic or static, not $link" >&2
    exit 2
    ;;
esac

toolchain=""
case "$target" in
host) name=host ;;
*.cmake)
    toolchain=$(cd "$(dirname "$target")" && pwd)/$(basename "$target")
    name=$(basename "$target" .cmake)
    ;;
*)
    toolchain=$root/cmake/$target.cmake
    name=$target
    ;;
esac
if [ -n "$toolchain" ] && [ ! -f "$toolchain" ]; then
    echo "no toolchain file $toolchain" >&2
    exit 2
fi
build=${3:-$root/build-board/$name-$link$suffix}

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

# The release flags (-Os, unused sections dropped, stripped by the target's
# own linker) are in cmake/board-release.cmake.
set -- -C "$root/cmake/board-release.cmake" -DBUILD_TESTING=OFF -DQBWEB_STATIC=$static
[ -n "$toolchain" ] && set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$toolchain"
# shellcheck disable=SC2086 # each option is one word
set -- "$@" $options
mkdir -p "$(dirname "$build")"
cmake -S "$root" -B "$build" "$@" >"$build.configure.log" 2>&1 || {
    cat "$build.configure.log" >&2
    exit 1
}
rm -f "$build.configure.log"
cmake --build "$build" --target qbweb -j"$jobs" >/dev/null
if command -v file >/dev/null 2>&1; then
    file "$build/qbweb"
fi
echo "$build/qbweb"
