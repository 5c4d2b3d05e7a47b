#!/usr/bin/env bash
# Builds navbridge for Windows (x86_64 for the tests, i686 for the shipped
# exe, whose PE headers the build checks) and runs it under Wine: unit tests,
# the black-box suite, Windows-only handles, the registry, real navigation
# through Internet Explorer, and the 32-bit exe under emulation. Each tier
# prints a summary line; see tests/wine/run_wine_tests.py. With
# NAVBRIDGE_BACKGROUND set and no tier named, the emulated tier is left out
# here: scripts/test-package.sh runs it beside the other phases, in one
# prefix with the 32-bit package's tier (scripts/background.sh).
#
#   scripts/test-wine.sh [TIER...]
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
cmake --preset win64 >/dev/null
cmake --build --preset win64
cmake --preset win32 >/dev/null
# The shipped exes and their PE check; the unit tests are not run under Wine
# here. The win32 tier runs the kernel check. All built here, so that nothing
# builds in build/win32 while that tier may run beside the others, and the
# package phase packs these exes.
cmake --build --preset win32 --target navbridge_pe_check navbridge-setup navbridge_kernel_check navbridge-session
echo "windows builds: $((SECONDS - started)) s"
[ -z "${NAVBRIDGE_TIMES:-}" ] || printf 'windows builds\t%s\tpassed\n' $((SECONDS - started)) >>"$NAVBRIDGE_TIMES"

# Only the platform layer may include <windows.h>.
if leaks=$(grep -rlE '#include <(windows|ole2|oleauto|exdisp)\.h>' src | grep -v '^src/platform/.*_win32\.cc$'); then
  echo "test-wine: <windows.h> outside src/platform/*_win32.cc:" >&2
  echo "$leaks" >&2
  exit 1
fi

tiers=("$@")
if [ $# -eq 0 ] && [ -n "${NAVBRIDGE_BACKGROUND:-}" ]; then
  tiers=(--without win32)
fi
exec timeout --kill-after=60 2400 python3 tests/wine/run_wine_tests.py "$PWD" "${tiers[@]}"
