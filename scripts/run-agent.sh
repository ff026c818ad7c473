#!/usr/bin/env bash
# Starts the agent in a console with a default configuration under ./run/.
set -euo pipefail
build_dir=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
agent="$top/$build_dir/Src/Agent.Service/zviagent"
mkdir -p "$top/run"
if [ ! -x "$agent" ]; then
  echo "Everything that exists so far is built; the agent program (zviagent) is not there yet."
  exit 0
fi
cd "$top/run"
exec "$agent" debug debugConsole=yes
