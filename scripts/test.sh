#!/usr/bin/env bash
# Runs every test of navbridge: installs what is missing, builds, and runs the
# unit tests, the black-box tests and the Windows and browser tests.
#
# Every phase runs even when one before it failed, so that one run shows all
# that is wrong. The run ends, pass or fail, with a table of each phase (and
# the Wine tiers and builds within it), its seconds and its result, and the
# total; the status is 1 when anything failed.
#
# The Wine tiers win32, msi32 (emulated, in one prefix) and msi, and
# navbridge-setup's tests run beside the other phases, one after the other,
# from when their inputs are built (scripts/background.sh); the last phase
# waits for them and adds their rows.
set -euo pipefail
cd "$(dirname "$0")/.."

rows=$(mktemp -d /tmp/navbridge-times.XXXXXX)
export NAVBRIDGE_BACKGROUND=$rows/background
. scripts/background.sh
run_started=$SECONDS
phase_count=0
current=
failed=0

table() {
  local status=$? file name seconds result
  if [ -n "$current" ]; then  # ended by a signal or an error of this script's own
    echo "$current	$((SECONDS - current_started))	INTERRUPTED" >>"$rows/$phase_count.phase"
    failed=1
  fi
  end_background_tiers
  show_failures
  echo
  echo "=== timings ==="
  printf '%-44s %8s  %s\n' phase seconds result
  for file in $(ls "$rows"/*.phase 2>/dev/null | sort -V); do
    IFS=$'\t' read -r name seconds result <"$file"
    printf '%-44s %8s  %s\n' "$name" "$seconds" "$result"
    if [ -s "${file%.phase}.parts" ]; then
      while IFS=$'\t' read -r name seconds result; do
        printf '  %-42s %8s  %s\n' "$name" "$seconds" "$result"
      done <"${file%.phase}.parts"
    fi
  done
  printf '%-44s %8s  %s\n' total $((SECONDS - run_started)) \
    "$([ $failed = 0 ] && [ $status = 0 ] && echo passed || echo FAILED)"
  rm -rf "$rows"
  [ $failed = 0 ] || exit 1
}
# The evidence of each failed phase once more, next to the table, where a
# long log's excerpt still shows it: pytest's failure reports when there are
# any, else the phase's last lines.
show_failures() {
  local file log
  for file in $(ls "$rows"/*.failed 2>/dev/null | sort -V); do
    log=${file%.failed}.log
    echo
    echo "=== what failed in $(cat "$file") ==="
    if grep -q '^=* FAILURES =*$' "$log"; then
      awk '/^=+ FAILURES =+$/ { shown = 0; keep = 1 } keep && shown < 150 { print; shown++ }' "$log"
    else
      tail -n 60 "$log"
    fi
  done
}
trap table EXIT
trap 'exit 130' INT TERM HUP

# phase NAME COMMAND...: runs the command, timed; its parts (Wine tiers,
# builds) record themselves in the file NAVBRIDGE_TIMES names.
phase() {
  local name=$1 status=0
  shift
  phase_count=$((phase_count + 1))
  current=$name current_started=$SECONDS
  echo
  echo "=== $name ==="
  # Also kept in a file, for the run's end. tee is not waited for: a server
  # that a test left running may still hold the pipe.
  NAVBRIDGE_TIMES="$rows/$phase_count.parts" "$@" > >(tee "$rows/$phase_count.log") 2>&1 ||
    status=$?
  local result=passed
  if [ $status -ne 0 ]; then
    result="FAILED (status $status)"
    failed=1
    echo "$name" >"$rows/$phase_count.failed"
  fi
  echo "$name	$((SECONDS - current_started))	$result" >"$rows/$phase_count.phase"
  current=
}

# (Called where set -e does not apply: each step only after the last one passed.)
native() {
  cmake --preset native >/dev/null && cmake --build --preset native && ctest --preset native
}

phase "install packages" scripts/install-deps.sh
# One 64-bit Wine prefix for the run: every Wine test and script copies it
# (scripts/wine-prefix.sh, tests/wine/run_wine_tests.py) instead of making its own.
prepare_wine_prefix() {
  bash -c '. scripts/wine-prefix.sh && make_wine_prefix "$1" && end_wine_prefix' _ "$rows/prefix" &&
    export NAVBRIDGE_WINE_PREPARED=$rows/prefix
}
phase "wine prefix for the run" prepare_wine_prefix
phase "native build and tests" native
extension_tests() {
  (cd extension && npm ci --no-audit --no-fund --loglevel=error) && node --test tests/extension/
}
phase "extension unit tests" extension_tests
for extra in scripts/test-sanitize.sh scripts/test-wine.sh scripts/test-package.sh \
             scripts/test-browser.sh; do
  if [ -x "$extra" ]; then
    phase "$extra" "$extra"
  fi
done
phase "run beside the phases above" wait_background_tiers
echo
[ $failed = 0 ] && echo "all tests passed" || echo "some tests FAILED"
