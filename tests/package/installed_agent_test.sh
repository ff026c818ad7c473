#!/usr/bin/env bash
# The package as an operator runs it on this machine: make-package.sh's
# package installed with the real dpkg into a scratch root (see
# scratch_root.sh), provisioned against the loopback hub, and started as
# its unit starts it (the unit's ExecStart with the scratch root's paths in
# place of the machine's, from the root folder, with systemd's bare
# environment). The agent connects and registers, both plug-ins run, each
# program logs at info and no line is an error or a warning; stopped as
# systemd stops the unit (SIGTERM to the agent), nothing is left running.
#   installed_agent_test.sh SOURCE_DIR BUILD_DIR PACKAGE_DIR
set -euo pipefail
src=$1
build=$2
deb=$(echo "$3"/zviagent_*.deb)
# shellcheck source=scratch_root.sh
. "$src/tests/package/scratch_root.sh"
# shellcheck source=../../scripts/loopback-hub-lib.sh
. "$src/scripts/loopback-hub-lib.sh"
zv_need_root
zv_become_subreaper "$0" "$@"

work=$(mktemp -d)
root=$work/root
agent=/opt/zorvik/agent
pids=()

unit_processes() { zv_root_processes "$root"; }
cleanup() {
  local pid
  for pid in $(unit_processes) "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for fd in 7 8; do eval "exec $fd>&-" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  zv_show_tails "$work/start.out" "$work/hub/messaging.out" "$work/hub/provision.out"
  exit 1
}
die() { fail "$@"; }
[ -f "$deb" ] || fail "not one package in [$3]: $deb"
hubprog=$build/tests/hub/zvtesthub
[ -x "$hubprog" ] || fail "no loopback hub program [$hubprog]"

# ---- installed and provisioned
zv_install_provisioned "$root" "$deb" "$agent" "$work" "$hubprog" ||
  fail "install: $(cat "$work/install.out")"

# ---- started as the unit starts it
unit=$root/lib/systemd/system/ruzazerez.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
pidfile_line=$(sed -n 's/^PIDFile=//p' "$unit")
command=$(sed -e "s|$agent/|$root$agent/|g" -e "s|=/var/run/|=$root/var/run/|g" <<< "$exec_start")
read -r -a argv <<< "$command"
for word in "${argv[@]}"; do
  case "$word" in /*|*=/*) [[ "$word" == "$root/"* || "$word" == *"=$root/"* ]] ||
    fail "the unit's ExecStart names a path outside the install folder and /var/run: [$word]" ;;
  esac
done
pidfile=$root$pidfile_line
[ "${argv[*]}" = "$root$agent/zviagent -daemon pidfile=$pidfile" ] ||
  fail "the unit starts [$exec_start]; this test knows [$agent/zviagent -daemon pidfile=$pidfile_line]"
start_rc=0
(cd / && exec timeout 90 env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
   "${argv[@]}" > "$work/start.out" 2>&1 < /dev/null) || start_rc=$?
[ "$start_rc" = 0 ] || fail "the start command exited $start_rc"
# A forking service's pid file is read when the start command has returned.
[ -s "$pidfile" ] || fail "no pid file [$pidfile] when the start command returned"
main=$(cat "$pidfile")
kill -0 "$main" 2>/dev/null || fail "the pid file names no running process [$main]"
[ "$(readlink "/proc/$main/exe")" = "$root$agent/zviagent" ] || fail "the pid file names another program"

# ---- the agent connected and registered, both plug-ins run
zv_wait_line "$work/hub/messaging.out" 60 "^task-register $device" >/dev/null ||
  fail "the agent did not register with the hub"
logs=$root$agent/appdata/Logs
plugin_log() { cat "$logs"/"$1".*.log.txt 2>/dev/null || true; }
for ((i = 0; i < 600; i++)); do
  if grep -qF " - directories: plugins [$root$agent/Plugins], staging [" \
       <<< "$(plugin_log Zorvik.Agent.Discovery.Plugin)" &&
     grep -qF " - Starting job engine scheduler" <<< "$(plugin_log Zorvik.Agent.JobEngine.Plugin)"; then
    break
  fi
  sleep 0.1
done
grep -qF " - directories: plugins [$root$agent/Plugins], staging [" <<< "$(plugin_log Zorvik.Agent.Discovery.Plugin)" ||
  fail "the discovery plug-in did not register: $(ls "$logs")"
grep -qF " - Starting job engine scheduler" <<< "$(plugin_log Zorvik.Agent.JobEngine.Plugin)" ||
  fail "the job engine did not start: $(ls "$logs")"
# The job engine's guard of its job groups is a fork of the engine, named
# "jobgroup-guard", not a program of its own: one, the engine's child.
programs=()
guards=()
for pid in $(unit_processes); do
  if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = jobgroup-guard ]; then
    guards+=("$pid")
  else
    programs+=("$pid")
  fi
done
running=$(for pid in "${programs[@]}"; do readlink "/proc/$pid/exe"; done | sort)
[ "$running" = "$root$agent/Plugins/Discovery/Zorvik.Agent.Discovery.Plugin
$root$agent/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin
$root$agent/zviagent" ] || fail "the unit's processes run: [$running]"
[ ${#guards[@]} = 1 ] || fail "not one job group guard: [${guards[*]}]"
guard_parent=$(awk '{ sub(/^.*\) /, ""); print $2 }' "/proc/${guards[0]}/stat")
[ "$(readlink "/proc/$guard_parent/exe")" = "$root$agent/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin" ] ||
  fail "the job group guard [${guards[0]}] is not the job engine's child: [$guard_parent]"
[ -f "$root$agent/Plugins/JobEngine/jobdb.sqlite" ] || fail "the job engine made no job database"

# ---- stopped as systemd stops it (KillMode=mixed): SIGTERM to the main
# process, up to 90 s for every process of the unit to end
grep -qx 'KillMode=mixed' "$unit" || fail "the unit stops in another way: $(grep KillMode "$unit")"
kill -TERM "$main"
for ((i = 0; i < 900; i++)); do
  [ -z "$(unit_processes)" ] && break
  sleep 0.1
done
[ -z "$(unit_processes)" ] || fail "still running 90 s after SIGTERM: $(unit_processes | tr '\n' ' ')"
# The plug-ins ended because the agent shut them down.
grep -qF " - plugin exits" <<< "$(plugin_log Zorvik.Agent.Discovery.Plugin)" ||
  fail "the discovery plug-in was not shut down"
grep -qF " - Shutting down job engine" <<< "$(plugin_log Zorvik.Agent.JobEngine.Plugin)" ||
  fail "the job engine was not shut down"

# ---- each program's log at info, without an error or a warning
at_info() { grep -q '\[INFO\]' <<< "$1" && ! grep -qE '\[(VERB|DEBUG)\]' <<< "$1"; }

mapfile -t agent_logs < <(find "$root$agent" -name '*.log.txt' ! -name 'Zorvik.Agent.*')
[ ${#agent_logs[@]} -gt 0 ] || fail "the agent wrote no log of its own"
agent_text=$(cat "${agent_logs[@]}")
at_info "$agent_text" || fail "the agent does not log at info"
for plugin in Zorvik.Agent.Discovery.Plugin Zorvik.Agent.JobEngine.Plugin; do
  text=$(plugin_log "$plugin")
  at_info "$text" || fail "$plugin does not log at info"
done

bad=$({ cat "$logs"/*.log.txt; echo "$agent_text"; } | grep -E '\[(ERROR|WARN|FATAL)\]' || true)
[ -z "$bad" ] || fail "error or warning lines in a healthy run: ${bad:0:2000}"

echo "installed agent: provisioned, started as its unit, registered with both plug-ins running, stopped"
