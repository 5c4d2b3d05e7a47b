#!/usr/bin/env bash
# Writes the pictures of the extension's pages in docs/ (docs/extension-*.png,
# shown in extension/README.md): runs the Chromium switching test, with
# navbridge.exe under Wine as Internet Explorer, and NAVBRIDGE_SCREENSHOTS
# set so that it saves each page where it reaches it (tests/browser/screenshots.mjs),
# then takes Chromium's context menu (tests/browser/context_menu_shot.mjs).
# About six minutes.
# Needs what scripts/test-browser.sh needs (scripts/install-deps.sh).
#
#   scripts/screenshots.sh [OUT_DIR]   (default: docs)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$(realpath -m "${1:-docs}")
mkdir -p "$out"

cmake --preset win64 >/dev/null
cmake --build --preset win64 --target navbridge navbridge-setup >/dev/null
(cd tests/browser && timeout 300 npm ci --no-audit --no-fund --loglevel=error >/dev/null)

. scripts/wine-prefix.sh
start_wine_session screenshots

install_dir="$WINEPREFIX/drive_c/navbridge"
mkdir -p "$install_dir"
cp build/win64/src/navbridge.exe build/win64/src/bin/navbridge-setup/navbridge-setup.exe "$install_dir/"
timeout 120 "$WINE64" 'C:\navbridge\navbridge-setup.exe' install --chromium-extension mflpbaifglklkbclnemdhcklcibpbpfl \
  </dev/null >"$work/setup.log" 2>&1 || { cat "$work/setup.log"; exit 1; }
printf '\006\000\000\000"ping"' | "$WINE64" "$install_dir/navbridge.exe" >/dev/null 2>&1 || true

# The pictures are written to a folder of the run's own and copied to OUT_DIR
# only when every check passed: a failed run leaves the old ones alone.
mkdir -p "$work/switch-chromium" "$work/shots"
env NAVBRIDGE_EXE="$install_dir/navbridge.exe" WORK_DIR="$work/switch-chromium" \
  CHROMIUM_HOST_MANIFEST="$install_dir/org.navbridge.host.chromium.json" \
  NAVBRIDGE_SCREENSHOTS="$work/shots" \
  timeout -k 10 600 tests/browser/switch_test.sh chromium
# The context menu, which only a Chromium with a window shows (on the Xvfb).
env WORK_DIR="$work" timeout -k 10 120 node tests/browser/context_menu_shot.mjs "$work/shots/extension-context-menu.png"

# Text and flat colours: a palette of 256 loses nothing visible and makes
# each file a third of the size.
for png in "$work"/shots/*.png; do
  /usr/bin/convert "$png" -dither None -colors 256 "PNG8:$out/$(basename "$png")"
done
ls -l "$out"/extension-*.png
