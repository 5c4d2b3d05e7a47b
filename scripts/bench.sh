#!/usr/bin/env bash
# Builds the benchmarks (Release, -O2), runs them and prints one table of
# figures and ratios against the goals, then how each parser and process is
# fed and what is timed. About ten minutes on two cores.
#   scripts/bench.sh            everything
#   scripts/bench.sh --quick    1 KiB and 1 MiB decoding, shorter host runs, 8 MiB in place
#                               of the 64 MiB rows and a short session (a minute or two)
# Then the extension's site list: load and decision times (bench/sitelist_bench.mjs), and
# last the session host's idle cost under Wine (bench/session_idle.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null

bin=build/bench
results=$bin/results
rm -rf "$results"
mkdir -p "$results"

filter=.
[ $quick -eq 1 ] && filter='/(1KiB|1MiB)/'
echo "bench: decoding (navbridge, simdjson, RapidJSON)..." >&2
timeout 900 "$bin/bench/decode_bench" --benchmark_filter="$filter" \
  --benchmark_out="$results/decode.json" --benchmark_out_format=json >"$results/decode.txt" 2>&1 ||
  echo "bench: decode_bench failed, see $results/decode.txt" >&2

declare -A hosts=([navbridge]="$bin/src/navbridge" [floor]="$bin/bench/floor_host")
pings=20000 spawns=100 rounds=3 big_mib=64 session_pings=1000000 session_commands=10000
wine_spawns=30
if [ $quick -eq 1 ]; then
  pings=5000 spawns=30 rounds=1 big_mib=8 session_pings=20000 session_commands=200
  wine_spawns=10
fi

# One host's figures; a failing host leaves its error in the .err file.
host_bench() {
  local host=$1 what=$2 count=$3 round=$4
  shift 4
  timeout 1200 "$bin/bench/host_bench" "$what" "$count" "${hosts[$host]}" "$@" \
    >"$results/host-$host-$what-$round.txt" 2>"$results/host-$host-$what-$round.err" || true
}

echo "bench: host over pipes (navbridge, C floor)..." >&2
for round in $(seq $rounds); do
  for host in navbridge floor; do
    host_bench $host pings $pings $round
    host_bench $host startup $spawns $round
    host_bench $host bigframe $big_mib $round
    host_bench $host bignav $big_mib $round
  done
done

# The exe users start on Windows: navbridge.exe (the x86_64 build) against a
# floor exe from the same mingw-w64 compiler, both under 64-bit Wine in one
# private prefix made for this run.
echo "bench: start-up under 64-bit Wine (navbridge.exe, mingw floor exe)..." >&2
wine_exes=()
# The win64 build carries debug information inside its image, which Wine
# reads in at every start; the shipped exe has none: time a stripped copy.
if cmake --preset win64 >/dev/null && cmake --build --preset win64 --target navbridge >/dev/null &&
  x86_64-w64-mingw32-strip -o "$bin/navbridge-win64.exe" build/win64/src/navbridge.exe &&
  x86_64-w64-mingw32-gcc-posix -O2 -o "$bin/floor_host.exe" bench/floor_host_win.c; then
  wine_exes=(navbridge.exe "$PWD/$bin/navbridge-win64.exe" floor.exe "$PWD/$bin/floor_host.exe")
else
  echo "bench: the win64 build failed; no Wine row" >&2
fi
if [ ${#wine_exes[@]} -gt 0 ]; then
  . scripts/xvfb.sh
  . scripts/wine-prefix.sh
  trap 'end_wine_prefix; end_xvfb' EXIT
  rm -rf "$bin/wine"
  mkdir -p "$bin/wine"
  start_xvfb "$bin/wine"
  make_wine_prefix "$PWD/$bin/wine/prefix"
  for round in $(seq $rounds); do
    for ((i = 0; i < ${#wine_exes[@]}; i += 2)); do
      timeout 1200 "$bin/bench/host_bench" startup $wine_spawns "$WINE64" "${wine_exes[i + 1]}" \
        >"$results/host-${wine_exes[i]}-startup-$round.txt" \
        2>"$results/host-${wine_exes[i]}-startup-$round.err" || true
    done
  done
  end_wine_prefix
  end_xvfb
  trap - EXIT
fi

# Whole processes on payload files. navbridge-decode prints the texts'
# lengths with --lengths; one without it prints hex, which process_bench
# turns into lengths to check the run (the table then says so).
echo "bench: whole processes (navbridge-decode, simdjson programs) on ${big_mib} MiB files..." >&2
payloads=$bin/payloads
rm -rf "$payloads"
mkdir -p "$payloads"
process_runs=5
[ $quick -eq 1 ] && process_runs=2
decode=("$bin/src/navbridge-decode" --lengths)
hex=()
"$bin/bench/make_payload" ascii 1024 "$payloads/probe.json" >"$payloads/probe.expected"
probe=$("${decode[@]}" "$payloads/probe.json" 2>&1 | head -c 200 || true)
if [ "$probe" != "$(cat "$payloads/probe.expected")" ]; then
  decode=("$bin/src/navbridge-decode")
  hex=(--hex)
  printf 'decode_output hex\ndecode_probe %s\n' "$(echo $probe)" >>"$results/meta.txt"
fi
echo "process_runs $process_runs" >>"$results/meta.txt"
echo "simdjson_kernels $("$bin/bench/simdjson_decode_file" --kernels)" >>"$results/meta.txt"
bytes=$((big_mib << 20))
for payload in ascii utf8 escapes unknown; do
  file=$payloads/$payload.json
  if ! expected=$("$bin/bench/make_payload" $payload $bytes "$file" 2>"$results/proc-navbridge-$payload-0.err"); then
    continue
  fi
  for round in 1 2; do
    for program in navbridge simdjson ondemand; do
      out=$results/proc-$program-$payload-$round
      case $program in
        navbridge) cmd=("${hex[@]}" $process_runs "$expected" "${decode[@]}" "$file") ;;
        simdjson) cmd=($process_runs "$expected" "$bin/bench/simdjson_decode_file" "$file") ;;
        ondemand) cmd=($process_runs "$expected" "$bin/bench/simdjson_decode_file" --ondemand "$file") ;;
      esac
      if timeout 900 "$bin/bench/process_bench" "${cmd[@]}" >"$out.txt" 2>"$out.err"; then
        echo "payload_bytes $bytes" >>"$out.txt"
      fi
    done
  done
  rm -f "$file"
done

echo "bench: long session ($session_pings pings, $session_commands text commands)..." >&2
printf 'session_pings %s\nsession_commands %s\n' $session_pings $session_commands >>"$results/meta.txt"
for host in navbridge floor; do
  host_bench $host session $session_pings 1 $session_commands
done

python3 bench/report.py "$results"

echo
if [ $quick -eq 1 ]; then node bench/sitelist_bench.mjs --quick; else node bench/sitelist_bench.mjs; fi
if [ -x "$bin/bench/sitelist_bench" ]; then
  if [ $quick -eq 1 ]; then "$bin/bench/sitelist_bench" --quick; else "$bin/bench/sitelist_bench"; fi
fi

# The session host idle under 64-bit Wine, watching one and ten windows.
echo "bench: the session host's idle cost under Wine..." >&2
if cmake --build --preset win64 --target navbridge navbridge-session recording_ie_server >/dev/null; then
  bench/session_idle.sh || echo "bench: bench/session_idle.sh failed" >&2
else
  echo "bench: the win64 build failed; no session host rows" >&2
fi
