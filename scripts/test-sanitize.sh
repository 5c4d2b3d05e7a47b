#!/usr/bin/env bash
# Builds and runs the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then builds the libFuzzer targets with clang and
# runs them side by side, each for FUZZ_SECONDS (60) seconds, from the seed
# corpus and the saved regressions. A crash leaves its input in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}

cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j 2
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset sanitize

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target decode_message_fuzz frame_fuzz port_message_fuzz

artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
# The targets run side by side, for the same wall-clock time whatever the cores.
fuzz() {
  local target=$1 work=build/fuzz/corpus-$1  # what the fuzzer learns stays for the next run
  mkdir -p "$work"
  local dirs=("$work" "fuzz/corpus/$target")
  [ -d "fuzz/regressions/$target" ] && dirs+=("fuzz/regressions/$target")
  timeout $((seconds + 120)) "build/fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" \
    -print_final_stats=1 -dict=fuzz/json.dict -artifact_prefix="$artifacts/$target-" \
    "${dirs[@]}" >"build/fuzz/$target.log" 2>&1
}
targets=(decode_message frame port_message)
pids=()
for target in "${targets[@]}"; do
  echo "fuzz: $target for ${seconds}s"
  fuzz "$target" &
  pids+=($!)
done
failed=()
for i in "${!targets[@]}"; do
  target=${targets[$i]} log=build/fuzz/${targets[$i]}.log
  if wait "${pids[$i]}"; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || tail -n 3 "$log"
  else
    tail -n 40 "$log"
    echo "fuzz: $target failed; the input is in $artifacts/" >&2
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
