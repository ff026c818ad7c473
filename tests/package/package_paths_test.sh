#!/usr/bin/env bash
# make-package.sh on a build folder and an output folder whose paths hold
# spaces, twice into the same output folder: a stand-in build of three
# small programs that load a shared library of the build, so that no real
# build has to live at such a path. The package must hold that library in
# its lib folder, with run paths relative to each file, and every program
# must find it there.
#   package_paths_test.sh SOURCE_DIR C_COMPILER
set -euo pipefail
src=$1
cc=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

build="$work/build folder"
out="$work/out folder"
mkdir -p "$build/Src/core" "$build/Src/Agent.Service" "$build/Src/Agent.Discovery.Plugin" \
  "$build/jobengine"
printf 'int zv_shared(void) { return 7; }\n' > "$work/shared.c"
printf 'int zv_shared(void);\nint main(void) { return zv_shared() == 7 ? 0 : 1; }\n' > "$work/main.c"
"$cc" -g -shared -fPIC -Wl,-soname,libzvshared.so -o "$build/Src/core/libzvshared.so" \
  "$work/shared.c"
for program in Src/Agent.Service/zviagent Src/Agent.Discovery.Plugin/Zorvik.Agent.Discovery.Plugin \
               jobengine/Zorvik.Agent.JobEngine.Plugin; do
  # A run path as long as a real build's, as the one the package rewrites.
  "$cc" -g -o "$build/$program" "$work/main.c" -L"$build/Src/core" -lzvshared \
    -Wl,--enable-new-dtags,-rpath,"$build/Src/core:$build/Src/Agent.Service"
done
"$build/Src/Agent.Service/zviagent" || fail "the stand-in program does not run from its build"

runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p'; }
for round in 1 2; do
  bash "$src/scripts/make-package.sh" "$build" "$out" > "$work/make.log" 2>&1 ||
    fail "make-package.sh failed in round $round: $(cat "$work/make.log")"
  debs=("$out"/zviagent_*.deb)
  [ "${#debs[@]}" -eq 1 ] || fail "round $round left [${#debs[@]}] packages: ${debs[*]}"
  rm -rf "$work/root"
  dpkg-deb -x "${debs[0]}" "$work/root"
  agent="$work/root/opt/zorvik/agent"
  [ -f "$agent/lib/libzvshared.so" ] ||
    fail "round $round: the build's library is not in the package: $(ls -A "$agent/lib")"
  [ -f "$out/libzvshared.so.debug" ] || fail "round $round: no debug symbols of the library"
  [ "$(runpath "$agent/zviagent")" = '$ORIGIN/lib' ] ||
    fail "round $round: zviagent's run path [$(runpath "$agent/zviagent")]"
  plugin=Discovery/Zorvik.Agent.Discovery.Plugin
  [ "$(runpath "$agent/Plugins/$plugin")" = '$ORIGIN/../../lib' ] ||
    fail "round $round: $plugin's run path [$(runpath "$agent/Plugins/$plugin")]"
  # The job engine, which may be set-user-ID, names the installed folder too.
  plugin=JobEngine/Zorvik.Agent.JobEngine.Plugin
  [ "$(runpath "$agent/Plugins/$plugin")" = '$ORIGIN/../../lib:/opt/zorvik/agent/lib' ] ||
    fail "round $round: $plugin's run path [$(runpath "$agent/Plugins/$plugin")]"
  # Found in the package, not in the build it came from.
  mv "$build" "$build.away"
  for program in "$agent/zviagent" "$agent/Plugins/Discovery/Zorvik.Agent.Discovery.Plugin" \
                 "$agent/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin"; do
    "$program" || { mv "$build.away" "$build"; fail "round $round: [$program] does not run"; }
  done
  mv "$build.away" "$build"
done

# A library from outside the build and the system's folders is not
# packaged: the package is refused, not built with a program that cannot
# start.
mkdir -p "$work/elsewhere"
"$cc" -shared -fPIC -Wl,-soname,libzvelsewhere.so -o "$work/elsewhere/libzvelsewhere.so" \
  "$work/shared.c"
"$cc" -o "$build/jobengine/Zorvik.Agent.JobEngine.Plugin" "$work/main.c" -L"$build/Src/core" \
  -L"$work/elsewhere" -Wl,--no-as-needed -lzvshared -lzvelsewhere \
  -Wl,--enable-new-dtags,-rpath,"$build/Src/core:$work/elsewhere"
if bash "$src/scripts/make-package.sh" "$build" "$out" > "$work/make.log" 2>&1; then
  fail "a package was built whose job-engine plug-in lacks libzvelsewhere.so"
fi
grep -q 'libzvelsewhere.so => not found' "$work/make.log" ||
  fail "make-package.sh did not name the missing library: $(cat "$work/make.log")"
echo "package from [$build] into [$out] twice: its library in lib/, found from there"
