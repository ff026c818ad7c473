#!/usr/bin/env bash
# The library layer check over a scratch tree: a source root with two
# libraries and a library folder beside the root, named by a path.
#   library_layers_test.sh SCRIPT
set -euo pipefail
script=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/Src/base" "$scratch/Src/top" "$scratch/engine/jobengine/records"
echo '#include "base/a.h"' >"$scratch/Src/top/b.cpp"
echo '#include "top/b.h"' >"$scratch/engine/jobengine/records/c.cpp"
: >"$scratch/Src/base/a.h"
failures=0

# expect NAME WANTED_STATUS WANTED_LINE ARGS...: WANTED_LINE must be a line
# of the output (or, when empty, the output must be empty).
expect() {
  local name=$1 wanted=$2 line=$3; shift 3
  local out status=0
  out=$(bash "$script" --libraries "$scratch/Src" "$@" 2>&1) || status=$?
  if [ "$status" -ne "$wanted" ]; then
    echo "FAIL $name: status $status, wanted $wanted; output: $out"; failures=1
  elif [ -n "$line" ] && ! grep -qxF -- "$line" <<<"$out"; then
    echo "FAIL $name: no line [$line] in: $out"; failures=1
  elif [ -z "$line" ] && [ -n "$out" ]; then
    echo "FAIL $name: unexpected output: $out"; failures=1
  fi
}

expect "outside folder after the root's libraries" 0 "" base top "$scratch/engine/jobengine"
expect "trailing slash names the same folder" 0 "" base top "$scratch/engine/jobengine/"

echo '#include "jobengine/records/c.h"' >"$scratch/Src/top/d.h"
expect "root library including the outside one" 1 \
  "$scratch/Src/top/d.h: includes jobengine/, a library built after top/" \
  base top "$scratch/engine/jobengine"
rm "$scratch/Src/top/d.h"

expect "missing outside folder" 1 "$scratch/engine/nothere: no such library" \
  base top "$scratch/engine/nothere"
exit $failures
