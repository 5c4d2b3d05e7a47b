#!/usr/bin/env bash
# Builds the benchmarks (Release, -O2), runs them and prints one table of
# figures and ratios against the goals, then how each parser and process is
# fed and what is timed. About ten minutes on two cores.
#   scripts/bench.sh            everything
#   scripts/bench.sh --quick    1 KiB and 1 MiB decoding, shorter host runs, 8 MiB in place
#                               of the 64 MiB rows and a short session (a minute or two)
# Last, the extension's site list: load and decision times (bench/sitelist_bench.mjs).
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
if [ $quick -eq 1 ]; then
  pings=5000 spawns=30 rounds=1 big_mib=8 session_pings=20000 session_commands=200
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
  done
done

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
