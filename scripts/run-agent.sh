#!/usr/bin/env bash
# Runs the agent in a console under ./run/, provisioned and connected.
#   run-agent.sh BUILD_DIR
# Environment:
#   SERVER=host[:port]  provision against this server instead of the
#                       loopback hub (port 17778 when not given)
#   PIN=<thumbprint>    the server CA's thumbprint to pin while provisioning
#   ARGS="..."          more arguments for the agent (e.g. loglevel=29)
#   RUN_DIR=<folder>    the agent's folder (default: run/ of the checkout)
# Without SERVER, a loopback hub (zvtesthub) on 127.0.0.1 plays the server:
# it hands the agent a certificate issued by a CA made here, with its CA
# thumbprint pinned, and then serves the agent's connection. A second run
# reuses the provisioned folder and the hub's port.
set -euo pipefail
build_dir=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
case "$build_dir" in /*) ;; *) build_dir="$top/$build_dir" ;; esac
agent="$build_dir/Src/Agent.Service/zviagent"
hubprog="$build_dir/tests/hub/zvtesthub"
run=${RUN_DIR:-$top/run}
mkdir -p "$run"
run=$(cd "$run" && pwd)
hubdir="$run/hub"
server=${SERVER:-}
pin=${PIN:-}
read -r -a extra <<< "${ARGS:-}"

say() { echo "make run: $*"; }
die() { echo "make run: $*" >&2; exit 1; }
# shellcheck source=loopback-hub-lib.sh
. "$top/scripts/loopback-hub-lib.sh"

[ -x "$agent" ] || die "the agent program (zviagent) was not built; see the build output above"
mkdir -p "$run"
# The program beside its configuration: a hard link (a copy across file
# systems), renewed at every start so that it is the latest build.
rm -f "$run/zviagent"
ln "$agent" "$run/zviagent" 2>/dev/null || cp "$agent" "$run/zviagent"
# The discovery and job-engine plug-ins in the agent's plug-ins folder,
# which the agent starts once it runs; FIPS off, as for the agent.
bash "$top/scripts/install-discovery.sh" "$build_dir" "$run/Plugins" ||
  die "the discovery plug-in (Zorvik.Agent.Discovery.Plugin) could not be installed"
bash "$top/scripts/install-jobengine.sh" --fips-off "$build_dir" "$run/Plugins" ||
  die "the job-engine plug-in (Zorvik.Agent.JobEngine.Plugin) could not be installed"
# A first configuration: provisioning mode, and FIPS off, since these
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

pids=()
cleanup() {
  for fd in 7 8; do eval "exec $fd>&-" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

provisioned() { [ -f "$run/.provisioned" ]; }
# The server the folder was provisioned for, as host:port (its
# configuration's first connection target).
provisioned_for() {
  tr '\r\n' '  ' < "$run/zviagent.cfg" 2>/dev/null |
    sed -n 's|.*<host0>\([^<]*\)</host0>.*<port0>\([^<]*\)</port0>.*|\1:\2|p'
}
# The folder as the operator named it: relative to the checkout when inside it.
shown=${run#"$top"/}
# A folder provisioned for another server would dial that one.
refuse_other_server() { # the server this run is for, how to ask for the other
  die "$shown/ is provisioned for the server $(provisioned_for), not $1: run again with $2, or delete $shown/ to provision it afresh"
}

if [ -n "$server" ]; then
  host=${server%%:*}
  port=17778
  [ "$host" != "$server" ] && port=${server#*:}
  if provisioned && [ "$(provisioned_for)" != "$host:$port" ]; then
    if [ "$(provisioned_for | cut -d: -f1)" = 127.0.0.1 ] && [ -f "$hubdir/port" ]; then
      refuse_other_server "$host:$port" "no SERVER (the loopback hub)"
    fi
    refuse_other_server "$host:$port" "SERVER=$(provisioned_for)"
  fi
  if ! provisioned; then
    say "provisioning against https://$host:$port${pin:+, CA thumbprint $pin pinned}"
    args=(-provision -s "target=$host" "port=$port")
    [ -n "$pin" ] && args+=("provisionCaThumbprint=$pin")
    (cd "$run" && ./zviagent "${args[@]}") || die "provisioning failed; see above and run/appdata/Logs"
    touch "$run/.provisioned"
    say "provisioned"
  fi
else
  if provisioned && [ -n "$(provisioned_for)" ] && [ "$(provisioned_for | cut -d: -f1)" != 127.0.0.1 ]; then
    refuse_other_server "the loopback hub" "SERVER=$(provisioned_for)"
  fi
  [ -x "$hubprog" ] || die "the loopback hub program (zvtesthub) was not built"
  mkdir -p -m 0700 "$hubdir"
  zv_hub_certificates "$hubdir"
  thumbprint=$(zv_hub_thumbprint "$hubdir")

  # The messaging hub keeps its port from run to run: the provisioned
  # configuration names it.
  port=0
  [ -f "$hubdir/port" ] && port=$(cat "$hubdir/port")
  zv_start_hub 7 "$hubdir/messaging.out" "$hubprog" --queue --tasks --cert "$hubdir/ca.pem" \
    --key "$hubdir/ca.key" --ca "$hubdir/ca.pem" --server-id RUNHUB.ZUR --port "$port"
  port=$(sed -n 's/^ready //p' "$hubdir/messaging.out")
  echo "$port" > "$hubdir/port"
  say "hub started at wss://127.0.0.1:$port (CA thumbprint $thumbprint)"

  if ! provisioned; then
    device=$(cat /proc/sys/kernel/random/uuid)
    zv_hub_provision "$run" "$hubprog" "$hubdir" "$port" "$device"
    touch "$run/.provisioned"
    say "provisioned as device $device"
  fi

  # Tells when the agent has connected and registered.
  (
    line=$(zv_wait_line "$hubdir/messaging.out" 600 '^task-register ') &&
      say "connected and registered as device $(echo "$line" | cut -d' ' -f2)"
  ) &
  pids+=($!)
fi

say "starting the agent in $shown/ (its log and its plug-ins' logs in $shown/appdata/Logs); press ENTER to stop it"
cd "$run"
status=0
./zviagent -debug ${extra[@]+"${extra[@]}"} || status=$?
exit $status
