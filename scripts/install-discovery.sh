#!/usr/bin/env bash
# Puts the discovery plug-in into an agent's plug-ins folder: its manifest
# "Discovery.Agent.plugin" (0644) and the program under "Discovery/" (0755),
# as the agent trusts them.
#   install-discovery.sh BUILD_DIR PLUGINS_DIR [DEBUG_DIR]
# Without DEBUG_DIR the program is a hard link to the build's (a copy across
# file systems); with it the program goes in stripped and its debug symbols
# go to DEBUG_DIR/Zorvik.Agent.Discovery.Plugin.debug, linked by name.
set -euo pipefail

build_dir=${1:?usage: install-discovery.sh BUILD_DIR PLUGINS_DIR [DEBUG_DIR]}
plugins=${2:?usage: install-discovery.sh BUILD_DIR PLUGINS_DIR [DEBUG_DIR]}
debug_dir=${3:-}
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=plugin-install-lib.sh
. "$top/scripts/plugin-install-lib.sh"
name=Zorvik.Agent.Discovery.Plugin
program="$build_dir/Src/Agent.Discovery.Plugin/$name"
[ -x "$program" ] || { echo "install-discovery: no discovery program at [$program]" >&2; exit 1; }

version=$(zv_build_version "$top" install-discovery)

install -d -m 0755 "$plugins" "$plugins/Discovery"
zv_place_program "$program" "$plugins/Discovery/$name" "$debug_dir"
sed "s|@VERSION@|$version|g" "$top/packaging/Discovery.Agent.plugin" > "$plugins/Discovery.Agent.plugin"
chmod 0644 "$plugins/Discovery.Agent.plugin"
