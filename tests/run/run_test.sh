#!/usr/bin/env bash
# make run's script against the loopback hub in a fresh, deep folder: the
# stage lines, the logs of a healthy run (the agent's own at INFO beside its
# plug-ins', none with a failure line), a connected and registered agent that starts the discovery
# and job-engine plug-ins from its plug-ins folder, ENTER stops it with exit code 0, nothing
# is left running, a second run reuses the provisioned folder, and a run for
# another server says the folder is provisioned for the hub.
#   run_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$(cd "$2" && pwd)
work=$(mktemp -d)
runner=
cleanup() {
  [ -n "$runner" ] && kill "$runner" 2>/dev/null
  exec 9>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/out" ] && cat "$work/out" >&2; exit 1; }

folder="$work/srv/agents/site-with-a-long-name/host-with-a-long-name/zviagent"

# One run: stops the agent once it has registered; $1 names the output.
# With $2 set, the plug-ins are watched for longer than their poll interval
# (5 s) once everything has settled: idle, they write nothing at INFO.
run_once() {
  local out=$1 idle=${2:-} i
  rm -f "$work/in"
  mkfifo "$work/in"
  (cd "$work" && RUN_DIR="$folder" SERVER= PIN= ARGS= \
     exec bash "$src/scripts/run-agent.sh" "$build" < "$work/in" > "$out" 2>&1) &
  runner=$!
  exec 9>"$work/in"
  for ((i = 0; i < 600; i++)); do
    grep -q 'connected and registered as device ' "$out" && break
    kill -0 "$runner" 2>/dev/null || break
    sleep 0.1
  done
  grep -q 'connected and registered as device ' "$out" || { cp "$out" "$work/out"; fail "no registration"; }
  # The stop comes once the programs have settled, as an operator's would:
  # the job engine has its database key and runs its scheduler (the key's
  # exchanges with the agent, which wait for the plug-in's polls, come
  # before it), and for a second and a half no log has grown.
  local sizes last=
  for ((i = 0; i < 300; i++)); do
    if cat "$folder"/appdata/Logs/Zorvik.Agent.JobEngine.Plugin.*.log.txt 2>/dev/null |
         grep -q ' - Starting job engine scheduler'; then
      sizes=$(stat -c %s "$folder"/appdata/Logs/*.log.txt | tr '\n' ' ')
      [ "$sizes" = "$last" ] && break
      last=$sizes
      sleep 1.5
    else
      sleep 0.1
    fi
  done
  if [ -n "$idle" ]; then
    # Only a thread pool that lets an idle thread go (once, after its idle
    # time-out) may say so meanwhile.
    local file lines=() added n=0
    for file in "$folder"/appdata/Logs/Zorvik.*.log.txt; do lines+=("$(wc -l < "$file")"); done
    sleep 6
    for file in "$folder"/appdata/Logs/Zorvik.*.log.txt; do
      added=$(tail -n +$((lines[n] + 1)) "$file" | grep -v ' - Thread finishing \[' || true)
      [ -z "$added" ] || fail "an idle plug-in wrote to its log: $added"
      n=$((n + 1))
    done
  fi
  echo >&9
  for ((i = 0; i < 300; i++)); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$runner" 2>/dev/null && { cp "$out" "$work/out"; fail "still running after ENTER"; }
  wait "$runner" || { cp "$out" "$work/out"; fail "exit code $?"; }
  runner=
  exec 9>&-
  if pgrep -f "$folder" >/dev/null || pgrep -f "$folder/hub" >/dev/null; then
    fail "processes left: $(pgrep -af "$folder")"
  fi
}

# What a healthy run leaves in the logs folder: the agent's own log beside
# the plug-ins', each at the agent's default level (INFO), and no line that
# reads as a failure.
check_logs() {
  local logs="$folder/appdata/Logs" name bad
  for name in zviagent Zorvik.Agent.Discovery.Plugin Zorvik.Agent.JobEngine.Plugin; do
    ls "$logs"/$name.*.log.txt >/dev/null 2>&1 || fail "no log of $name in [$logs]: $(ls "$logs")"
    grep -q '\[ Level \] = 28 ' "$logs"/$name.*.log.txt ||
      fail "$name does not log at INFO: $(grep -h '\[ Level \]' "$logs"/$name.*.log.txt)"
  done
  bad=$(grep -h '\[ERROR\]\|\[WARN\]' "$logs"/*.log.txt || true)
  [ -z "$bad" ] || fail "a healthy run logged failures: $bad"
}

run_once "$work/first" idle
grep -qF "make run: starting the agent in $folder/ (its log and its plug-ins' logs in $folder/appdata/Logs); press ENTER to stop it" "$work/first" ||
  { cp "$work/first" "$work/out"; fail "stage line of the start"; }
check_logs
grep -q '^make run: hub started at wss://127.0.0.1:[0-9]* (CA thumbprint [0-9A-F]\{40\})$' "$work/first" ||
  { cp "$work/first" "$work/out"; fail "hub line"; }
grep -q '^make run: provisioned as device [0-9a-f-]\{36\}$' "$work/first" ||
  { cp "$work/first" "$work/out"; fail "provisioned line"; }
device=$(sed -n 's/^make run: provisioned as device //p' "$work/first")
grep -q "^make run: connected and registered as device $device" "$work/first" ||
  { cp "$work/first" "$work/out"; fail "registered with another device"; }
port=$(sed -n 's|^make run: hub started at wss://127.0.0.1:\([0-9]*\) .*|\1|p' "$work/first")

# The discovery plug-in, as the agent trusts it, was started and registered
# with the agent's folders, and ended with the agent.
[ "$(stat -c %a "$folder/Plugins/Discovery.Agent.plugin")" = 644 ] || fail "manifest mode"
[ "$(stat -c %a "$folder/Plugins/Discovery/Zorvik.Agent.Discovery.Plugin")" = 755 ] || fail "program mode"
discovery_log=$(cat "$folder"/appdata/Logs/Zorvik.Agent.Discovery.Plugin.*.log.txt 2>/dev/null || true)
grep -qF "directories: plugins [$folder/Plugins], staging [" <<< "$discovery_log" ||
  fail "the discovery plug-in's registration is not in its log: $(ls "$folder/appdata/Logs")"
grep -qF " - plugin exits" <<< "$discovery_log" || fail "the discovery plug-in did not end"

# The job engine beside it: started by the agent (preloaded), configured
# from its file and registered, so that it opened its job database in its
# own folder; it was shut down with the agent.
engine="$folder/Plugins/JobEngine"
[ "$(stat -c %a "$folder/Plugins/JobEngine.Agent.plugin")" = 644 ] || fail "engine manifest mode"
[ "$(stat -c %a "$engine/Zorvik.Agent.JobEngine.Plugin")" = 755 ] || fail "engine program mode"
[ "$(stat -c %a "$engine/Zorvik.Agent.JobEngine.Plugin.cfg")" = 644 ] || fail "engine configuration mode"
engine_log=$(cat "$folder"/appdata/Logs/Zorvik.Agent.JobEngine.Plugin.*.log.txt 2>/dev/null || true)
for line in "Have start event: 2" "Have start event: 1" "Starting job engine data store" \
            "Shutting down job engine"; do
  grep -qF " - $line" <<< "$engine_log" ||
    fail "the job engine's log lacks [$line]: $(ls "$folder/appdata/Logs")"
done
[ -f "$engine/jobdb.sqlite" ] || fail "no job database in [$engine]"

run_once "$work/second"
check_logs
grep -q 'provisioned as device' "$work/second" && { cp "$work/second" "$work/out"; fail "provisioned again"; }
grep -q "^make run: hub started at wss://127.0.0.1:$port " "$work/second" ||
  { cp "$work/second" "$work/out"; fail "the hub moved to another port"; }
grep -q "^make run: connected and registered as device $device" "$work/second" ||
  { cp "$work/second" "$work/out"; fail "second run did not register"; }
# A run for another server in the folder provisioned for the loopback hub
# says so and what to do, and starts nothing.
rc=0
(cd "$work" && RUN_DIR="$folder" SERVER=127.0.0.1:1 PIN= ARGS= \
   exec bash "$src/scripts/run-agent.sh" "$build" < /dev/null > "$work/third" 2>&1) || rc=$?
[ "$rc" != 0 ] || { cp "$work/third" "$work/out"; fail "a run for another server went on"; }
grep -qxF "make run: $folder/ is provisioned for the server 127.0.0.1:$port, not 127.0.0.1:1: run again with no SERVER (the loopback hub), or delete $folder/ to provision it afresh" "$work/third" ||
  { cp "$work/third" "$work/out"; fail "a run for another server did not say the folder is provisioned for the hub"; }
if grep -q "provisioning against\|starting the agent" "$work/third"; then
  cp "$work/third" "$work/out"; fail "a run for another server provisioned or started the agent"
fi
echo "make run: provisioned, registered, stopped and run again in [$folder]"
