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
xvfb_pid=
cleanup() {
  end_wine_prefix
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to fd 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"

make_wine_prefix "$work/prefix"
# One run before the browser starts, so that the first real start is warm.
printf '\006\000\000\000"ping"' | /usr/lib/wine/wine64 build/win64/src/navbridge.exe >/dev/null 2>&1 || true

NAVBRIDGE_EXE="$root/build/win64/src/navbridge.exe" WORK_DIR="$work" \
  timeout -k 10 300 node tests/browser/e2e_test.mjs
