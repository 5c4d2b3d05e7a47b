# Sourced by the setup, browser, screenshot and demo scripts: a private 64-bit
# Wine prefix, and the session (work folder, Xvfb, prefix) a browser test runs in.
#
#   make_wine_prefix DIR   creates a prefix in DIR (5-15 s; a copy of
#                          NAVBRIDGE_WINE_PREPARED when that names a prefix,
#                          as scripts/test.sh makes one for the whole run)
#                          and exports WINEPREFIX, WINEDEBUG and WINE64
#   end_wine_prefix        ends the prefix's wineserver and every process in it
#   start_wine_session NAME  for a script that drives Internet Explorer and
#                          browsers: a work folder in $work
#                          (/tmp/navbridge-NAME.XXXXXX), Xvfb on a display of
#                          its own (scripts/xvfb.sh) and a prefix in
#                          $work/prefix; at the script's exit all three end
#
# The prefix is made in a private mount namespace where the 32-bit loader is
# hidden: otherwise, with qemu-i386 registered for 32-bit programs, Wine sets
# up the prefix's 32-bit side under emulation, which takes longer.

WINE64=/usr/lib/wine/wine64
WINESERVER64=/usr/lib/wine/wineserver64

make_wine_prefix() {
  export WINEPREFIX="$1" WINEDEBUG=-all WINE64
  mkdir -p "$(dirname "$WINEPREFIX")"
  if [ -n "${NAVBRIDGE_WINE_PREPARED:-}" ] && [ -f "$NAVBRIDGE_WINE_PREPARED/system.reg" ]; then
    cp -a "$NAVBRIDGE_WINE_PREPARED" "$WINEPREFIX"
  elif command -v unshare >/dev/null && unshare -m true 2>/dev/null; then
    timeout 180 unshare -m sh -c \
      'mount --bind /bin/false /usr/lib/wine/wine && exec /usr/lib/wine/wine64 wineboot -i' \
      >"$WINEPREFIX.boot.log" 2>&1
  else
    timeout 600 "$WINE64" wineboot -i >"$WINEPREFIX.boot.log" 2>&1
  fi
  # Keep one server up for the whole run: every later start is then fast.
  "$WINESERVER64" -w 2>/dev/null || true
  "$WINESERVER64" -p >/dev/null 2>&1 </dev/null
}

end_wine_prefix() {
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    "$WINESERVER64" -k >/dev/null 2>&1 || true
  fi
}

start_wine_session() {
  work=$(mktemp -d "/tmp/navbridge-$1.XXXXXX")
  . "$(dirname "${BASH_SOURCE[0]}")/xvfb.sh"
  trap end_wine_session EXIT
  start_xvfb "$work"
  make_wine_prefix "$work/prefix"
}

end_wine_session() {
  end_wine_prefix
  end_xvfb
  rm -rf "$work"
}
