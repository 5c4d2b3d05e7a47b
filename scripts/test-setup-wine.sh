#!/usr/bin/env bash
# Tests navbridge-setup.exe (x86_64 build) under 64-bit Wine in a private
# prefix: install, status, uninstall and bad input against the real registry,
# per user and per machine, doctor on healthy and broken installs, and a
# table of host folders that cmd.exe may rewrite, the session host beside the
# host (build/win64/src/navbridge-session.exe: the real one, or the ping-only
# stand-in src/CMakeLists.txt builds where it has none); then the extension's policy
# templates (packaging/policy_templates.py), whose every value doctor must
# read back as valid, and a set of wrong values it must fail one by one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

cmake --preset win64 >/dev/null
cmake --build --preset win64 --target navbridge-setup navbridge navbridge-session >/dev/null

work=$(mktemp -d /tmp/navbridge-setup-wine.XXXXXX)
. scripts/wine-prefix.sh
cleanup() { end_wine_prefix; rm -rf "$work"; }
trap cleanup EXIT

# A host that never answers, for doctor's timeout, and a launcher that starts
# a host as Chromium does, to hold doctor's verdicts against.
x86_64-w64-mingw32-gcc -O2 -o "$work/silent_host.exe" tests/setup_wine/silent_host.c
x86_64-w64-mingw32-gcc -O2 -municode -Wall -Wextra -o "$work/chromium_launch.exe" \
  tests/setup_wine/chromium_launch.c

make_wine_prefix "$work/prefix"
timeout 900 python3 tests/setup_wine/setup_wine_test.py \
  "$root/build/win64/src/bin/navbridge-setup/navbridge-setup.exe" "$root/build/win64/src/navbridge.exe" \
  "$work/silent_host.exe" "$work/chromium_launch.exe" "$root/build/win64/src/navbridge-session.exe"

NAVBRIDGE_SETUP_EXE="$root/build/win64/src/bin/navbridge-setup/navbridge-setup.exe" \
NAVBRIDGE_HOST_EXE="$root/build/win64/src/navbridge.exe" \
  timeout 600 /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/setup_wine/policy_templates_test.py
