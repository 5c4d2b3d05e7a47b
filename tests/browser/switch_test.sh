#!/bin/sh
# Runs the automatic switching test of one browser with the browser's
# system policy folder replaced by the test's own: a bind mount in a private
# mount namespace, so that nothing outside this process tree sees the
# test's policies.
#   tests/browser/switch_test.sh chromium
# Environment as for the other browser tests (WORK_DIR, NAVBRIDGE_EXE,
# WINEPREFIX, DISPLAY, CHROMIUM_HOST_MANIFEST).
set -eu
browser=$1
here=$(cd "$(dirname "$0")" && pwd)
case $browser in
  chromium) target=/etc/chromium test=$here/switch_chromium.mjs ;;
  *) echo "switch_test.sh: unknown browser $browser" >&2; exit 2 ;;
esac
root=$WORK_DIR/system-policy
mkdir -p "$root/policies/managed"
[ -d "$target" ] && cp -a "$target/." "$root/"
export SYSTEM_POLICY_DIR="$target/policies/managed"
# Root gets a mount namespace directly; others through a user namespace.
flags=-m
[ "$(id -u)" = 0 ] || flags=-rm
exec unshare $flags sh -c 'mkdir -p "$2" && mount --bind "$1" "$2" && exec node "$3"' sh "$root" "$target" "$test"
