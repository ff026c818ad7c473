#!/usr/bin/env bash
# The discovery plug-in idle under the agent, beside the plug-in API's test
# plug-in in the same run: the agent program (agent mode, -debug, no server
# target) in a folder of its own with both installed as trusted plug-ins
# that are started with it and never idle out; once both have registered,
# each plug-in process is measured from /proc over a window (60 s unless
# given): CPU seconds, CPU seconds per minute, resident memory, threads and
# wake-ups per second (context switches of all its threads). Figures only,
# nothing is asserted. Counters are off, so the run leaves no shared memory.
#   bench/idle_discovery.sh [build folder] [seconds]
set -euo pipefail
build=${1:-build}
window=${2:-60}
agent="$build/Src/Agent.Service/zviagent"
discovery="$build/Src/Agent.Discovery.Plugin/Zorvik.Agent.Discovery.Plugin"
baseline="$build/tests/program/api_test_plugin"
[ -x "$baseline" ] || baseline="$build/bench/api_test_plugin"
for program in "$agent" "$discovery" "$baseline"; do
    [ -x "$program" ] || { echo "no program at [$program]" >&2; exit 2; }
done

folder=$(mktemp -d /tmp/zv-idle-disc-XXXXXX)
chmod 0755 "$folder"
fifo="$folder/stdin"
pid=""
cleanup() {
    [ -n "$pid" ] && kill -KILL -- "-$pid" 2>/dev/null || true
    exec 3>&- 2>/dev/null || true
    rm -rf "$folder"
}
trap cleanup EXIT

cp "$agent" "$folder/zviagent"
# The agent's certificate (and a CA's), made for this run.
mkdir -p "$folder/cert"
for name in agent ca; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
        -subj "/CN=$name" -keyout "$folder/cert/$name.key" -out "$folder/cert/$name.crt" 2>/dev/null
    cat "$folder/cert/$name.crt" "$folder/cert/$name.key" >"$folder/cert/$name.pem"
    chmod 0600 "$folder/cert/$name.pem"
done
cat >"$folder/zviagent.cfg" <<'CFG'
<?xml version="1.0"?>
<configuration><version>2.0</version><executer><FipsMode>false</FipsMode><ExecutionMode>agent</ExecutionMode><deviceID>idle-bench</deviceID></executer><certificate><CertStore>cert</CertStore><CertSubject>agent</CertSubject><CACertSubject>ca</CACertSubject></certificate></configuration>
CFG
# A plug-in as the agent trusts it: folders 0755, manifest 0644, program
# 0755.
install_plugin() { # id program file arguments
    mkdir -p "$folder/Plugins/$1"
    chmod 0755 "$folder/Plugins" "$folder/Plugins/$1"
    cp "$2" "$folder/Plugins/$1/$3"
    chmod 0755 "$folder/Plugins/$1/$3"
    printf '{"id":"%s","processType":"exe","preload":"1","path":"%s","fileName":"%s","fipsPaths":"false","idleShutdownTimeout":"none","commandLineArguments":"%s"}' \
        "$1" "$1" "$3" "$4" >"$folder/Plugins/$1.Agent.plugin"
    chmod 0644 "$folder/Plugins/$1.Agent.plugin"
}
mkdir -p "$folder/records"
install_plugin Discovery "$discovery" Zorvik.Agent.Discovery.Plugin ""
install_plugin ApiTest "$baseline" apitest "probe_dir=$folder/records"

mkfifo "$fifo"
setsid "$folder/zviagent" -debug enable_performance_counters=false <"$fifo" >"$folder/stdout" 2>&1 &
pid=$!
exec 3>"$fifo"

# The pid of the agent's child running the program file.
child() {
    for stat in /proc/[0-9]*/stat; do
        local p=${stat#/proc/}
        p=${p%/stat}
        [ "$(awk '{sub(/.*\) /, ""); print $2}' "$stat" 2>/dev/null)" = "$pid" ] || continue
        [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$1" ] && { echo "$p"; return; }
    done
}
logs="$folder/appdata/Logs"
registered() { grep -qs "$1" "$logs"/"$2"* 2>/dev/null; }
for _ in $(seq 1 300); do
    registered "directories: plugins \[" Zorvik.Agent.Discovery.Plugin &&
        grep -qs "infraRegisterPlugin" "$folder/records/messages" && break
    sleep 0.1
done
d=$(child "$folder/Plugins/Discovery/Zorvik.Agent.Discovery.Plugin")
b=$(child "$folder/Plugins/ApiTest/apitest")
[ -n "$d" ] && [ -n "$b" ] || { echo "the plug-ins did not start" >&2; cat "$folder/stdout" >&2; exit 1; }
sleep 2 # past the start-up work of both

ticks=$(getconf CLK_TCK)
cpu() { awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$1/stat"; }
switches() {
    cat /proc/"$1"/task/*/status 2>/dev/null |
        awk '/^voluntary_ctxt_switches|^nonvoluntary_ctxt_switches/ {s += $2} END {print s + 0}'
}
dc0=$(cpu "$d"); bc0=$(cpu "$b"); ds0=$(switches "$d"); bs0=$(switches "$b")
sleep "$window"
dc1=$(cpu "$d"); bc1=$(cpu "$b"); ds1=$(switches "$d"); bs1=$(switches "$b")

report() { # name pid cpu0 cpu1 switches0 switches1
    awk -v n="$1" -v a="$3" -v b="$4" -v t="$ticks" -v w="$window" -v s0="$5" -v s1="$6" \
        -v rss="$(awk '/^VmRSS/ {print $2, $3}' "/proc/$2/status")" \
        -v th="$(awk '/^Threads/ {print $2}' "/proc/$2/status")" \
        'BEGIN {printf "  %-18s CPU %.2f s (%.4f s/min), RSS %s, threads %s, wake-ups %.2f/s\n",
                n, (b - a) / t, (b - a) / t * 60 / w, rss, th, (s1 - s0) / w}'
}
echo "idle plug-ins under the agent (agent mode, -debug, no server) over ${window} s"
report "discovery plug-in" "$d" "$dc0" "$dc1" "$ds0" "$ds1"
report "test plug-in" "$b" "$bc0" "$bc1" "$bs0" "$bs1"

echo >&3
for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
wait "$pid" 2>/dev/null && pid=""
