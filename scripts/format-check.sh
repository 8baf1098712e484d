#!/bin/sh
# format-check.sh - checks that the product code (the .cpp and .h files of
# server/, tables/, signin/, record/, http/, functions/ and tls/) is laid out as
# .clang-format says, and names each file that is not; it changes nothing.
#
#   scripts/format-check.sh          check; exit 1 if a file differs
#   clang-format -i FILE...          lay the files out so
#
# CLANG_FORMAT picks the program (default: clang-format-14, else
# clang-format). Without one it exits 77 (skipped) on a developer's
# machine, and fails when CI is set.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)

tool=${CLANG_FORMAT:-}
if [ -z "$tool" ]; then
    for candidate in clang-format-14 clang-format; do
        if command -v "$candidate" >/dev/null 2>&1; then
            tool=$candidate
            break
        fi
    done
fi
if [ -z "$tool" ]; then
    case "${CI:-}" in
    "" | 0 | false)
        echo "SKIP: no clang-format (Debian package clang-format)"
        exit 77
        ;;
    *)
        echo "FAIL (in CI): no clang-format (Debian package clang-format)"
        exit 1
        ;;
    esac
fi

if ! command -v "$tool" >/dev/null 2>&1; then
    echo "FAIL: CLANG_FORMAT names no program: $tool"
    exit 1
fi

cd "$root" || exit 1
status=0
for file in server/*.cpp server/*.h tables/*.cpp tables/*.h signin/*.cpp signin/*.h \
    record/*.cpp record/*.h \
    http/*.cpp http/*.h functions/*.cpp functions/*.h tls/*.cpp tls/*.h; do
    [ -f "$file" ] || continue
    if ! "$tool" --style=file --dry-run -Werror "$file" >/dev/null 2>&1; then
        echo "not laid out as .clang-format says: $file (clang-format -i $file)"
        status=1
    fi
done
[ "$status" = 0 ] && echo "every product source is laid out as .clang-format says"
exit "$status"
