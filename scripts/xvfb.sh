# Sourced by the browser and demo scripts: an X server of the run's own.
#
#   start_xvfb DIR   starts Xvfb on a free display (its log in DIR/xvfb.log)
#                    and exports DISPLAY; if no display comes up within 10 s,
#                    prints the log and exits
#   end_xvfb         ends that Xvfb; does nothing when none is running, so it
#                    can be called from a trap at any point and more than once

xvfb_pid=

start_xvfb() {
  # Xvfb picks a free display and writes its number to fd 3.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$1/display" >"$1/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$1/display" ] && break; sleep 0.1; done
  [ -s "$1/display" ] || { echo "Xvfb did not start" >&2; cat "$1/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$(cat "$1/display")"
}

end_xvfb() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  fi
}
