#!/usr/bin/env bash
# Puts the job-engine plug-in into an agent's plug-ins folder, beside the
# discovery plug-in: its manifest "JobEngine.Agent.plugin" (0644, preloaded,
# so that the agent starts it and starts it again after it ends), and under
# "JobEngine/" the program (0755) with its configuration file
# "Zorvik.Agent.JobEngine.Plugin.cfg" (0644), which the engine must read
# before it opens its job database.
#   install-jobengine.sh [--fips-off] BUILD_DIR|PROGRAM PLUGINS_DIR [DEBUG_DIR]
# With --fips-off the configuration file turns FIPS mode off ("FipsMode"
# "false"), for machines without a FIPS provider module (make run, tests);
# without it the engine follows the FIPS paths the agent passes. The first
# argument is a build folder or the program file itself (tests
# pass the program they were built with). Without DEBUG_DIR the program is a
# hard link to the given one (a copy across file systems); with it the
# program goes in stripped and its debug symbols go to
# DEBUG_DIR/Zorvik.Agent.JobEngine.Plugin.debug, linked by name. A
# configuration file already in place is kept.
set -euo pipefail

usage="usage: install-jobengine.sh [--fips-off] BUILD_DIR|PROGRAM PLUGINS_DIR [DEBUG_DIR]"
fips_off=
if [ "${1:-}" = --fips-off ]; then
  fips_off=1
  shift
fi
source_arg=${1:?$usage}
plugins=${2:?$usage}
debug_dir=${3:-}
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=plugin-install-lib.sh
. "$top/scripts/plugin-install-lib.sh"
name=Zorvik.Agent.JobEngine.Plugin
if [ -d "$source_arg" ]; then
  program="$source_arg/jobengine/$name"
else
  program=$source_arg
fi
[ -x "$program" ] || { echo "install-jobengine: no job-engine program at [$program]" >&2; exit 1; }

version=$(zv_build_version "$top" install-jobengine)

install -d -m 0755 "$plugins" "$plugins/JobEngine"
zv_place_program "$program" "$plugins/JobEngine/$name" "$debug_dir"
if [ ! -f "$plugins/JobEngine/$name.cfg" ]; then
  if [ -n "$fips_off" ]; then
    sed 's|^\(\s*\)<executer>$|&\n\1\t<FipsMode>false</FipsMode>|' "$top/packaging/$name.cfg" \
      > "$plugins/JobEngine/$name.cfg"
  else
    cp "$top/packaging/$name.cfg" "$plugins/JobEngine/$name.cfg"
  fi
  chmod 0644 "$plugins/JobEngine/$name.cfg"
fi
sed "s|@VERSION@|$version|g" "$top/packaging/JobEngine.Agent.plugin" > "$plugins/JobEngine.Agent.plugin"
chmod 0644 "$plugins/JobEngine.Agent.plugin"
