#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build (make fuzz) for a given time from
# its seed corpus in fuzz/corpus/<target>/, and reports per target the
# inputs run, the peak memory and whether it found a crash.
#   fuzz-run.sh <source dir> <fuzz build dir> <seconds> [parallel runs]
# New corpus entries go to <build>/corpus/<target>/ (never into the
# repository), crash inputs to <build>/artifacts/<target>/, each target's
# output to <build>/logs/<target>.log. Exits 1 when any target failed.
set -euo pipefail

source_dir=$1
build_dir=$(cd "$2" && pwd)
seconds=$3
parallel=${4:-1}

targets=()
for corpus in "$source_dir"/fuzz/corpus/*/; do
  targets+=("$(basename "$corpus")")
done

run_target() {
  local target=$1
  local program="$build_dir/fuzz/fuzz_$target"
  local scratch="$build_dir/corpus/$target"
  local artifacts="$build_dir/artifacts/$target"
  local log="$build_dir/logs/$target.log"
  mkdir -p "$scratch" "$artifacts" "$build_dir/logs"
  local status=0
  # The scratch folder comes first: libFuzzer adds what it finds there; the
  # seed corpus is only read.
  "$program" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$scratch" "$source_dir/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  local runs peak found
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  peak=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n 1)
  if [ -z "$peak" ]; then
    peak=$(grep -o 'rss: [0-9]*Mb' "$log" | tail -n 1 | grep -o '[0-9]*' || true)
  fi
  found=$(ls "$artifacts" 2>/dev/null | tr '\n' ' ')
  if [ "$status" -eq 0 ]; then
    echo "fuzz_$target: ${runs:-?} runs in ${seconds} s, peak RSS ${peak:-?} MB, no crash"
  else
    echo "fuzz_$target: FAILED (exit $status) after ${runs:-?} runs, peak RSS ${peak:-?} MB;" \
      "inputs: ${found:-none}; see $log"
  fi
  return "$status"
}

failed=0
running=0
for target in "${targets[@]}"; do
  if [ ! -x "$build_dir/fuzz/fuzz_$target" ]; then
    echo "fuzz-run: no program fuzz_$target for the corpus fuzz/corpus/$target" >&2
    failed=1
    continue
  fi
  run_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
