#!/bin/sh
# musl-sysroot.sh - builds the musl C library for a board's CPU from
# Debian's `musl` source package with Debian's cross compiler, into a
# sysroot, once: a second call finds it made and only prints its path.
#
#   scripts/musl-sysroot.sh TRIPLE [DIR]
#
# TRIPLE is mips-linux-musl, mipsel-linux-musl or arm-linux-musleabihf,
# built with the Debian cross compiler that cmake/TRIPLE.cmake names
# (mips-linux-gnu-gcc, mipsel-linux-gnu-gcc, arm-linux-gnueabihf-gcc); or
# x86_64-linux-musl, whose toolchain file takes Debian's musl-dev as it is
# installed instead (QBWEB_MUSL_DEV) and builds nothing. DIR defaults to
# build-musl/TRIPLE; the sources (`apt-get source musl`, which needs a
# deb-src entry for Debian's archive and dpkg-dev) are fetched once into
# build-musl/source. The sysroot holds
# musl's headers and libraries (static, and the shared one with its dynamic
# loader for qemu's -L), and in bin/ the compilers to use with it:
#
#   DIR/bin/TRIPLE-gcc, DIR/bin/TRIPLE-g++
#
# which run Debian's cross compilers with musl's headers, start files and
# libraries in place of glibc's. The C++ one keeps the compiler's C++
# headers, and links its C++ library where a program uses it (the unit
# tests, statically); the server links none. The last line printed is DIR.
set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 TRIPLE [DIR]" >&2
    exit 2
fi
triple=$1
root=$(cd "$(dirname "$0")/.." && pwd)
# The toolchain file of the target names Debian's cross compiler for it.
toolchain=$root/cmake/$triple.cmake
cross=""
[ -f "$toolchain" ] && cross=$(sed -n 's/^set(QBWEB_MUSL_CROSS \([^ )]*\)).*$/\1/p' "$toolchain")
if [ -z "$cross" ]; then
    echo "no musl build for $triple (cmake/$triple.cmake names no QBWEB_MUSL_CROSS)" >&2
    exit 2
fi
cache=$root/build-musl
dir=${2:-$cache/$triple}
mkdir -p "$cache" "$(dirname "$dir")"
dir=$(cd "$(dirname "$dir")" && pwd)/$(basename "$dir")

for tool in "$cross-gcc" "$cross-g++"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "musl for $triple needs $tool (Debian: apt-get install g++-$cross)" >&2
        exit 1
    fi
done

# A made sysroot says so in its stamp, written last, whose first line is a
# checksum of how it was made (this script and scripts/musl/): a change to
# either makes it again. One build at a time per sysroot, and one fetch of
# the sources, however many builds ask.
recipe=$(cat "$root/scripts/musl-sysroot.sh" "$root"/scripts/musl/* | cksum | cut -d ' ' -f 1)
stamp=$dir/.made-by-musl-sysroot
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

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
rm -rf "$dir"
mkdir -p "$dir/lib"
log=$dir/build.log
: >"$log"

# Debian's own musl-dev, where the toolchain file names its triple
# (QBWEB_MUSL_DEV): its headers and libraries as they are installed.
musl_dev=$(sed -n 's/^set(QBWEB_MUSL_DEV \([^ )]*\)).*$/\1/p' "$toolchain")
if [ -n "$musl_dev" ]; then
    if [ ! -f "/usr/lib/$musl_dev/libc.a" ] || [ ! -d "/usr/include/$musl_dev" ]; then
        echo "musl for $triple: Debian's musl-dev is not installed (apt-get install musl-dev)" >&2
        exit 1
    fi
    echo "musl for $triple: Debian's musl-dev (/usr/lib/$musl_dev) into $dir" >&2
    ln -s "/usr/include/$musl_dev" "$dir/include"
    for file in "/usr/lib/$musl_dev"/*; do
        ln -s "$file" "$dir/lib/"
    done
    made_from="Debian's musl-dev"
    loader=ld-musl-${triple%%-*}.so.1
    [ -e "/lib/$loader" ] && ln -s "/lib/$loader" "$dir/lib/$loader"
else
    source_dir() {
        for made in "$cache"/source/musl-*/; do
            [ -f "$made/configure" ] && {
                echo "${made%/}"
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
        if ! (cd "$cache/source" && apt-get source musl) >"$cache/source.log" 2>&1; then
            cat "$cache/source.log" >&2
            echo "apt-get source musl failed: it needs a deb-src entry for Debian's archive" \
                "(Types: deb deb-src), apt-get update, and dpkg-dev" >&2
            rm -rf "$cache/source"
            exit 1
        fi
    fi
    flock -u 8
    src=$(source_dir)
    made_from=$(basename "$src")

    mkdir -p "$dir/obj"
    echo "musl for $triple: building $(basename "$src") with $cross-gcc into $dir" >&2
    if ! (cd "$dir/obj" &&
        "$src/configure" --target="$triple" --prefix="$dir" --syslibdir="$dir/lib" \
            --disable-wrapper CROSS_COMPILE="$cross-" CC="$cross-gcc" &&
        make -j"$jobs" && make install) >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "musl for $triple: the build failed (all of it in $log)" >&2
        exit 1
    fi
    rm -rf "$dir/obj"

    # The dynamic loader is the shared libc; its name (ld-musl-ARCH.so.1) is
    # what the compilers write into a dynamic binary, as /lib/... on the board.
    loader=$(cd "$dir/lib" && ls ld-musl-*.so.1)
fi

# The compilers. musl's headers and start files replace glibc's; gcc's own
# headers (stddef.h, stdarg.h) and libgcc stay. The C++ headers come first,
# as their <cstdlib> and the like include the C library's next.
gcc_include=$("$cross-gcc" -print-file-name=include)
cxx_includes=$("$cross-g++" -x c++ -E -v - </dev/null 2>&1 |
    sed -n '/^#include <...> search starts here:$/,/^End of search list\.$/p' |
    sed -n 's|^ \(.*/c++/.*\)$|\1|p')
# musl brings no kernel headers: the user-space API headers that the cross
# compiler's own C library uses (linux/, asm/, asm-generic/) serve musl as
# they are, behind musl's own.
mkdir -p "$dir/uapi"
for name in linux/gpio.h asm/ioctl.h asm-generic/ioctl.h; do
    found=$(printf '#include <%s>\n' "$name" | "$cross-gcc" -x c -E - 2>/dev/null |
        sed -n "s|^# [0-9]* \"\\(.*\\)/$name\".*|\\1|p" | head -n 1)
    if [ -z "$found" ]; then
        echo "musl for $triple: $cross-gcc finds no <$name>" >&2
        exit 1
    fi
    ln -sfn "$found/${name%%/*}" "$dir/uapi/${name%%/*}"
done
specs=$dir/lib/qbweb-musl.specs
cat >"$specs" <<EOF
%rename cpp_options old_cpp_options

*cpp_options:
-nostdinc -isystem $dir/include -isystem $dir/uapi -isystem include%s %(old_cpp_options)

*cc1:
%(cc1_cpu) -nostdinc -isystem $dir/include -isystem $dir/uapi -isystem include%s

*link_libgcc:
-L$dir/lib -L .%s

*libgcc:
libgcc.a%s %:if-exists(libgcc_eh.a%s)

*lib:
-lqbweb-glibc-names -lc

*startfile:
%{!shared: $dir/lib/Scrt1.o} $dir/lib/crti.o crtbeginS.o%s

*endfile:
crtendS.o%s $dir/lib/crtn.o

*link:
-dynamic-linker /lib/$loader -nostdlib %{shared:-shared} %{static:-static} %{rdynamic:-export-dynamic}
EOF

# Debian's C++ library is configured for glibc: bits/os_defines.h in front
# of its own answers what its headers take from glibc's, and
# libqbweb-glibc-names.a has the few glibc functions that the library calls
# and musl lacks (both in scripts/musl/). The library itself is linked
# statically, only into programs that use it.
mkdir -p "$dir/c++/bits"
cp "$root/scripts/musl/os_defines.h" "$dir/c++/bits/os_defines.h"

mkdir -p "$dir/bin"
cat >"$dir/bin/$triple-gcc" <<EOF
#!/bin/sh
# $cross-gcc with musl ($dir) for its C library.
exec $cross-gcc "\$@" -specs "$specs"
EOF
{
    echo "#!/bin/sh"
    echo "# $cross-g++ with musl ($dir) for its C library."
    printf 'exec %s "$@" -specs "%s" -static-libstdc++ -nostdinc' "$cross-g++" "$specs"
    for include in "$dir/c++" $cxx_includes "$dir/include" "$dir/uapi" "$gcc_include"; do
        printf ' -isystem "%s"' "$include"
    done
    echo
} >"$dir/bin/$triple-g++"
chmod 755 "$dir/bin/$triple-gcc" "$dir/bin/$triple-g++"

if ! ("$dir/bin/$triple-gcc" -std=c99 -Os -Wall -Wextra -Werror -c \
    "$root/scripts/musl/glibc-names.c" -o "$dir/lib/glibc-names.o" &&
    "$cross-ar" rc "$dir/lib/libqbweb-glibc-names.a" "$dir/lib/glibc-names.o") >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    exit 1
fi
rm -f "$dir/lib/glibc-names.o"

printf '%s\n%s for %s with %s %s\n' "$recipe" "$made_from" "$triple" "$cross-gcc" \
    "$("$cross-gcc" -dumpversion)" >"$stamp"
echo "$dir"
