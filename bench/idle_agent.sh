#!/usr/bin/env bash
# An idle agent (provisioning mode unless "agent" is given), started with
# -debug in a folder of its own, measured from /proc over a window (60 s unless given): CPU seconds,
# resident memory, threads, and wake-ups per second (voluntary and
# involuntary context switches of all its threads), with the threads that
# woke most. Counters are left off so that the run leaves no shared memory.
# The provisioning executer's threads ("ProvTE", "ProvQP") are summed apart.
#   bench/idle_agent.sh [path/to/zviagent] [seconds] [provision|agent]
set -euo pipefail
program=${1:-build-bench/Src/Agent.Service/zviagent}
window=${2:-60}
mode=${3:-provision}
case "$mode" in provision | agent) ;; *) echo "mode is provision or agent" >&2; exit 2 ;; esac
[ -x "$program" ] || { echo "no agent program at [$program]" >&2; exit 2; }

folder=$(mktemp -d /tmp/zv-idle-XXXXXX)
fifo="$folder/stdin"
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    exec 3>&- 2>/dev/null || true
    rm -rf "$folder"
}
trap cleanup EXIT

ln "$program" "$folder/zviagent" 2>/dev/null || cp "$program" "$folder/zviagent"
cat >"$folder/zviagent.cfg" <<'CFG'
<?xml version="1.0"?>
<configuration><version>2.0</version><executer><FipsMode>false</FipsMode><ExecutionMode>MODE</ExecutionMode></executer></configuration>
CFG
sed -i "s/MODE/$mode/" "$folder/zviagent.cfg"
mkfifo "$fifo"
"$folder/zviagent" -debug enable_performance_counters=false <"$fifo" >"$folder/stdout" 2>&1 &
pid=$!
exec 3>"$fifo"

for _ in $(seq 1 300); do
    grep -q "Agent has started" "$folder/stdout" 2>/dev/null && break
    sleep 0.1
done
grep -q "Agent has started" "$folder/stdout" || { echo "the agent did not start" >&2; cat "$folder/stdout" >&2; exit 1; }
sleep 2  # let the start-up works finish

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
# "tid name switches" for every thread.
switches() {
    for t in /proc/"$pid"/task/*; do
        awk -v tid="${t##*/}" -v name="$(cat "$t/comm")" \
            '/^voluntary_ctxt_switches|^nonvoluntary_ctxt_switches/ {s += $2}
             END {printf "%s %s %d\n", tid, name, s}' "$t/status"
    done
}

cpu0=$(cpu)
switches | sort >"$folder/before"
sleep "$window"
cpu1=$(cpu)
switches | sort >"$folder/after"
rss=$(awk '/^VmRSS/ {print $2, $3}' "/proc/$pid/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")

join "$folder/before" "$folder/after" | awk '{print $1, $2, $5 - $3}' >"$folder/diff"
total=$(awk '{s += $3} END {print s + 0}' "$folder/diff")

echo "idle agent ($mode mode, -debug) over ${window} s"
awk -v a="$cpu0" -v b="$cpu1" -v t="$ticks" 'BEGIN {printf "  CPU seconds:        %.2f\n", (b - a) / t}'
echo "  resident memory:    $rss"
echo "  threads:            $threads"
awk -v s="$total" -v w="$window" 'BEGIN {printf "  wake-ups per second: %.2f\n", s / w}'
for pool in ProvTE ProvQP; do
    awk -v p="$pool" -v w="$window" '$2 == p || index($2, p "|") == 1 {n++; s += $3}
        END {if (n) printf "  %s threads:      %d, wake-ups per second %.2f\n", p, n, s / w;
             else printf "  %s threads:      none\n", p}' "$folder/diff"
done
echo "  wake-ups by thread (tid name count, where it waits), most first:"
sort -k3,3nr "$folder/diff" | head -8 | while read -r tid name count; do
    echo "    $tid $name $count $(cat "/proc/$pid/task/$tid/wchan" 2>/dev/null)"
done

echo >&3
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
wait "$pid" 2>/dev/null && pid=""
