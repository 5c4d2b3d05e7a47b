#!/usr/bin/env bash
# navbridge's main job, for real: builds navbridge.exe, runs it under Wine
# with an X display, and has it open a local page in Internet Explorer with a
# POST body and extra headers. Prints the replies, the exe's stderr lines,
# what the page's server received, and the path of a screenshot (in out/).
# Run as root on Debian 12 (it installs what is missing); ends all it starts.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh

echo "== building navbridge.exe (x86_64 to run here under 64-bit Wine; i686 is the shipped one)"
cmake --preset win64 >/dev/null
cmake --build --preset win64 --target navbridge >/dev/null
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target navbridge >/dev/null
if command -v file >/dev/null; then file build/win64/src/navbridge.exe build/win32/src/navbridge.exe | sed "s|^|   |"; fi

mkdir -p out
echo "== making a private Wine prefix (about 10-30 s)"
. scripts/wine-prefix.sh
start_wine_session demo

echo "== talking to navbridge.exe under Wine (DISPLAY=$DISPLAY)"
timeout -k 10 240 python3 scripts/demo.py "$root/build/win64/src/navbridge.exe" "$root/out"
