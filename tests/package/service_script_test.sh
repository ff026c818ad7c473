#!/usr/bin/env bash
# The packaged service script zviagentaid.sh where systemd does not run
# (systemctl installed, as on a container or another init): it answers
# through the service's pid file and starts the service's program as its
# unit does, with a stand-in agent program, in a scratch root (see
# scratch_root.sh) whose /var/run it uses; where systemd runs it asks
# systemctl.
#   service_script_test.sh SOURCE_DIR PACKAGE_DIR (where make-package.sh put it)
set -euo pipefail
src=$1
deb=$(echo "$2"/zviagent_*.deb)
# shellcheck source=scratch_root.sh
. "$src/tests/package/scratch_root.sh"
zv_need_root
zv_become_subreaper "$0" "$@"
work=$(mktemp -d)
others=()
# Only processes of the root's programs and the test's own: a pid file left
# behind may name a process id that another program has taken since.
cleanup() {
  local pid
  for pid in "${others[@]}" $(zv_root_processes "$work/root"); do
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$deb" ] || fail "not one package in [$2]: $deb"

root=$work/root
agent=/opt/zorvik/agent
zv_make_root "$root"
zv_fake_systemd "$root"
zv_copy_program "$root" "$(type -P flock)"
dpkg-deb -x "$deb" "$root"
# The agent stand-in: records how it was started, then leaves a daemon
# behind that, as the agent does, holds the instance lock beside its program
# (recording its process id there) and writes its process id into the pid
# file it was given, by default beside its program.
cat > "$root$agent/zviagent" <<'PROGRAM'
#!/bin/sh
echo "$0 [$*] cwd [$(pwd)] DPKG_FORCE [${DPKG_FORCE-unset}] env [$(env | grep -v '^PWD=' | tr '\n' ' ')]" >> /program.log
pidfile=$(dirname "$0")/ruzazerez.pid
for arg; do
    case "$arg" in pidfile=*) pidfile=${arg#pidfile=} ;; esac
done
rm -f "$pidfile"
sh -c 'exec 9<>"$1"; flock -n 9 || exit 1; echo $$ > "$1"; echo $$ > "$0"; exec sleep 300' \
  "$pidfile" "$0.lock" < /dev/null > /dev/null 2>&1 &
# Returns once the daemon has written its pid file, as the agent's starter
# does.
while [ ! -s "$pidfile" ] && kill -0 $! 2>/dev/null; do sleep 0.05; done
PROGRAM
chmod 0755 "$root$agent/zviagent"

# Runs the script in the root: "aid VERB SERVICE" sets rc and said (its
# output, both streams). It runs with an updater's environment: a service
# it starts must not inherit it.
aid() {
  rc=0
  said=$(chroot "$root" env zviagent_appdata="$agent/.update.service/appdata" \
           zviagent_path="$agent/.update.service/zviagent" DPKG_FORCE=confnew \
           "$agent/zviagentaid.sh" "$@" 2>&1) || rc=$?
}
service_env="PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "
expect() {  # expect RC VERB SERVICE
  aid "$2" "$3"
  [ "$rc" = "$1" ] || fail "$2 $3 exited $rc, expected $1: $said"
}
pid_of() { cat "$root/run/$1.pid" 2>/dev/null || true; }
# Waits up to 10 s for process $1 to end.
ended() {
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# ---- no systemd running: the pid file and the program
expect 3 status ruzazerez
expect 0 start ruzazerez
first=$(pid_of ruzazerez)
if [ -z "$first" ] || ! kill -0 "$first"; then fail "start left no running daemon: [$first]"; fi
[ "$(cat "$root/program.log")" = "$agent/zviagent [-daemon pidfile=/var/run/ruzazerez.pid] cwd [/] DPKG_FORCE [unset] env [$service_env]" ] ||
  fail "started as: $(cat "$root/program.log")"
expect 0 status ruzazerez
# Running already: started once.
expect 0 start ruzazerez
[ "$(wc -l < "$root/program.log")" = 1 ] || fail "a running service was started again"

expect 0 restart ruzazerez
second=$(pid_of ruzazerez)
ended "$first" || fail "restart left the first daemon running"
if [ -z "$second" ] || [ "$second" = "$first" ] || ! kill -0 "$second"; then
  fail "restart started no new daemon"
fi
[ "$(wc -l < "$root/program.log")" = 2 ] || fail "restart did not start the program once more"

expect 0 stop ruzazerez
ended "$second" || fail "stop left the daemon running"
[ ! -e "$root/run/ruzazerez.pid" ] || fail "stop left the pid file"
expect 3 status ruzazerez
expect 0 stop ruzazerez

# A pid file left behind: a process id that no process has, or one that
# another program has taken since (/proc tells them apart where it is
# mounted; here the root's own /proc is made to tell).
sleep 300 &
other=$!
disown "$other"
others+=("$other")
echo 999999999 > "$root/run/ruzazerez.pid"
expect 3 status ruzazerez
echo "$other" > "$root/run/ruzazerez.pid"
mkdir -p "$root/proc/$other"
ln -s /usr/bin/sleep "$root/proc/$other/exe"
expect 3 status ruzazerez
expect 0 stop ruzazerez
kill -0 "$other" || fail "stop ended another program's process"
[ -z "$(pid_of ruzazerez)" ] || fail "stop left the stale pid file"
echo "$other" > "$root/run/ruzazerez.pid"
ln -sf "$agent/zviagent (deleted)" "$root/proc/$other/exe"
expect 0 status ruzazerez
rm -rf "$root/proc/$other" "$root/run/ruzazerez.pid"

# An agent started by hand from the folder ("./zviagent -daemon", its pid
# file beside the program): found through the instance lock it holds,
# started no second time, and stopped.
hand_started() {  # starts it; sets hand
  chroot "$root" sh -c "cd $agent && ./zviagent -daemon"
  for ((i = 0; i < 50; i++)); do
    hand=$(cat "$root$agent/ruzazerez.pid" 2>/dev/null || true)
    [ -n "$hand" ] && break
    sleep 0.1
  done
  [ -n "$hand" ] && kill -0 "$hand" || fail "the agent started by hand does not run"
}
: > "$root/program.log"
hand_started
expect 0 status ruzazerez
expect 0 start ruzazerez
[ "$(wc -l < "$root/program.log")" = 1 ] || fail "started beside an agent started by hand"
# Where /proc shows the process: it must run the agent's program and have
# the lock open (the root's own /proc is made to tell).
mkdir -p "$root/proc/$hand/fd"
ln -s /usr/bin/sleep "$root/proc/$hand/exe"
expect 3 status ruzazerez
ln -sf "$agent/zviagent" "$root/proc/$hand/exe"
expect 3 status ruzazerez
ln -s "$agent/zviagent.lock" "$root/proc/$hand/fd/9"
expect 0 status ruzazerez
rm -rf "$root/proc/$hand"
expect 0 stop ruzazerez
ended "$hand" || fail "stop left the agent started by hand running"
expect 3 status ruzazerez
# A lock file whose recorded process has ended names no agent.
[ "$(tr -d ' \n' < "$root$agent/zviagent.lock")" = "$hand" ] || fail "lock file: $(cat "$root$agent/zviagent.lock")"
expect 3 status ruzazerez
rm -f "$root$agent/ruzazerez.pid"

# The update service exists while its program does; its package tool keeps
# an operator's changed configuration files without asking.
expect 4 status ruzazerez.update
mkdir -p "$root$agent/.update.service"
cp "$root$agent/zviagent" "$root$agent/.update.service/zviagent"
expect 3 status ruzazerez.update
: > "$root/program.log"
expect 0 start ruzazerez.update
update_force=security-mac,downgrade,confdef,confold
[ "$(cat "$root/program.log")" = "$agent/.update.service/zviagent [-daemon pidfile=/var/run/ruzazerez.update.pid] cwd [/] DPKG_FORCE [$update_force] env [DPKG_FORCE=$update_force $service_env]" ] ||
  fail "update service started as: $(cat "$root/program.log")"
updater=$(pid_of ruzazerez.update)
# An updater that dies without being stopped is started again (after 5 s),
# as systemd's Restart=on-failure does for its unit.
kill -KILL "$updater"
ended "$updater" || fail "the killed updater did not end"
# Until then the dead updater counts as running: an upgrade asked for in the
# meantime starts no second one.
expect 0 status ruzazerez.update
expect 0 start ruzazerez.update
for ((i = 0; i < 150; i++)); do
  again=$(pid_of ruzazerez.update)
  [ -n "$again" ] && [ "$again" != "$updater" ] && kill -0 "$again" 2>/dev/null && break
  sleep 0.1
done
[ -n "$again" ] && [ "$again" != "$updater" ] || fail "a killed updater was not started again"
[ "$(wc -l < "$root/program.log")" = 2 ] || fail "the updater was not started once more: $(cat "$root/program.log")"
# A stopped one is not.
expect 0 stopanddisable ruzazerez.update
ended "$again" || fail "stopanddisable left the updater running"
sleep 7
[ "$(wc -l < "$root/program.log")" = 2 ] || fail "a stopped updater was started again"
[ -z "$(zv_root_processes "$root")" ] || fail "the updater's watcher is still running: $(zv_root_processes "$root")"
# A stop that comes after the updater died, before its watcher started it
# again, is the last word: nothing starts it afterwards.
: > "$root/program.log"
expect 0 start ruzazerez.update
updater=$(pid_of ruzazerez.update)
kill -KILL "$updater"
ended "$updater" || fail "the killed updater did not end"
expect 0 stop ruzazerez.update
sleep 7
[ "$(wc -l < "$root/program.log")" = 1 ] || fail "an updater stopped after its death was started again: $(cat "$root/program.log")"
[ -z "$(zv_root_processes "$root")" ] || fail "processes left after the stop: $(zv_root_processes "$root")"
[ -z "$(pid_of ruzazerez.update)" ] || fail "the stop left the dead updater's pid file"
# A watch marker left behind (its watcher was killed) whose process id
# another program has taken since makes no dead updater count as running.
sleep 300 &
others+=($!)
echo "$updater" > "$root/run/ruzazerez.update.pid"
echo "${others[-1]}" > "$root/run/ruzazerez.update.pid.watch"
mkdir -p "$root/proc/${others[-1]}"
printf 'sleep\0300\0' > "$root/proc/${others[-1]}/cmdline"
expect 3 status ruzazerez.update
printf '/bin/sh\0%s/zviagentaid.sh\0watch\0ruzazerez.update\0' "$agent" > "$root/proc/${others[-1]}/cmdline"
expect 0 status ruzazerez.update
rm -rf "$root/proc/${others[-1]}" "$root/run/ruzazerez.update.pid" "$root/run/ruzazerez.update.pid.watch"
kill -KILL "${others[-1]}"

# Nothing to enable without an init system; no such service.
expect 0 enable ruzazerez
[ "$said" = "$agent/zviagentaid.sh: no init system runs here; [ruzazerez] is started only by \"start\"" ] ||
  fail "enable said: $said"
expect 0 disable ruzazerez
expect 4 status other
expect 5 start other
expect 2 frobnicate ruzazerez
[ -z "$(cat "$root/calls.log" 2>/dev/null)" ] || fail "asked systemctl without systemd: $(cat "$root/calls.log")"

# ---- systemd running: systemctl answers
mkdir -p "$root/run/systemd/system"
expect 3 status ruzazerez
grep -qxF "systemctl show --property=LoadState --value ruzazerez.service" "$root/calls.log" ||
  fail "status did not ask systemctl: $(cat "$root/calls.log")"
expect 4 status other
# An agent started by hand runs outside the unit: it counts as running, and
# a stop ends it after the unit's.
hand_started
expect 0 status ruzazerez
: > "$root/calls.log"
expect 0 stop ruzazerez
ended "$hand" || fail "stop under systemd left the agent started by hand running"
grep -qxF "systemctl stop ruzazerez.service" "$root/calls.log" || fail "the unit was not stopped: $(cat "$root/calls.log")"
expect 3 status ruzazerez
# An updater that died and waits for the restart of its unit counts as
# running; a stop cancels the restart.
expect 3 status ruzazerez.update
echo auto-restart > "$root/fake-units/ruzazerez.update.service.substate"
expect 0 status ruzazerez.update
: > "$root/calls.log"
expect 0 stop ruzazerez.update
grep -qxF "systemctl stop ruzazerez.update.service" "$root/calls.log" || fail "the pending restart was not stopped: $(cat "$root/calls.log")"
expect 3 status ruzazerez.update
# A restart makes way for the unit's agent.
hand_started
expect 0 restart ruzazerez
ended "$hand" || fail "restart under systemd left the agent started by hand running"
grep -qxF "systemctl restart ruzazerez.service" "$root/calls.log" || fail "the unit was not restarted: $(cat "$root/calls.log")"

echo "service script: answered through the pid file without systemd, through systemctl with it"
