#!/usr/bin/env bash
# The agent's own upgrade as the server starts it on a machine, one case of
# the table below per run: this version's package installed with the real
# dpkg into a scratch root (see scratch_root.sh) and provisioned against the
# loopback hub; then everything runs inside a chroot of that root, as root,
# in a mount namespace of the test's own: the agent and its plug-ins, the
# agent's update service, the real dpkg and the package's maintainer
# scripts. No systemd runs in the root: the service script zviagentaid.sh
# takes its branch for machines without an init system (the programs
# started directly, found through their pid files in /var/run), and that
# branch stands in for systemd here. The network is the machine's, so the
# agent reaches the hub on 127.0.0.1.
#
# Once the agent has registered, the hub delivers a newer package (this one
# with the next version built in, made from it here) with its SHA-256, as
# a server does, and the case's package or event follows. Each case then
# checks the version that runs when the update service has ended: every
# file the package installs in the agent folder (configuration files
# aside) as that version's package has it, dpkg's status "install ok
# installed" of that version, the "FILEVERSION" of the running agent's next
# registration, the same device ID, no process of the root but the agent,
# its two plug-ins and the job engine's group guard, no moved-aside or
# half-unpacked file; and it reports the longest time the machine had no
# agent process.
#   upgrade_test.sh SOURCE_DIR BUILD_DIR PACKAGE_DIR C_COMPILER CASE
set -euo pipefail
src=$1
build=$2
deb=$(echo "$3"/zviagent_*.deb)
cc=$4
case_name=$5
# shellcheck source=scratch_root.sh
. "$src/tests/package/scratch_root.sh"
# shellcheck source=../../scripts/loopback-hub-lib.sh
. "$src/scripts/loopback-hub-lib.sh"
zv_need_root
zv_enter_private_mounts "$0" "$@"
zv_become_subreaper "$0" "$@"

# ---- the cases
# package: the newer package's fault (see make_newer_package);
# timer: the agent's "update_timer" (first retry, maximum, multiplier, in
#   seconds), small so that a failing package's attempts end soon;
# runs: the version that must run at the end (old, new, or either one for a
#   killed updater, whichever is complete);
# event: what the test does while the update runs;
# wait: how long the update service may run, in seconds (the updater waits up
#   to 180 s for a new agent to register before it falls back).
case "$case_name" in
  good)               package=good;            timer="1 1 2";   runs=new;    event=none;   wait=150 ;;
  postinst_fails)     package=postinst_fails;  timer="1 1 2";   runs=old;    event=none;   wait=150 ;;
  agent_cannot_start) package=cannot_start;    timer="1 1 2";   runs=old;    event=none;   wait=150 ;;
  broken_library)     package=broken_library;  timer="1 1 2";   runs=old;    event=none;   wait=150 ;;
  never_registers)    package=never_registers; timer="1 1 2";   runs=old;    event=none;   wait=600 ;;
  updater_killed)     package=slow_preinst;    timer="1 1 2";   runs=either; event=killed;  wait=150 ;;
  # The first upgrade's package fails, and the old agent runs between its
  # attempts while its update service waits for the next one.
  second_request)     package=postinst_fails;  timer="45 45 2"; runs=old;    event=second; wait=240 ;;
  *) echo "FAIL: no case [$case_name]" >&2; exit 1 ;;
esac

agent=/opt/zorvik/agent
old_version=2023.4.0.1193
new_version=2023.4.0.1194
work=$(mktemp -d /tmp/zv-upgrade.XXXXXX)
root=$work/root
hubout=$work/hub/messaging.out
pids=()
watcher=
problems=()

cleanup() {
  local pid round
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  # What runs programs of the root, until nothing does (an updater may start
  # the agent again meanwhile).
  for ((round = 0; round < 50; round++)); do
    mapfile -t pids < <(zv_root_processes "$root")
    [ ${#pids[@]} -eq 0 ] && break
    kill -KILL "${pids[@]}" 2>/dev/null || true
    sleep 0.1
  done
  for fd in 7 8; do eval "exec $fd>&-" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if zv_unmount_root; then
    rm -rf --one-file-system "$work"
  else
    echo "left [$work]: a mount in it could not be undone" >&2
  fi
}
trap cleanup EXIT

# What the machine looks like: shown with every failure.
state() {
  echo "--- dpkg: $(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' zviagent 2>&1)"
  echo "--- processes of the root:"
  local pid
  for pid in $(zv_root_processes "$root"); do
    echo "    $pid $(cat "/proc/$pid/comm" 2>/dev/null) $(readlink "/proc/$pid/exe" 2>/dev/null)"
  done
  echo "--- moved-aside and half-unpacked files: $(leftovers | tr '\n' ' ')"
  echo "--- registrations (FILEVERSION):"
  sed -n 's/^task-register \([^ ]*\) .*"FILEVERSION":"\([^"]*\)".*/    \1 \2/p' "$hubout" 2>/dev/null
  echo "--- longest time without an agent: $(longest_gap) ms"
}
fail() {
  echo "FAIL [$case_name]: $*" >&2
  state >&2
  local log
  while read -r log; do
    echo "--- ${log#"$root"}: its last errors and warnings, its last lines"
    { grep -E '\[(ERROR|WARN|FATAL)\]' "$log" | tail -n 8; tail -n 3 "$log"; } | cut -c1-400
  done < <(agent_logs) >&2
  zv_show_tails "$work/start.out"
  exit 1
}
die() { fail "$@"; }
# A failed check of the end state: all of them are reported together.
problem() { problems+=("$*"); }

# The agent's and its update service's own logs (not the plug-ins').
agent_logs() { find "$root$agent" -name '*.log.txt' ! -name 'Zorvik.Agent.*' 2>/dev/null | sort; }
leftovers() {
  { find "$root$agent" \( -name '*.delete' -o -name '*.dpkg-new' -o -name '*.dpkg-tmp' \) 2>/dev/null || true; } |
    sed "s|^$root||"
}
longest_gap() {
  local longest current
  read -r longest current < "$work/gaps" 2>/dev/null || { echo 0; return; }
  echo $((longest > current ? longest : current))
}
uptime_now() { cut -d' ' -f1 /proc/uptime; }
# When process $1 started, in seconds since boot.
started_at() {
  local ticks
  ticks=$(awk '{ sub(/^.*\) /, ""); print $20 }' "/proc/$1/stat" 2>/dev/null) || return 1
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }'
}
later() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }

# The processes of the root whose program is $1 (a path in the root; its
# replaced file too).
processes_of() {
  local pid exe
  for pid in $(zv_root_processes "$root"); do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    [ "$exe" = "$root$1" ] || [ "$exe" = "$root$1 (deleted)" ] || continue
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = jobgroup-guard ] && continue
    echo "$pid"
  done
}
# The update is at work while its service's process (named by its pid
# file) lives or the root runs any program but the agent's own three (its
# update service's copy, dpkg, a maintainer script).
updater_runs() {
  local pid others
  pid=$(cat "$root/var/run/ruzazerez.update.pid" 2>/dev/null) || pid=
  [ -n "$pid" ] && [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == "$root/"* ]] && return 0
  others=$(agent_set | sed 's/ (deleted)$//' | grep -vxF -e guard -e "$agent/zviagent" \
             -e "$agent/Plugins/Discovery/Zorvik.Agent.Discovery.Plugin" \
             -e "$agent/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin" || true)
  [ -n "$others" ]
}
# The processes of the root as a working agent has them: the agent, its
# plug-ins and the job engine's group guard, one each.
agent_set() {
  local pid comm exe
  for pid in $(zv_root_processes "$root"); do
    comm=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    if [ "$comm" = jobgroup-guard ]; then echo guard; else echo "${exe#"$root"}"; fi
  done | sort
}
expected_set="$agent/Plugins/Discovery/Zorvik.Agent.Discovery.Plugin
$agent/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin
$agent/zviagent
guard"

# Runs the command every 0.1 s until it succeeds (true) or $1 seconds have
# passed (false).
within() { # seconds command...
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
agent_complete() { [ "$(agent_set)" = "$expected_set" ]; }
updater_started() { updater_runs || [ -e "$root/var/run/ruzazerez.update.pid" ]; }
updater_gone() { ! updater_runs; }
working_agent() { agent_complete && ! updater_runs; }

# The number of lines of the hub's output so far; lines after such a mark.
mark() { wc -l < "$hubout"; }
# The first line after mark $1 that matches $2; false when there is none.
line_after() {
  local line
  line=$(awk -v from="$1" -v pattern="$2" 'NR > from && $0 ~ pattern { print; exit }' "$hubout")
  [ -n "$line" ] && echo "$line"
}
# Waits up to $2 seconds for such a line; prints it.
wait_after() { # mark seconds pattern
  within "$2" line_after "$1" "$3"
}
# A member of the JSON object that ends line $1 (the hub prints maps so):
# the names that follow lead to it, through members that hold JSON text
# ("MessageData" errorCode).
json_member() {
  python3 -c 'import json, sys
line, names = sys.argv[1], sys.argv[2:]
value = json.loads(line[line.index("{"):])
for name in names:
    value = value.get(name, "") if isinstance(value, dict) else ""
    if isinstance(value, str) and value.startswith("{") and name != names[-1]:
        value = json.loads(value)
print(value)' "$@"
}

# ---- the newer package
# This package with the next version: in the control file and built into
# the programs and libraries (the version text and its packed form, the
# same length), then the case's fault.
make_newer_package() { # kind out
  local kind=$1 out=$2 dir=$work/newer
  dpkg-deb -R "$deb" "$dir"
  python3 - "$dir$agent" <<'PATCH' || die "the version could not be patched into the package's programs"
import os, struct, sys
old_text, new_text = b"2023,4,0,1193", b"2023,4,0,1194"
old_packed = struct.pack("<Q", 0x07E70004000004A9)
new_packed = struct.pack("<Q", 0x07E70004000004AA)
texts = packed = 0
for folder, _, files in os.walk(sys.argv[1]):
    for name in files:
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            data = f.read()
        if not data.startswith(b"\x7fELF"):
            continue
        texts += data.count(old_text)
        packed += data.count(old_packed)
        patched = data.replace(old_text, new_text).replace(old_packed, new_packed)
        if patched != data:
            with open(path, "wb") as f:
                f.write(patched)
sys.exit(0 if texts and packed else 1)
PATCH
  # The programs say the new version (they find their patched libraries
  # beside them; their log goes elsewhere, not into the package).
  local said
  said=$(zviagent_appdata=$work/version-check "$dir$agent/zviagent" -version 2>&1 || true)
  grep -qF "Zorvik Agent $new_version " <<< "$said" ||
    die "the patched agent does not say $new_version: $said"
  [ ! -e "$dir$agent/appdata" ] || die "the agent's -version wrote into the package: $(find "$dir$agent/appdata")"
  sed -i "s/^Version: .*/Version: $new_version/" "$dir/DEBIAN/control"
  case "$kind" in
    good) ;;
    postinst_fails)
      sed -i '2i [ "$1" != configure ] || { echo "zviagent: this configure step fails" >&2; exit 1; }' \
        "$dir/DEBIAN/postinst" ;;
    cannot_start)
      printf '#!/bin/sh\necho "zviagent: this program cannot start" >&2\nexit 1\n' > "$dir$agent/zviagent" ;;
    broken_library)
      if [ ! -f "$dir$agent/lib/libcore.so" ]; then
        echo "SKIP: this build's package has no shared libraries (lib/libcore.so) to break"
        exit 77
      fi
      truncate -s 4096 "$dir$agent/lib/libcore.so" ;;
    never_registers)
      "$cc" -O2 -o "$dir$agent/zviagent" "$src/tests/package/idle_agent.c" ||
        die "the stand-in agent could not be built with [$cc]" ;;
    slow_preinst)
      # The window in which the updater is killed: dpkg runs this script.
      sed -i '2i : > /preinst.started; sleep 6' "$dir/DEBIAN/preinst" ;;
  esac
  dpkg-deb --root-owner-group -Zgzip -b "$dir" "$out" > /dev/null
  rm -rf "$dir"
}

[ -f "$deb" ] || fail "not one package in [$3]: $deb"
hubprog=$build/tests/hub/zvtesthub
[ -x "$hubprog" ] || fail "no loopback hub program [$hubprog]"
newer=$work/zviagent_${new_version}_$(dpkg-deb -f "$deb" Architecture).deb
make_newer_package "$package" "$newer"

# ---- installed, provisioned and started inside the root
zv_install_provisioned "$root" "$deb" "$agent" "$work" "$hubprog" ||
  fail "install: $(cat "$work/install.out")"
zv_chroot_ready "$root" || fail "the root could not be made ready to run programs in"
read -r first max multiplier <<< "$timer"
sed -i "s|</configuration>|\t<update_timer>\n\t\t<firstRetryTime>$first</firstRetryTime>\n\t\t<maxTimeout>$max</maxTimeout>\n\t\t<multiplier>$multiplier</multiplier>\n\t</update_timer>\n&|" \
  "$root$agent/zviagent.cfg"
device_line() { grep -o '<deviceID>[^<]*</deviceID>' "$root$agent/zviagent.cfg" || true; }
configured_device=$(device_line)
[ -n "$configured_device" ] || fail "the provisioned configuration names no device ID"

python3 "$src/tests/package/upgrade_watch.py" "$root$agent/zviagent" "$hubout" "$work/gaps" \
  "$work/registrations" &
watcher=$!
start_rc=0
zv_in_root "$root" timeout 150 "$agent/zviagentaid.sh" start ruzazerez > "$work/start.out" 2>&1 < /dev/null ||
  start_rc=$?
[ "$start_rc" = 0 ] || fail "zviagentaid.sh start ruzazerez exited $start_rc"
registered=$(zv_wait_line "$hubout" 90 "^task-register $device") ||
  fail "the agent did not register with the hub"
[ "$(json_member "$registered" FILEVERSION)" = "$old_version" ] ||
  fail "the installed agent registered with FILEVERSION [$(json_member "$registered" FILEVERSION)]"
within 60 agent_complete || fail "the installed agent runs: [$(agent_set | tr '\n' ' ')]"

# ---- the newer package delivered as the server does
delivered=$(mark)
delivered_at=$(uptime_now)
echo "agent-install - $newer Timeout_ms=60000" >&7
answer=$(wait_after "$delivered" 90 "^install-answer install-1 ") ||
  fail "the agent did not answer the package's task"
[[ "$answer" == "install-answer install-1 1 AgentRegisterResult "* ]] ||
  fail "the agent refused the package: $answer"

# ---- what happens while the update runs
# The update service has started (its program runs, or has run and written
# its pid file).
within 90 updater_started || fail "no update service started within 90 s of the delivery"
kill_at=
second_upgrade=
second_removal=
case "$event" in
  killed)
    within 120 test -e "$root/preinst.started" || fail "dpkg did not run the newer package's preinst"
    # The updater and everything it started (dpkg, its maintainer script),
    # from one look at every process's parent.
    updaters=$(cat "$root/var/run/ruzazerez.update.pid" 2>/dev/null || true)
    [[ "$(readlink "/proc/$updaters/exe" 2>/dev/null)" == "$root/"* ]] ||
      updaters=$(processes_of "$agent/.update.service/zviagent")
    [ -n "$updaters" ] || fail "no update service runs while dpkg runs"
    mapfile -t victims < <(ps -e -o pid= -o ppid= | awk -v roots="$(tr '\n' ' ' <<< "$updaters")" '
      BEGIN { n = split(roots, r, " "); for (i = 1; i <= n; i++) take[r[i]] = 1 }
      { parent[$1] = $2 }
      END {
        do {
          grew = 0
          for (p in parent) if (!(p in take) && (parent[p] in take)) { take[p] = 1; grew = 1 }
        } while (grew)
        for (p in take) print p
      }')
    described=$(for pid in "${victims[@]}"; do echo "$pid:$(cat "/proc/$pid/comm" 2>/dev/null)"; done)
    kill -KILL "${victims[@]}" 2>/dev/null || true
    kill_at=$(uptime_now)
    echo "killed the updater and its descendants:" $described
    ;;
  second)
    # The old agent back between the first upgrade's attempts.
    # Beside the agent's own processes run those of the update service: its
    # program and, without an init system, the service script's watcher.
    back_between_attempts() {
      updater_runs &&
        [ "$(agent_set | grep -xF -e "$agent/zviagent" -e guard \
               -e "$agent/Plugins/Discovery/Zorvik.Agent.Discovery.Plugin" \
               -e "$agent/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin")" = "$expected_set" ] &&
        line_after "$delivered" "^task-register $device" > /dev/null
    }
    back=
    within 120 back_between_attempts && back=yes
    if [ -z "$back" ]; then
      problem "no agent ran and registered while the first upgrade's update service ran (between its attempts)"
    else
      # The first upgrade took its staged installer away once the updater
      # had its copy: the second request names the package staged again,
      # as the agent stages what the server sends.
      copy=$(find "$root$agent" -type d -name '.agent-upgrade-*' ! -path '*/.update.service/*' | head -n1)
      [ -n "$copy" ] || fail "the first upgrade's installer copy is not in the staging folder"
      staged=$(dirname "$copy")/$(basename "$newer")
      install -m 0644 "$newer" "$staged"
      request=$(printf '{"AgentPath":"%s","InstallerFileName":"%s","sha256":"%s"}' "$agent/zviagent" \
                  "${staged#"$root"}" "$(sha256sum < "$newer" | cut -d' ' -f1)")
      # One after the other: two requests at once are refused anyway.
      ask_discovery() { # type data: sets answer (the answer's line) and took (seconds)
        local at id started=$SECONDS
        at=$(mark)
        echo "agent-message - MessageType=$1 RecipientId=Discovery TargetEndpointId=$device" \
             "SenderId=HubTester Timeout_ms=60000 MessageData=hex:$(zv_hex "$2")" >&7
        id=$(wait_after "$at" 20 '^(ok agent-message |error )') || fail "the hub did not take the $1 request"
        [[ "$id" == "ok agent-message "* ]] || fail "the hub did not send the $1 request: $id"
        answer=$(wait_after "$at" 30 "^task-message .*\"ResponseTo\":\"${id#ok agent-message }\"" || true)
        took=$((SECONDS - started))
      }
      ask_discovery AgentUpgrade "$request"
      second_upgrade=$answer
      upgrade_took=$took
      ask_discovery UninstallAgent '{}'
      second_removal=$answer
      removal_took=$took
    fi
    ;;
esac

# ---- the update service ends
within "$wait" updater_gone || fail "the update service still runs after another $wait s"
ended_at=$(uptime_now)

# ---- a working agent: its processes, then its registration
within 90 working_agent || true
final_set=$(agent_set)
main=$(processes_of "$agent/zviagent")
main_started=
reg=
# The running agent's first registration: seen after it started.
registration_since() {
  reg=$(while read -r stamp line; do
          if later "$stamp" "$main_started"; then echo "$line"; break; fi
        done < "$work/registrations")
  [ -n "$reg" ]
}
if [ "$final_set" = "$expected_set" ] && main_started=$(started_at "$main"); then
  within 90 registration_since || true
fi

# ---- the checks
case "$runs" in
  old) version=$old_version ;;
  new) version=$new_version ;;
  either)
    version=$(if [ -n "$reg" ]; then json_member "$reg" FILEVERSION; fi)
    [ "$version" = "$old_version" ] || [ "$version" = "$new_version" ] || version=$old_version ;;
esac
expected_deb=$deb
[ "$version" = "$new_version" ] && expected_deb=$newer

[ "$final_set" = "$expected_set" ] ||
  problem "the processes of the root are not one agent with its plug-ins: [$(tr '\n' ' ' <<< "$final_set")]"
if [ -z "$reg" ]; then
  problem "the running agent did not register with the hub"
else
  [ "$(json_member "$reg" FILEVERSION)" = "$version" ] ||
    problem "the running agent registered with FILEVERSION [$(json_member "$reg" FILEVERSION)], not [$version]"
fi
status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' zviagent 2>&1 || true)
[ "$status" = "install ok installed $version" ] ||
  problem "dpkg says [$status], not [install ok installed $version]"
zv_package_sums "$expected_deb" "$agent" > "$work/expected.sums"
mapfile -t files < <(sed 's/^[^ ]*  //' "$work/expected.sums")
zv_installed_sums "$root" "${files[@]}" > "$work/installed.sums"
mapfile -t differing < <(diff "$work/expected.sums" "$work/installed.sums" | sed -n 's/^> [^ ]*  //p')
[ ${#differing[@]} -eq 0 ] ||
  problem "${#differing[@]} files are not as the package of $version has them (or missing):" \
          "${differing[@]:0:12}"
other_devices=$(sed -n 's/^task-register \([^ ]*\) .*/\1/p' "$hubout" | grep -v "^$device" |
                sort -u | tr '\n' ' ') || true
[ -z "$other_devices" ] || problem "registrations as another device: $other_devices"
[ "$(device_line)" = "$configured_device" ] || problem "the configured device ID changed: [$(device_line)]"
left=$(leftovers | tr '\n' ' ')
[ -z "$left" ] || problem "moved-aside or half-unpacked files are left: $left"
gap=$(longest_gap)
echo "longest time without an agent process: $((gap / 1000)).$(printf '%03d' $((gap % 1000))) s" \
     "(update service ended $(awk -v a="$ended_at" -v b="$delivered_at" 'BEGIN { printf "%.1f", a - b }') s after the delivery)"
case "$case_name" in
  good) ;;
  updater_killed)
    if [ -n "$reg" ]; then
      back_in=$(awk -v a="$main_started" -v b="$kill_at" 'BEGIN { printf "%.1f", a - b }')
      echo "a version ran again $back_in s after the updater was killed"
      later 60 "$back_in" || problem "no agent ran within 60 s of the updater's death (it took $back_in s)"
    else
      problem "no working agent ran again within 90 s of the updater's death"
    fi ;;
  *)
    # After a failed attempt the old agent runs again within a minute.
    [ "$gap" -le 60000 ] || problem "the machine had no agent for $((gap / 1000)) s (more than 60 s)" ;;
esac
if [ "$event" = second ] && [ -n "$back" ]; then
  code=$(json_member "$second_upgrade" MessageData errorCode)
  text=$(json_member "$second_upgrade" MessageData errorMessage)
  [ -n "$second_upgrade" ] && [ "$code" = 1618 ] && [ -n "$text" ] ||
    problem "the second upgrade was not refused as not started: [${second_upgrade:-no answer}]"
  code=$(json_member "$second_removal" MessageData status)
  text=$(json_member "$second_removal" MessageData errorMessage)
  [ -n "$second_removal" ] && [ "$code" = 2 ] && [ -n "$text" ] ||
    problem "the second removal was not refused as not started: [${second_removal:-no answer}]"
  [ "$upgrade_took" -le 20 ] || problem "the second upgrade took $upgrade_took s to be answered"
  [ "$removal_took" -le 20 ] || problem "the second removal took $removal_took s to be answered"
fi

if [ ${#problems[@]} -gt 0 ]; then
  fail "$(printf '\n  - %s' "${problems[@]}")"
fi
echo "upgrade [$case_name]: $version runs, installed and registered as its package has it"
