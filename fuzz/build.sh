#!/usr/bin/env bash
# Builds the fuzz harnesses with clang, libFuzzer and the sanitizers into the
# folder given, from fuzz/CMakeLists.txt. Without clang or libFuzzer it ends
# with status 77 (skipped) on a developer's machine, and fails in CI.
#   fuzz/build.sh <build folder> [cmake options, such as -DQBWEB_WEB_UI=ON]
# QBWEB_FUZZ_CXX picks the compiler (default: clang++-14, else clang++).
set -u
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: fuzz/build.sh <build folder> [cmake options]}
shift

missing() {
  case "${CI:-}" in
    "" | 0 | false) echo "SKIP: $1"; exit 77 ;;
    *) echo "FAIL (in CI): $1"; exit 1 ;;
  esac
}

cxx=${QBWEB_FUZZ_CXX:-}
if [ -z "$cxx" ]; then
  for candidate in clang++-14 clang++; do
    if command -v "$candidate" >/dev/null; then
      cxx=$(command -v "$candidate")
      break
    fi
  done
fi
[ -n "$cxx" ] || missing "the fuzz harnesses need clang++ (Debian package clang)"

# A harness that does nothing shows whether libFuzzer and the sanitizer
# runtimes are there.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  >"$probe/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
  >"$probe/log" 2>&1; then
  cat "$probe/log"
  missing "$cxx cannot link a libFuzzer harness (Debian package libclang-rt-14-dev)"
fi

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S "$here" -B "$out" -DCMAKE_CXX_COMPILER="$cxx" "$@" && cmake --build "$out" -j "$jobs"
