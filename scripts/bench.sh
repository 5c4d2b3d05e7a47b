#!/usr/bin/env bash
# Builds the benchmarks (Release, -O2), runs them and prints one table of
# figures and ratios against the goals. A few minutes on two cores.
#   scripts/bench.sh            everything
#   scripts/bench.sh --quick    1 KiB and 1 MiB payloads only, shorter host runs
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
pings=20000 spawns=100 rounds=3
[ $quick -eq 1 ] && pings=5000 spawns=30 rounds=1

# One host's figures; a failing host leaves its error in the .err file.
host_bench() {
  local host=$1 what=$2 count=$3 round=$4
  timeout 300 "$bin/bench/host_bench" "$what" "$count" "${hosts[$host]}" \
    >"$results/host-$host-$what-$round.txt" 2>"$results/host-$host-$what-$round.err" || true
}

echo "bench: host over pipes (navbridge, C floor)..." >&2
for round in $(seq $rounds); do
  for host in navbridge floor; do
    host_bench $host pings $pings $round
    host_bench $host startup $spawns $round
  done
done
for host in navbridge floor; do
  host_bench $host bigframe 64 1
done

python3 bench/report.py "$results"
