# Sourced by the test scripts: work that spends minutes on one core and
# shares nothing with the phase around it (the emulated 32-bit Wine tiers
# win32 and msi32 in qemu-i386, navbridge-setup's tests in a prefix of their
# own) runs beside the other phases in scripts/test.sh. It names a folder in
# NAVBRIDGE_BACKGROUND; without one, the scripts run everything themselves as
# before.
#
#   start_background_job NAME COMMAND...   runs COMMAND in its own process
#       group, once every job started before it has ended (one core is
#       theirs; the tiers also share qemu-i386's binfmt_misc entry). It leaves
#       JOB.pid, JOB.log, JOB.times (the table's rows: the command's own, else
#       one for the job), JOB.started and, when it ends, JOB.status in the
#       folder.
#   start_background_tier TIER...   the job tests/wine/run_wine_tests.py
#       TIER...; it has its own work folder, prefixes and Xvfb, as every run
#       of run_wine_tests.py does
#   wait_background_tiers        waits for each job in turn (at most
#       background_bound seconds from its start), prints its output, appends its
#       rows to NAVBRIDGE_TIMES; returns 1 when one failed or did not end,
#       which it says, with what was still running, before it ends the job
#   end_background_tiers         ends the jobs still running (for a trap)

# A job's own bound is 2400 s (and 60 to be killed); this is a last resort.
background_bound=2700

start_background_job() {
  local dir=$NAVBRIDGE_BACKGROUND name=$1 before job count
  shift
  mkdir -p "$dir"
  before=$(ls "$dir"/*.pid 2>/dev/null | sort -V | tail -n 1 || true)
  count=$(ls "$dir"/*.pid 2>/dev/null | wc -l || true)
  job=$dir/$((count + 1))-$(printf %s "${name##*/}" | tr -c 'A-Za-z0-9.-' -)
  echo "--- $name: run beside the other phases (output at the end of the run)"
  # shellcheck disable=SC2016
  setsid bash -c '
    job=$1 before=$2 name=$3
    shift 3
    if [ -n "$before" ]; then
      while [ ! -e "${before%.pid}.status" ] && kill -0 "$(cat "$before")" 2>/dev/null; do
        sleep 2
      done
      if [ ! -e "${before%.pid}.status" ]; then
        echo "not run: the job before it was ended before it finished"
        echo 1 >"$job.status"
        exit
      fi
    fi
    started=$(date +%s)
    echo "$started" >"$job.started"
    status=0
    NAVBRIDGE_TIMES=$job.times timeout --foreground --kill-after=60 2400 "$@" || status=$?
    if [ ! -s "$job.times" ]; then
      result=passed
      [ $status = 0 ] || result="FAILED (status $status)"
      printf "%s\t%s\t%s\n" "$name" $(($(date +%s) - started)) "$result" >"$job.times"
    fi
    echo $status >"$job.status"' _ "$job" "$before" "$name" "$@" </dev/null >"$job.log" 2>&1 &
  echo $! >"$job.pid"
}

start_background_tier() {
  start_background_job "wine tiers $*" python3 tests/wine/run_wine_tests.py "$PWD" "$@"
}

wait_background_tiers() {
  local dir=$NAVBRIDGE_BACKGROUND pid_file job pid started failed=0
  for pid_file in $(ls "$dir"/*.pid 2>/dev/null | sort -V || true); do
    job=${pid_file%.pid}
    pid=$(cat "$pid_file")
    while [ ! -e "$job.status" ] && kill -0 "$pid" 2>/dev/null; do
      started=$(cat "$job.started" 2>/dev/null || date +%s)
      [ $(($(date +%s) - started)) -lt $background_bound ] || break
      sleep 2
    done
    echo "--- ${job##*/}: output"
    cat "$job.log"
    if [ ! -e "$job.status" ]; then
      if kill -0 "$pid" 2>/dev/null; then
        echo "!!! ${job##*/} did not end within $background_bound s; still running:"
        ps -o pid,ppid,etime,args -g "$pid" || true
        kill -TERM -- "-$pid" 2>/dev/null || true
      else
        echo "!!! ${job##*/} was ended before it could finish"
      fi
      failed=1
    elif [ "$(cat "$job.status")" != 0 ]; then
      echo "!!! ${job##*/} failed (status $(cat "$job.status"))"
      failed=1
    fi
    [ -z "${NAVBRIDGE_TIMES:-}" ] || [ ! -e "$job.times" ] || cat "$job.times" >>"$NAVBRIDGE_TIMES"
  done
  return $failed
}

end_background_tiers() {
  local pid_file
  for pid_file in $(ls "${NAVBRIDGE_BACKGROUND:-/nonexistent}"/*.pid 2>/dev/null || true); do
    [ -e "${pid_file%.pid}.status" ] || kill -TERM -- "-$(cat "$pid_file")" 2>/dev/null || true
  done
}
