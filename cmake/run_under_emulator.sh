#!/bin/sh
# Runs a cross-built test program under its emulator for ctest:
#   run_under_emulator.sh EMULATOR PROGRAM [ARGUMENTS...]
# The output goes to a file first and is shown once the program has ended.
# Under Wine the wineserver and any COM local server the test starts inherit
# the standard handles and outlive the test; ctest, reading a pipe until its
# end, would wait for them forever. Afterwards the Wine prefix's processes are
# ended (only when WINEPREFIX names one, never the user's default prefix).
out=$(mktemp) || exit 1
"$@" </dev/null >"$out" 2>&1
status=$?
cat "$out"
rm -f "$out"
case "$1" in
  */wine64 | */wine)
    if [ -n "${WINEPREFIX:-}" ]; then
      server="${1%/*}/wineserver64"
      [ -x "$server" ] || server="${1%/*}/wineserver"
      "$server" -k 2>/dev/null
    fi
    ;;
esac
exit $status
