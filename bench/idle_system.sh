#!/usr/bin/env bash
# The whole system idle and connected, as an operator runs it: the package
# (make-package.sh's, from the build folder unless one is given) installed
# with the real dpkg into a scratch root, provisioned against the loopback
# hub and started as its unit starts it; and, when the machine has it, a
# single-process monitoring agent of the distribution (passive checks only,
# listening on loopback) started beside it as the anchor. Once the agent has
# registered and both plug-ins run, each process is measured from /proc over
# a window (60 s unless given): CPU seconds, threads, wake-ups per second,
# and at its end the memory from smaps_rollup (PSS, private clean and dirty
# pages) with the PSS split by what maps it (the package's programs and
# libraries, the machine's libraries, anonymous memory: heap and stacks).
# PSS shares a page among every process of the machine that maps it, so it
# moves with whatever else runs; the isolated PSS (bench/isolated_pss.py)
# counts each resident page once among the system's own processes, by its
# frame number, with the same split and per file. The package's files are
# written out and dropped from the page cache before each start, so that
# what an earlier run left there does not count; the start, window and
# stop are run twice (ZV_IDLE_RUNS) and each run reported. The job
# engine's job-group guard ("jobgroup-guard") counts as a process of its
# own. Figures only, nothing is asserted. Needs root (dpkg runs the
# maintainer scripts in the scratch root with chroot; pagemap gives frame
# numbers to root only).
#   bench/idle_system.sh [BUILD_DIR] [seconds] [PACKAGE.deb]
# Environment: ZV_IDLE_SETTLE=<seconds> between registration and the
# window (2 unless given); ZV_IDLE_RUNS=<n> runs (2 unless given);
# ZV_IDLE_ANCHOR=<program> for the anchor, "none" to leave it out;
# ZV_IDLE_AGENT_ENV="NAME=value ..." adds to the agent's environment
# (which its plug-ins inherit); ZV_IDLE_SMAPS=<folder> keeps each run's
# smaps, thread names and isolated figures there (<folder>/<run>/).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
window=${2:-60}
deb=${3:-}
settle=${ZV_IDLE_SETTLE:-2}
anchor=${ZV_IDLE_ANCHOR:-/usr/sbin/zabbix_agent2}
# shellcheck source=../tests/package/scratch_root.sh
. "$src/tests/package/scratch_root.sh"
# shellcheck source=../scripts/loopback-hub-lib.sh
. "$src/scripts/loopback-hub-lib.sh"
zv_need_root
zv_become_subreaper "$0" "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/zv-idle-system-XXXXXX")
chmod 0755 "$work"
root=$work/root
agent=/opt/zorvik/agent
pids=()
anchor_pid=""
die() {
  echo "idle_system: $*" >&2
  zv_show_tails "$work/start.out" "$work/hub/messaging.out" "$work/anchor.log"
  exit 1
}
unit_processes() { zv_root_processes "$root"; }
cleanup() {
  local pid
  for pid in $(unit_processes) $anchor_pid "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for fd in 7 8; do eval "exec $fd>&-" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

hubprog=$build/tests/hub/zvtesthub
[ -x "$hubprog" ] || die "no loopback hub program [$hubprog]"
if [ -z "$deb" ]; then
  bash "$src/scripts/make-package.sh" "$build" "$work/package" > "$work/package.out" 2>&1 ||
    die "the package could not be built: $(cat "$work/package.out")"
  deb=$(echo "$work"/package/zviagent_*.deb)
fi
[ -f "$deb" ] || die "no package [$deb]"

# ---- installed and provisioned
zv_install_provisioned "$root" "$deb" "$agent" "$work" "$hubprog" ||
  die "install: $(cat "$work/install.out")"
installed_kb=$(dpkg-deb -f "$deb" Installed-Size)

# ---- the anchor: passive checks only, on a free loopback port
if [ "$anchor" != none ] && [ -x "$anchor" ]; then
  # Its ports end at 32767: the first one free from 20000 on.
  anchor_port=$(python3 -c 'import socket
for port in range(20000, 32768):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    print(port)
    break')
  {
    echo "LogType=file"
    echo "LogFile=$work/anchor.log"
    echo "LogFileSize=0"
    echo "PidFile=$work/anchor.pid"
    echo "ControlSocket=$work/anchor.sock"
    echo "Server=127.0.0.1"
    echo "ServerActive="
    echo "ListenIP=127.0.0.1"
    echo "ListenPort=$anchor_port"
    echo "Hostname=idle-bench"
    # The package's own plug-in settings, as its configuration includes them.
    [ -d /etc/zabbix/zabbix_agent2.d/plugins.d ] &&
      echo "Include=/etc/zabbix/zabbix_agent2.d/plugins.d/*.conf"
  } > "$work/anchor.conf"
  "$anchor" -c "$work/anchor.conf" -f > "$work/anchor.out" 2>&1 < /dev/null &
  anchor_pid=$!
fi

unit=$root/lib/systemd/system/ruzazerez.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
pidfile=$root$(sed -n 's/^PIDFile=//p' "$unit")
command=$(sed -e "s|$agent/|$root$agent/|g" -e "s|=/var/run/|=$root/var/run/|g" <<< "$exec_start")
read -r -a argv <<< "$command"
read -r -a agent_env <<< "${ZV_IDLE_AGENT_ENV:-}"
logs=$root$agent/appdata/Logs
discovery=$root$agent/Plugins/Discovery/Zorvik.Agent.Discovery.Plugin
engine=$root$agent/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin
plugin_log() { cat "$logs"/"$1".*.log.txt 2>/dev/null || true; }
both_run() {
  grep -qF " - directories: plugins [" <<< "$(plugin_log Zorvik.Agent.Discovery.Plugin)" &&
    grep -qF " - Starting job engine scheduler" <<< "$(plugin_log Zorvik.Agent.JobEngine.Plugin)"
}
registrations() { grep -c "^task-register $device" "$work/hub/messaging.out" || true; }

# "name pid" of every process measured, the agent's first.
processes() {
  echo "agent $main"
  local pid exe
  for pid in $(unit_processes); do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    case "$exe:$(cat "/proc/$pid/comm" 2>/dev/null)" in
      "$discovery":*) echo "discovery $pid" ;;
      "$engine":jobgroup-guard) echo "jobgroup-guard $pid" ;;
      "$engine":*) echo "jobengine $pid" ;;
    esac
  done | sort
  [ -n "$anchor_pid" ] && echo "anchor $anchor_pid"
  return 0
}

ticks=$(getconf CLK_TCK)
cpu() { awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$1/stat"; }
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^voluntary_ctxt_switches|^nonvoluntary_ctxt_switches/ {s += $2} END {print s + 0}'
}

# Per process: name, CPU s, switches/s, threads, PSS, private clean,
# private dirty (kB), and the PSS (kB) of the package's files, of the
# machine's files, and of anonymous memory (heap, thread stacks).
cat > "$work/smaps.awk" <<'AWK'
FNR == NR { if ($1 == "Pss:") pss = $2; if ($1 == "Private_Clean:") pc = $2;
            if ($1 == "Private_Dirty:") pd = $2; next }
/^[0-9a-f]+-[0-9a-f]+ / { path = (NF >= 6) ? $6 : "";
  kind = (path == "" || path ~ /^\[/) ? "anon" : (index(path, r) == 1) ? "own" : "system"; next }
/^Pss:/ { part[kind] += $2 }
END { printf "%s %.3f %.2f %d %d %d %d %d %d %d\n", n, (b - a) / t, (s1 - s0) / w, th,
        pss, pc, pd, part["own"], part["system"], part["anon"] }
AWK
measure() {
  local name=$1 pid=$2 cpu0=$3 sw0=$4
  kill -0 "$pid" 2>/dev/null || die "process [$name] $pid ended during the window"
  awk -v n="$name" -v a="$cpu0" -v b="$(cpu "$pid")" -v t="$ticks" -v w="$window" \
      -v s0="$sw0" -v s1="$(switches "$pid")" \
      -v th="$(awk '/^Threads/ {print $2}' "/proc/$pid/status")" \
      -v r="$root/" -f "$work/smaps.awk" "/proc/$pid/smaps_rollup" "/proc/$pid/smaps"
}
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# One start, window and stop; $1 is the run's number.
run_once() {
  local run=$1 known i
  # The package's files are read from disk at the start, not from what an
  # earlier start or the install left in the page cache.
  python3 "$src/bench/isolated_pss.py" drop "$root$agent" || die "the page cache drop failed"
  rm -f "$logs"/*.log.txt
  known=$(registrations)

  # ---- started as the unit starts it, timed to its registration
  started=$(date +%s%N)
  (cd / && exec timeout 90 env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
     ${agent_env[@]+"${agent_env[@]}"} "${argv[@]}" > "$work/start.out" 2>&1 < /dev/null) ||
    die "the start command failed"
  main=$(cat "$pidfile")
  for ((i = 0; i < 600; i++)); do [ "$(registrations)" -gt "$known" ] && break; sleep 0.1; done
  [ "$(registrations)" -gt "$known" ] || die "the agent did not register with the hub"
  registered=$(date +%s%N)
  for ((i = 0; i < 600; i++)); do both_run && break; sleep 0.1; done
  both_run || die "the plug-ins did not both start: $(ls "$logs")"
  plugins_up=$(date +%s%N)

  sleep "$settle"
  processes > "$work/processes"
  [ "$(grep -cvE '^anchor ' "$work/processes")" = 4 ] ||
    die "not the four processes of the system: $(tr '\n' ' ' < "$work/processes")"
  while read -r name pid; do echo "$name $pid $(cpu "$pid") $(switches "$pid")"; done \
    < "$work/processes" > "$work/before"
  sleep "$window"

  while read -r name pid cpu0 sw0; do measure "$name" "$pid" "$cpu0" "$sw0"; done \
    < "$work/before" > "$work/figures"
  # The system's pages counted among its own processes only, and the
  # anchor's among its own.
  python3 "$src/bench/isolated_pss.py" measure "$root" \
    $(awk '$1 != "anchor" {print $1 "=" $2}' "$work/processes") > "$work/isolated" ||
    die "the isolated PSS could not be read"
  : > "$work/isolated.anchor"
  if [ -n "$anchor_pid" ]; then
    python3 "$src/bench/isolated_pss.py" measure "$root" "anchor=$anchor_pid" > "$work/isolated.anchor" ||
      die "the anchor's isolated PSS could not be read"
  fi
  if [ -n "${ZV_IDLE_SMAPS:-}" ]; then
    mkdir -p "$ZV_IDLE_SMAPS/$run"
    cp "$work/isolated" "$ZV_IDLE_SMAPS/$run/isolated"
    while read -r name pid; do
      cp "/proc/$pid/smaps" "$ZV_IDLE_SMAPS/$run/$name.smaps"
      for t in /proc/"$pid"/task/*; do echo "${t##*/} $(cat "$t/comm")"; done > "$ZV_IDLE_SMAPS/$run/$name.threads"
    done < "$work/processes"
  fi

  echo "run $run: the system idle and connected (the installed package, the loopback hub), ${window} s" \
       "from ${settle} s after both plug-ins run; memory in MiB at the window's end"
  awk -v startup_ms="$(( (registered - started) / 1000000 ))" \
      -v plugins_ms="$(( (plugins_up - started) / 1000000 ))" \
      'BEGIN {printf "  cold start (unit start command) to registered: %d ms; both plug-ins running: %d ms\n",
              startup_ms, plugins_ms}'
  echo "  installed package: $(mib "$installed_kb") MiB ($installed_kb KiB, dpkg's Installed-Size)"
  awk -v w="$window" '
    function m(k) { return sprintf("%.1f", k / 1024) }
    function row(name, cpu, sw, th, pss, pc, pd, own, sys, anon) {
      return sprintf("  %-15s %8.4f %9.2f %7d %6s %6s %6s | %6s %6s %6s", name, cpu / w * 100, sw,
                     th, m(pss), m(pc), m(pd), m(own), m(sys), m(anon)) }
    BEGIN { printf "  %-15s %8s %9s %7s %6s %6s %6s | %6s %6s %6s\n", "process", "CPU %",
            "wakeups/s", "threads", "PSS", "PrvCln", "PrvDty", "own", "system", "anon" }
    $1 == "anchor" { anchor = row($1, $2, $3, $4, $5, $6, $7, $8, $9, $10); apss = $5; acpu = $2; next }
    { print row($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)
      cpu += $2; sw += $3; th += $4; pss += $5; pc += $6; pd += $7; own += $8; sys += $9; anon += $10 }
    END {
      print row("system total", cpu, sw, th, pss, pc, pd, own, sys, anon)
      if (anchor != "") {
        print anchor
        printf "  system total / anchor: PSS %.2f, CPU %.2f\n", pss / apss, (acpu > 0) ? cpu / acpu : 0
      } else print "  (no anchor on this machine)"
    }' "$work/figures"
  echo "  (own: PSS of the package's programs and libraries; system: of the machine's files;" \
       "anon: heap, thread stacks and other anonymous memory)"
  echo "  isolated PSS (each page counted once among the system's processes, 1/n for the n that" \
       "map it), MiB:"
  awk '
    function m(k) { return sprintf("%.1f", k / 1024) }
    FILENAME == ARGV[1] { if ($1 == "total") anchor = $5; next }
    $1 == "process" { printf "  %-15s %6s %6s %6s %6s\n", $1, "own", "system", "anon", "total"; next }
    $1 == "file" { files = 1; printf "  by file, of the system total (0.1 MiB and more):\n"; next }
    !files { printf "  %-15s %6s %6s %6s %6s\n", ($1 == "total") ? "system total" : $1, m($2), m($3),
             m($4), m($5); next }
    $1 >= 102.4 { size = $1; sub(/^[^ ]+ /, ""); printf "    %6s  %s\n", m(size), $0 }
    END { if (anchor != "") printf "  anchor, isolated alone: %s\n", m(anchor) }
    ' "$work/isolated.anchor" "$work/isolated"

  # ---- stopped as systemd stops it
  kill -TERM "$main"
  for ((i = 0; i < 900; i++)); do [ -z "$(unit_processes)" ] && break; sleep 0.1; done
  [ -z "$(unit_processes)" ] || die "the system did not stop within 90 s"
}

runs=${ZV_IDLE_RUNS:-2}
for ((run = 1; run <= runs; run++)); do run_once "$run"; done
