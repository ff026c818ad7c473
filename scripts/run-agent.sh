#!/usr/bin/env bash
# Starts the agent in a console with a default configuration under ./run/.
set -euo pipefail
build_dir=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
agent="$top/$build_dir/Src/Agent.Service/zviagent"
run="$top/run"
mkdir -p "$run"
if [ ! -x "$agent" ]; then
  echo "The agent program (zviagent) was not built; see the build output above."
  exit 1
fi
# The program beside its configuration: a hard link (a copy across file
# systems), renewed at every start so that it is the latest build.
rm -f "$run/zviagent"
ln "$agent" "$run/zviagent" 2>/dev/null || cp "$agent" "$run/zviagent"
# A default configuration: provisioning mode, and FIPS off, since these
# machines have no FIPS provider module.
if [ ! -f "$run/zviagent.cfg" ]; then
  cat > "$run/zviagent.cfg" <<'CFG'
<?xml version="1.0" encoding="utf-8"?>
<configuration>
	<version>2.0</version>
	<executer>
		<ExecutionMode>provision</ExecutionMode>
		<FipsMode>false</FipsMode>
	</executer>
</configuration>
CFG
fi
cd "$run"
exec ./zviagent -debug
