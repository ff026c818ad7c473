#!/usr/bin/env bash
# Builds the agent's Debian package from the build folder and checks it as
# dpkg sees it: name, version, files with their modes and owners, units with
# the install folder filled in, the programs stripped with their debug links,
# the discovery plug-in's manifest; then unpacks it into a temporary folder
# and runs the programs from there.
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$(bash "$src/scripts/make-package.sh" "$build" "$work/out")
[ -f "$deb" ] || fail "no package file [$deb]"

version=$(sed -n 's/.*kBuildVersionText = "\([0-9,]*\)".*/\1/p' "$src/Src/core/text/version.h" | tr , .)
[ "$(dpkg-deb -f "$deb" Package)" = zviagent ] || fail "package name [$(dpkg-deb -f "$deb" Package)]"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version [$(dpkg-deb -f "$deb" Version)], expected [$version]"
case "$(dpkg-deb -f "$deb" Depends)" in
  *libssl3*) ;;
  *) fail "Depends lacks the TLS library: [$(dpkg-deb -f "$deb" Depends)]" ;;
esac

# Exactly these files, with these modes, all root's.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
expected=$(sort <<'LIST'
-rw-r--r-- root/root ./lib/systemd/system/ruzazerez.service
-rw-r--r-- root/root ./lib/systemd/system/ruzazerez.update.service
-rw-r--r-- root/root ./opt/zorvik/agent/Plugins/Discovery.Agent.plugin
-rwxr-xr-x root/root ./opt/zorvik/agent/Plugins/Discovery/Zorvik.Agent.Discovery.Plugin
-rw-r--r-- root/root ./opt/zorvik/agent/Plugins/JobEngine.Agent.plugin
-rwxr-xr-x root/root ./opt/zorvik/agent/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin
-rw-r--r-- root/root ./opt/zorvik/agent/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin.cfg
-rwxr-xr-x root/root ./opt/zorvik/agent/zviagent
-rwxr-xr-x root/root ./opt/zorvik/agent/zviagentaid.sh
LIST
)
[ "$files" = "$expected" ] || fail "file list:
$files
expected:
$expected"
if dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {found=1} END {exit !found}'; then
  fail "a folder is not 0755: $(dpkg-deb -c "$deb" | awk '$1 ~ /^d/')"
fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
if grep -n '@[A-Z_][A-Z_]*@' "$root"/lib/systemd/system/*.service "$root/opt/zorvik/agent/zviagentaid.sh"; then
  fail "a placeholder is left"
fi
grep -qx 'ExecStart=/opt/zorvik/agent/zviagent -daemon pidfile=/var/run/ruzazerez.pid' \
  "$root/lib/systemd/system/ruzazerez.service" || fail "agent unit ExecStart"
grep -qx 'PIDFile=/var/run/ruzazerez.pid' "$root/lib/systemd/system/ruzazerez.service" ||
  fail "agent unit PIDFile"
grep -qx 'PIDFile=/var/run/ruzazerez.update.pid' "$root/lib/systemd/system/ruzazerez.update.service" ||
  fail "update unit PIDFile"

# Each program stripped, pointing at its symbols beside the package.
for program in "$root/opt/zorvik/agent/zviagent" \
               "$root/opt/zorvik/agent/Plugins/Discovery/Zorvik.Agent.Discovery.Plugin" \
               "$root/opt/zorvik/agent/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin"; do
  name=$(basename "$program")
  if readelf -S "$program" | grep -q '\.debug_info'; then fail "$name keeps its debug information"; fi
  link=$(readelf --string-dump=.gnu_debuglink "$program" | sed -n "s/.*\] *\($name\.debug\)\$/\1/p")
  [ "$link" = "$name.debug" ] || fail "no debug link to $name.debug"
  [ -s "$work/out/$name.debug" ] || fail "no debug symbols of $name beside the package"
done

# The manifest the agent reads the discovery plug-in from.
manifest=$(cat "$root/opt/zorvik/agent/Plugins/Discovery.Agent.plugin")
expected_manifest='{"id":"Discovery","name":"Discovery","version":"'$version'","processType":"exe","preload":"true","path":"Discovery","fileName":"Zorvik.Agent.Discovery.Plugin","commandLineArguments":"logfile=true","idleShutdownTimeout":"none"}'
[ "$manifest" = "$expected_manifest" ] || fail "manifest [$manifest], expected [$expected_manifest]"
# The job engine's: preloaded, so that the agent starts it and starts it
# again after it ends; never shut down for being idle, since it runs the
# schedule. Its configuration file leaves FIPS to the agent's arguments.
manifest=$(cat "$root/opt/zorvik/agent/Plugins/JobEngine.Agent.plugin")
expected_manifest='{"id":"JobEngine","name":"JobEngine","version":"'$version'","processType":"exe","preload":"1","path":"JobEngine","fileName":"Zorvik.Agent.JobEngine.Plugin","commandLineArguments":"logfile=true","idleShutdownTimeout":"none"}'
[ "$manifest" = "$expected_manifest" ] || fail "engine manifest [$manifest], expected [$expected_manifest]"
cmp -s "$src/packaging/Zorvik.Agent.JobEngine.Plugin.cfg" \
  "$root/opt/zorvik/agent/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin.cfg" ||
  fail "the job engine's configuration file differs from packaging/"

# The unpacked program runs from its own folder.
out=$(cd "$root/opt/zorvik/agent" && timeout 30 ./zviagent -version)
case "$out" in
  *"Zorvik Agent $version "*) ;;
  *) fail "-version printed [$out]" ;;
esac
out=$(cd "$root/opt/zorvik/agent/Plugins/Discovery" && timeout 30 ./Zorvik.Agent.Discovery.Plugin -version)
case "$out" in
  *"Zorvik.Agent.Discovery.Plugin $version "*) ;;
  *) fail "the discovery plug-in's -version printed [$out]" ;;
esac
out=$(cd "$root/opt/zorvik/agent/Plugins/JobEngine" && timeout 30 ./Zorvik.Agent.JobEngine.Plugin -version)
case "$out" in
  *"Zorvik.Agent.JobEngine.Plugin $version "*) ;;
  *) fail "the job-engine plug-in's -version printed [$out]" ;;
esac
echo "package [$(basename "$deb")], installed size [$(dpkg-deb -f "$deb" Installed-Size)] KiB"
