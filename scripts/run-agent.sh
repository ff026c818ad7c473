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

# Waits up to $2 seconds for a line of file $1 that matches $3; prints it.
wait_line() {
  local file=$1 seconds=$2 pattern=$3 i line
  for ((i = 0; i < seconds * 10; i++)); do
    line=$(grep -m1 -E "$pattern" "$file" 2>/dev/null || true)
    if [ -n "$line" ]; then echo "$line"; return 0; fi
    sleep 0.1
  done
  return 1
}

# Starts a hub: its commands go to descriptor $1, its output to file $2.
start_hub() {
  local fd=$1 out=$2; shift 2
  local fifo="$out.in"
  rm -f "$fifo" "$out"
  mkfifo -m 0600 "$fifo"
  "$hubprog" "$@" < "$fifo" > "$out" 2>&1 &
  pids+=($!)
  eval "exec $fd>\"$fifo\""
  rm -f "$fifo"
  wait_line "$out" 20 '^(ready|error) ' >/dev/null || die "the hub did not start: $(cat "$out")"
  grep -q '^ready ' "$out" || die "the hub did not start: $(cat "$out")"
}

hex() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'; }

provisioned() { [ -f "$run/.provisioned" ]; }

if [ -n "$server" ]; then
  host=${server%%:*}
  port=17778
  [ "$host" != "$server" ] && port=${server#*:}
  if ! provisioned; then
    say "provisioning against https://$host:$port${pin:+, CA thumbprint $pin pinned}"
    args=(-provision -s "target=$host" "port=$port")
    [ -n "$pin" ] && args+=("provisionCaThumbprint=$pin")
    (cd "$run" && ./zviagent "${args[@]}") || die "provisioning failed; see above and run/appdata/Logs"
    touch "$run/.provisioned"
    say "provisioned"
  fi
else
  [ -x "$hubprog" ] || die "the loopback hub program (zvtesthub) was not built"
  mkdir -p -m 0700 "$hubdir"
  # The CA the hub presents and the agent's certificate it issues.
  if [ ! -f "$hubdir/agent.p12" ]; then
    (
      cd "$hubdir"
      openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
        -subj "/CN=Zorvik Run Hub CA" -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
      openssl req -newkey rsa:2048 -nodes -keyout agent.key -out agent.csr \
        -subj "/CN=run agent certificate" 2>/dev/null
      openssl x509 -req -in agent.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 3650 \
        -out agent.pem 2>/dev/null
      openssl x509 -in ca.pem -outform DER -out ca.der
      openssl pkcs12 -export -in agent.pem -inkey agent.key -out agent.p12 -passout pass:run-agent
      rm -f agent.csr
    ) || die "could not make the hub's certificates with openssl"
  fi
  thumbprint=$(openssl x509 -in "$hubdir/ca.pem" -noout -fingerprint -sha1 | cut -d= -f2 | tr -d :)
  hubargs=(--cert "$hubdir/ca.pem" --key "$hubdir/ca.key" --ca "$hubdir/ca.pem")

  # The messaging hub keeps its port from run to run: the provisioned
  # configuration names it.
  port=0
  [ -f "$hubdir/port" ] && port=$(cat "$hubdir/port")
  start_hub 7 "$hubdir/messaging.out" --queue --tasks "${hubargs[@]}" --server-id RUNHUB.ZUR \
    --port "$port"
  port=$(sed -n 's/^ready //p' "$hubdir/messaging.out")
  echo "$port" > "$hubdir/port"
  say "hub started at wss://127.0.0.1:$port (CA thumbprint $thumbprint)"

  if ! provisioned; then
    start_hub 8 "$hubdir/provisioning.out" --provision "${hubargs[@]}"
    pport=$(sed -n 's/^ready //p' "$hubdir/provisioning.out")
    device=$(cat /proc/sys/kernel/random/uuid)
    (cd "$run" && exec ./zviagent -provision -s target=127.0.0.1 "port=$pport" \
       "provisionCaThumbprint=$thumbprint" wait=60000 > "$hubdir/provision.out" 2>&1) &
    provision=$!
    wait_line "$hubdir/provisioning.out" 30 '^provision-request ' >/dev/null ||
      die "the agent did not ask to be provisioned: $(cat "$hubdir/provision.out")"
    echo "provision-task - map task=identify file certificate=$hubdir/agent.p12" \
         "file ca_certificate=$hubdir/ca.der map task=provision_data deviceID=$device" \
         "ca_cert_subject=hex:$(hex "Zorvik Run Hub CA") cert_subject=hex:$(hex "run agent certificate")" \
         "ca_store=cert cert_store=cert password=hex:$(hex run-agent)" \
         "target_host=127.0.0.1 target_IP=127.0.0.1 target_port=$port target_protocol=https" \
         "target_priority=1 target_deviceID=RUNHUB target_ServerID=RUNHUB" >&8
    if ! wait "$provision"; then
      die "provisioning failed: $(cat "$hubdir/provision.out")"
    fi
    echo quit >&8
    exec 8>&-
    touch "$run/.provisioned"
    say "provisioned as device $device"
  fi

  # Tells when the agent has connected and registered.
  (
    line=$(wait_line "$hubdir/messaging.out" 600 '^task-register ') &&
      say "connected and registered as device $(echo "$line" | cut -d' ' -f2)"
  ) &
  pids+=($!)
fi

# The folder as the operator named it: relative to the checkout when inside it.
shown=${run#"$top"/}
say "starting the agent in $shown/ (its log and its plug-ins' logs in $shown/appdata/Logs); press ENTER to stop it"
cd "$run"
status=0
./zviagent -debug ${extra[@]+"${extra[@]}"} || status=$?
exit $status
