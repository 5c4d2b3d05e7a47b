#!/usr/bin/env bash
# Tests what an extension author installs and uses: navbridge-setup under
# Wine, then Chromium and Firefox (headless) with the extension as
# navbridge.exe's peer, the exe running under 64-bit Wine with Xvfb for
# Internet Explorer. Both browsers read the host manifests that
# navbridge-setup wrote in the test's prefix. Right-clicks and key presses
# are trusted input: CDP in Chromium, Marionette in Firefox (which also
# chooses the items of Firefox's real context menu).
#
#   scripts/test-browser.sh [chromium] [firefox]   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
browsers=("$@")
[ ${#browsers[@]} -gt 0 ] || browsers=(chromium firefox)

cmake --preset win64 >/dev/null
cmake --build --preset win64 --target navbridge navbridge-setup navbridge-session argv_recorder >/dev/null
# navbridge-setup's own tests share nothing with the browsers': in a full
# run (scripts/test.sh) they run beside them.
if [ -n "${NAVBRIDGE_BACKGROUND:-}" ]; then
  . scripts/background.sh
  start_background_job scripts/test-setup-wine.sh scripts/test-setup-wine.sh
else
  scripts/test-setup-wine.sh
fi
(cd tests/browser && timeout 300 npm ci --no-audit --no-fund --loglevel=error >/dev/null)

. scripts/wine-prefix.sh
start_wine_session browser

# Installed as a user would: both programs in one folder, then
# navbridge-setup writes the manifests beside the host.
firefox_id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["browser_specific_settings"]["gecko"]["id"])' \
  extension/manifest.json)
install_dir="$WINEPREFIX/drive_c/navbridge"
mkdir -p "$install_dir"
cp build/win64/src/navbridge.exe build/win64/src/navbridge-session.exe build/win64/src/bin/navbridge-setup/navbridge-setup.exe \
  "$install_dir/"
timeout 120 "$WINE64" 'C:\navbridge\navbridge-setup.exe' install \
  --chromium-extension mflpbaifglklkbclnemdhcklcibpbpfl --firefox-extension "$firefox_id" \
  </dev/null >"$work/setup.log" 2>&1 || { cat "$work/setup.log"; exit 1; }

# One run before a browser starts, so that the first real start is warm.
printf '\006\000\000\000"ping"' | "$WINE64" "$install_dir/navbridge.exe" >/dev/null 2>&1 || true

status=0
for browser in "${browsers[@]}"; do
  case $browser in
    chromium) test=tests/browser/e2e_test.mjs manifest=CHROMIUM_HOST_MANIFEST file=org.navbridge.host.chromium.json ;;
    firefox) test=tests/browser/firefox_e2e.mjs manifest=FIREFOX_HOST_MANIFEST file=org.navbridge.host.firefox.json ;;
    *) echo "unknown browser: $browser" >&2; exit 2 ;;
  esac
  echo "--- $browser"
  mkdir -p "$work/$browser"
  env NAVBRIDGE_EXE="$install_dir/navbridge.exe" WORK_DIR="$work/$browser" "$manifest=$install_dir/$file" \
    timeout -k 10 600 node "$test" || status=1
done

# Each browser and doctor agree about the policies that keep navbridge out.
for browser in "${browsers[@]}"; do
  echo "--- $browser policies"
  mkdir -p "$work/$browser-policies"
  env NAVBRIDGE_EXE="$install_dir/navbridge.exe" WORK_DIR="$work/$browser-policies" \
    CHROMIUM_HOST_MANIFEST="$install_dir/org.navbridge.host.chromium.json" \
    FIREFOX_HOST_MANIFEST="$install_dir/org.navbridge.host.firefox.json" \
    timeout -k 10 400 node "tests/browser/policy_$browser.mjs" || status=1
done

# Automatic switching, with the extension installed and configured by policy.
for browser in "${browsers[@]}"; do
  echo "--- $browser: automatic switching"
  mkdir -p "$work/switch-$browser"
  env NAVBRIDGE_EXE="$install_dir/navbridge.exe" WORK_DIR="$work/switch-$browser" \
    CHROMIUM_HOST_MANIFEST="$install_dir/org.navbridge.host.chromium.json" \
    FIREFOX_HOST_MANIFEST="$install_dir/org.navbridge.host.firefox.json" \
    timeout -k 10 400 tests/browser/switch_test.sh "$browser" || status=1
done

# Back from Internet Explorer: the policy build with navbridge-session.exe as
# its session host, and addresses typed into Internet Explorer's windows.
for browser in "${browsers[@]}"; do
  echo "--- $browser: back from Internet Explorer"
  mkdir -p "$work/return-$browser"
  session_manifests=()
  for b in chromium firefox; do
    manifest="$install_dir/org.navbridge.session.$b.json"
    [ ! -f "$manifest" ] || session_manifests+=("${b^^}_SESSION_MANIFEST=$manifest")
  done
  env NAVBRIDGE_EXE="$install_dir/navbridge.exe" NAVBRIDGE_SESSION_EXE="$install_dir/navbridge-session.exe" \
    NAVBRIDGE_ARGV_RECORDER="$root/build/win64/tests/argv_recorder.exe" WORK_DIR="$work/return-$browser" \
    CHROMIUM_HOST_MANIFEST="$install_dir/org.navbridge.host.chromium.json" \
    FIREFOX_HOST_MANIFEST="$install_dir/org.navbridge.host.firefox.json" "${session_manifests[@]}" \
    timeout -k 10 300 tests/browser/switch_test.sh "$browser" "tests/browser/return_$browser.mjs" || status=1
done
exit $status
