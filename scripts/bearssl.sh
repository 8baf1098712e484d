#!/bin/sh
# bearssl.sh - builds the TLS library for a board's CPU from Debian's
# `bearssl` source package with the board's own C compiler, into a folder
# of headers and one static library, once: a second call finds it made and
# only prints its path.
#
#   CC=COMPILER AR=ARCHIVER CFLAGS=FLAGS scripts/bearssl.sh NAME [DIR]
#
# NAME names the build (a target triple, with a suffix for its flags, say
# mips-linux-musl-mips16); DIR defaults to build-bearssl/NAME. COMPILER is
# the C compiler of the target (the build's CMAKE_C_COMPILER: for musl,
# the sysroot's that scripts/musl-sysroot.sh makes) and FLAGS what it adds
# to -Os, -ffunction-sections and -fdata-sections (-mips16 for MIPS16e
# code); ARCHIVER the target's ar (the build's CMAKE_AR). Every part of the library is compiled; what the server does not
# call is dropped at its link (--gc-sections), so a server with only the
# TLS 1.2 server, ECDHE-ECDSA P-256, ChaCha20-Poly1305, AES-128-GCM and a
# session cache carries only those. The sources (`apt-get source bearssl`,
# which needs a deb-src entry for Debian's archive and dpkg-dev) are fetched
# once into build-bearssl/source. The folder holds
#
#   DIR/include/bearssl*.h, DIR/lib/libbearssl.a
#
# A native build takes Debian's libbearssl-dev as it is installed instead.
# The last line printed is DIR.
set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: CC=COMPILER AR=ARCHIVER CFLAGS=FLAGS $0 NAME [DIR]" >&2
    exit 2
fi
name=$1
cc=${CC:-}
flags=${CFLAGS:-}
if [ -z "$cc" ]; then
    echo "bearssl for $name: CC names no compiler" >&2
    exit 2
fi
if ! command -v "$cc" >/dev/null 2>&1; then
    echo "bearssl for $name: no compiler $cc" >&2
    exit 1
fi
root=$(cd "$(dirname "$0")/.." && pwd)
cache=$root/build-bearssl
dir=${2:-$cache/$name}
mkdir -p "$cache" "$(dirname "$dir")"
dir=$(cd "$(dirname "$dir")" && pwd)/$(basename "$dir")

# A made library says so in its stamp, written last, whose first line is a
# checksum of how it was made (this script, the compiler and its flags): a
# change to any of them makes it again. One build at a time per folder, and
# one fetch of the sources, however many builds ask.
recipe=$( (cat "$root/scripts/bearssl.sh" && echo "$cc ${AR:-ar} $flags") | cksum | cut -d ' ' -f 1)
stamp=$dir/.made-by-bearssl
made() {
    [ -f "$stamp" ] && [ "$(head -n 1 "$stamp")" = "$recipe" ]
}
if ! made; then
    exec 9>"$dir.lock"
    flock 9
fi
if made; then
    echo "$dir"
    exit 0
fi

source_dir() {
    for found in "$cache"/source/bearssl-*/; do
        [ -f "$found/inc/bearssl.h" ] && [ -d "$found/src" ] && {
            echo "${found%/}"
            return 0
        }
    done
    return 1
}
exec 8>"$cache/source.lock"
flock 8
if ! source_dir >/dev/null; then
    rm -rf "$cache/source"
    mkdir -p "$cache/source"
    if ! (cd "$cache/source" && apt-get source bearssl) >"$cache/source.log" 2>&1; then
        cat "$cache/source.log" >&2
        echo "apt-get source bearssl failed: it needs a deb-src entry for Debian's archive" \
            "(Types: deb deb-src), apt-get update, and dpkg-dev" >&2
        rm -rf "$cache/source"
        exit 1
    fi
fi
flock -u 8
src=$(source_dir)

rm -rf "$dir"
mkdir -p "$dir/obj" "$dir/lib" "$dir/include"
log=$dir/build.log
: >"$log"
echo "bearssl for $name: building $(basename "$src") with $cc $flags into $dir" >&2
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
# One object per source, named after its path (several folders have a
# file of the same name), compiled a few at a time.
# shellcheck disable=SC2086
if ! (cd "$src/src" && find . -name '*.c' | sort | sed 's|^\./||' |
    xargs -P "$jobs" -I '{}' sh -c 'object=$(echo "$1" | tr / _); '"$cc"' -Os \
        -ffunction-sections -fdata-sections '"$flags"' -I "$2/inc" -I "$2/src" -c "$1" \
        -o "$3/obj/${object%.c}.o"' sh '{}' "$src" "$dir") >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "bearssl for $name: the build failed (all of it in $log)" >&2
    exit 1
fi
archiver=${AR:-ar}
if ! "$archiver" rcs "$dir/lib/libbearssl.a" "$dir"/obj/*.o >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "bearssl for $name: $archiver could not make the library" >&2
    exit 1
fi
rm -rf "$dir/obj"
cp "$src"/inc/*.h "$dir/include/"

printf '%s\n%s for %s with %s %s\n' "$recipe" "$(basename "$src")" "$name" "$cc" "$flags" \
    >"$stamp"
echo "$dir"
