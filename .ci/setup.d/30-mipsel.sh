#!/usr/bin/env bash
# The MIPS kernel layer (tests/malta.cmake) fetches Debian's mipsel kernel
# and busybox-static with apt-get download: apt must know that architecture.
set -euo pipefail
if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
  dpkg --add-architecture mipsel
fi
apt-get update -q
