#!/bin/sh
# sizes.sh - builds the stripped release binary, dynamic and static, for
# this machine and for each board CPU with glibc and with musl
# (scripts/board-build.sh), prints a markdown table of their sizes in
# bytes, and writes it into docs/boards.md between the lines
# <!-- sizes:begin --> and <!-- sizes:end -->.
#
#   scripts/sizes.sh            build, print, and update docs/boards.md
#   scripts/sizes.sh --check    build and print; exit 1 if docs/boards.md differs
#
# The binaries are kept in build-board/.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
doc=$root/docs/boards.md
mode=${1:-update}
case "$mode" in
update | --check) ;;
*)
    echo "usage: $0 [--check]" >&2
    exit 2
    ;;
esac

host=$(${CXX:-c++} -dumpmachine 2>/dev/null || echo host)
table=$(mktemp)
trap 'rm -f "$table" "$table.doc"' EXIT
{
    echo "| target | CPU | dynamic (bytes) | static (bytes) |"
    echo "|---|---|--:|--:|"
    for target in host mips-linux-gnu mipsel-linux-gnu arm-linux-gnueabihf \
        mips-linux-musl mipsel-linux-musl arm-linux-musleabihf; do
        case "$target" in
        host) label="$host (this machine)" cpu="the build machine's" ;;
        mips-linux-*) label=$target cpu="MIPS32, big-endian" ;;
        mipsel-linux-*) label=$target cpu="MIPS32, little-endian" ;;
        arm-linux-*) label=$target cpu="ARMv7, hard float" ;;
        esac
        row="| $label | $cpu |"
        for link in dynamic static; do
            binary=$("$root/scripts/board-build.sh" "$target" "$link" | tail -n 1)
            row="$row $(wc -c <"$binary" | tr -d ' ') |"
        done
        echo "$row"
    done
} >"$table"
cat "$table"

if ! grep -q '^<!-- sizes:begin -->$' "$doc" || ! grep -q '^<!-- sizes:end -->$' "$doc"; then
    echo "docs/boards.md has no <!-- sizes:begin --> / <!-- sizes:end --> lines" >&2
    exit 1
fi
# Everything outside the two marker lines stays as it is.
awk -v table="$table" '
    /^<!-- sizes:begin -->$/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
    /^<!-- sizes:end -->$/ { skip = 0 }
    !skip { print }
' "$doc" >"$table.doc"
if [ "$mode" = --check ]; then
    if cmp -s "$doc" "$table.doc"; then
        echo "docs/boards.md holds these sizes"
        exit 0
    fi
    echo "docs/boards.md holds other sizes: run scripts/sizes.sh" >&2
    diff "$doc" "$table.doc" >&2 || true
    exit 1
fi
cat "$table.doc" >"$doc"
echo "docs/boards.md updated; the README quotes its static musl sizes for MIPS and ARM"
