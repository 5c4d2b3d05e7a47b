#!/usr/bin/env bash
# Tests what an extension author installs and uses: navbridge-setup under
# Wine, then Chromium (headless) with the sample extension as navbridge.exe's
# peer, the exe running under 64-bit Wine with Xvfb for Internet Explorer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/test-setup-wine.sh

cmake --preset win64 >/dev/null
cmake --build --preset win64 --target navbridge >/dev/null
(cd tests/browser && timeout 300 npm ci --no-audit --no-fund --loglevel=error >/dev/null)

work=$(mktemp -d /tmp/navbridge-browser.XXXXXX)
. scripts/wine-prefix.sh
. scripts/xvfb.sh
cleanup() {
  end_wine_prefix
  end_xvfb
  rm -rf "$work"
}
trap cleanup EXIT

start_xvfb "$work"

make_wine_prefix "$work/prefix"
# One run before the browser starts, so that the first real start is warm.
printf '\006\000\000\000"ping"' | /usr/lib/wine/wine64 build/win64/src/navbridge.exe >/dev/null 2>&1 || true

NAVBRIDGE_EXE="$root/build/win64/src/navbridge.exe" WORK_DIR="$work" \
  timeout -k 10 300 node tests/browser/e2e_test.mjs
