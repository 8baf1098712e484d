#!/usr/bin/env bash
# The browser tests' drivers: playwright-core (Chromium) and puppeteer-core
# (Firefox) as pinned in tests/browser/package-lock.json, into
# tests/browser/node_modules. The browsers are Debian's chromium and
# firefox-esr from .ci/packages; nothing downloads one.
set -euo pipefail
cd "$(dirname "$0")/../../tests/browser"
for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "the browser test needs $tool (Node.js 20 or later)" >&2
    exit 1
  fi
done
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
