#!/usr/bin/env bash
# setup-tests.sh - everything the whole test suite needs on a Debian machine
# (bookworm or later), once: the packages of .ci/packages, Node.js where it
# is missing, then the steps of .ci/setup.d (a deb-src entry for musl's
# source package, the mipsel architecture for the MIPS kernel layer, the
# browser driver). It changes the system, so it runs as root, and asks sudo
# for that when started as another user. Run twice, it installs nothing new.
# CI (.ci/run) runs it too, before its builds.
#
#   scripts/setup-tests.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || {
    echo "setup-tests.sh installs packages: run it as root (sudo is not installed)" >&2
    exit 1
  }
  exec sudo -E "$0" "$@"
fi
export DEBIAN_FRONTEND=noninteractive

apt-get update -q
# shellcheck disable=SC2046
apt-get install -y -q --no-install-recommends $(grep -v '^#' "$root/.ci/packages")
# The browser driver runs on Node.js: Debian's, unless the machine has one.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  apt-get install -y -q --no-install-recommends nodejs npm
fi
for step in "$root"/.ci/setup.d/*.sh; do
  [ -e "$step" ] || continue
  echo "== setup: $step"
  bash "$step"
done
