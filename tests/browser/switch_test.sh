#!/bin/sh
# Runs the automatic switching test of one browser with the browser's
# system policy folder replaced by the test's own: a bind mount in a private
# mount namespace, so that nothing outside this process tree sees the
# test's policies.
#   tests/browser/switch_test.sh chromium|firefox [TEST]
# TEST: another test of that browser that installs the extension by policy
# (default: switch_<browser>.mjs).
# Environment as for the other browser tests (WORK_DIR, NAVBRIDGE_EXE,
# WINEPREFIX, DISPLAY, CHROMIUM_HOST_MANIFEST or FIREFOX_HOST_MANIFEST).
# The test writes its policies into SYSTEM_POLICY_DIR.
set -eu
browser=$1
here=$(cd "$(dirname "$0")" && pwd)
case $browser in
  chromium) target=/etc/chromium policies=policies/managed test=$here/switch_chromium.mjs ;;
  firefox) target=/usr/lib/firefox-esr/distribution policies=. test=$here/switch_firefox.mjs ;;
  *) echo "switch_test.sh: unknown browser $browser" >&2; exit 2 ;;
esac
root=$WORK_DIR/system-policy
mkdir -p "$root"
[ -d "$target" ] && cp -a "$target/." "$root/"
mkdir -p "$root/$policies"
export SYSTEM_POLICY_DIR="$target/$policies"
# Root gets a mount namespace directly; others through a user namespace.
flags=-m
[ "$(id -u)" = 0 ] || flags=-rm
[ $# -lt 2 ] || test=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
exec unshare $flags sh -c 'mkdir -p "$2" && mount --bind "$1" "$2" && exec node "$3"' sh "$root" "$target" "$test"
