#!/usr/bin/env bash
# The fuzz_smoke test: builds the fuzz targets with clang in a build folder
# of their own and runs each once over its seed corpus (fuzz/corpus/<target>/,
# no new inputs), so that the targets keep building and the corpus keeps
# passing. Without a clang that links libFuzzer it reports why and exits 77
# (skipped).
#   fuzz-smoke.sh <source dir> <build dir>
# ZV_FUZZ_SMOKE_JOBS sets the build's parallel jobs (default 2).
set -euo pipefail

source_dir=$1
build_dir=$2
jobs=${ZV_FUZZ_SMOKE_JOBS:-2}

skip() {
  echo "fuzz_smoke skipped: $*"
  exit 77
}

command -v clang++ >/dev/null 2>&1 ||
  skip "clang++ is not installed (scripts/install-deps.sh fuzz installs it)"
mkdir -p "$build_dir"
probe="$build_dir/libfuzzer-probe"
if ! printf '%s\n' 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
  clang++ -x c++ -fsanitize=fuzzer,address,undefined -o "$probe" - >"$probe.log" 2>&1; then
  skip "clang++ cannot link libFuzzer: $(head -n 1 "$probe.log") (scripts/install-deps.sh fuzz installs it)"
fi

cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=FuzzSmoke -DZV_BUILD_FUZZ=ON \
  -DBUILD_TESTING=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build_dir" -j "$jobs" --target fuzz_targets

failed=0
for corpus in "$source_dir"/fuzz/corpus/*/; do
  target=$(basename "$corpus")
  program="$build_dir/fuzz/fuzz_$target"
  if [ ! -x "$program" ]; then
    echo "fuzz_smoke: no program fuzz_$target for the corpus fuzz/corpus/$target"
    failed=1
    continue
  fi
  log="$build_dir/fuzz_$target.log"
  # -runs=0: every corpus input once, then stop.
  if "$program" -runs=0 -rss_limit_mb=2048 -timeout=30 "$corpus" >"$log" 2>&1; then
    echo "fuzz_$target: $(ls "$corpus" | wc -l) corpus inputs passed"
  else
    echo "fuzz_$target: FAILED over its corpus:"
    tail -n 40 "$log"
    failed=1
  fi
done
exit "$failed"
