#!/usr/bin/env bash
# The browser test's driver: playwright-core as pinned in
# tests/browser/package-lock.json, into tests/browser/node_modules. The
# browser is Debian's chromium from .ci/packages; nothing downloads one.
set -euo pipefail
cd "$(dirname "$0")/../../tests/browser"
for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "the browser test needs $tool (Node.js 20 or later)" >&2
    exit 1
  fi
done
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
