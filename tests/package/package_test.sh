#!/usr/bin/env bash
# Checks the agent's Debian package as dpkg sees it: name, version, files
# with their modes and owners, the maintainer scripts and configuration
# files, units with the install folder filled in that systemd-analyze
# verifies, the programs stripped with their debug links, the plug-ins'
# manifests, the manual page, copyright and changelog; then unpacks it into
# a temporary folder and runs the programs from there.
#   package_test.sh SOURCE_DIR PACKAGE_DIR (where make-package.sh put it)
#                   [ON|OFF: whether the build made its libraries shared]
set -euo pipefail
src=$1
pkgdir=$2
shared=${3:-ON}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$(echo "$pkgdir"/zviagent_*.deb)
[ -f "$deb" ] || fail "not one package file in [$pkgdir]: $deb"

version=$(sed -n 's/.*kBuildVersionText = "\([0-9,]*\)".*/\1/p' "$src/Src/core/text/version.h" | tr , .)
[ "$(dpkg-deb -f "$deb" Package)" = zviagent ] || fail "package name [$(dpkg-deb -f "$deb" Package)]"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version [$(dpkg-deb -f "$deb" Version)], expected [$version]"
depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in
  *"libssl3 (>= "*) ;;
  *) fail "Depends lacks the TLS library with its version: [$depends]" ;;
esac
# Each dependency with the minimum version the programs need, as
# dpkg-shlibdeps gives it. The sanitizer runtimes, which only the programs
# of a sanitizer tree load, are the exception: Debian's shlibs files for
# them ("libtsan 2 libtsan2") give no version to depend on.
unversioned=$(tr ',' '\n' <<< "$depends" | grep -v '^ *[a-z0-9.+-]* (>= [^)]*)$' |
  grep -v -E '^ *lib(tsan|asan|ubsan|lsan)[0-9]+$' || true)
[ -z "$unversioned" ] || fail "Depends names packages without a version: [$unversioned] in [$depends]"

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
-rw-r--r-- root/root ./usr/share/doc/zviagent/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/zviagent/copyright
-rw-r--r-- root/root ./usr/share/man/man8/zviagent.8.gz
LIST
)
# The libraries the three programs share, when the build made them shared.
if [ "$shared" = ON ]; then
  expected=$(sort <<LIST
$expected
-rw-r--r-- root/root ./opt/zorvik/agent/lib/libAgentInterprocessComm.so
-rw-r--r-- root/root ./opt/zorvik/agent/lib/libAgentPluginClient.so
-rw-r--r-- root/root ./opt/zorvik/agent/lib/libAgentWebSocketMessagesProto.so
-rw-r--r-- root/root ./opt/zorvik/agent/lib/libAsyncRpcCommon.so
-rw-r--r-- root/root ./opt/zorvik/agent/lib/libCertMgtX509.so
-rw-r--r-- root/root ./opt/zorvik/agent/lib/libPluginApi.so
-rw-r--r-- root/root ./opt/zorvik/agent/lib/libProvisionClientCommon.so
-rw-r--r-- root/root ./opt/zorvik/agent/lib/libProvisionClientLib.so
-rw-r--r-- root/root ./opt/zorvik/agent/lib/libcertmgmt.so
-rw-r--r-- root/root ./opt/zorvik/agent/lib/libcore.so
-rw-r--r-- root/root ./opt/zorvik/agent/lib/libnetsys.so
-rw-r--r-- root/root ./opt/zorvik/agent/lib/libzip.so
LIST
)
fi
[ "$files" = "$expected" ] || fail "file list:
$files
expected:
$expected"
if dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {found=1} END {exit !found}'; then
  fail "a folder is not 0755: $(dpkg-deb -c "$deb" | awk '$1 ~ /^d/')"
fi

# The maintainer scripts, and the files an operator may edit as conffiles.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
[ "$control" = "$(sort <<'LIST'
-rw-r--r-- root/root ./conffiles
-rw-r--r-- root/root ./control
-rwxr-xr-x root/root ./postinst
-rwxr-xr-x root/root ./postrm
-rwxr-xr-x root/root ./preinst
-rwxr-xr-x root/root ./prerm
LIST
)" ] || fail "control files:
$control"
[ "$(dpkg-deb -I "$deb" conffiles)" = "/opt/zorvik/agent/Plugins/Discovery.Agent.plugin
/opt/zorvik/agent/Plugins/JobEngine.Agent.plugin
/opt/zorvik/agent/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin.cfg" ] ||
  fail "conffiles: [$(dpkg-deb -I "$deb" conffiles)]"
dpkg-deb -e "$deb" "$work/control"

root="$work/root"
dpkg-deb -x "$deb" "$root"
gunzip -c "$root/usr/share/man/man8/zviagent.8.gz" > "$work/zviagent.8"
scripts=("$root/opt/zorvik/agent/zviagentaid.sh" "$work/control/preinst" "$work/control/postinst"
         "$work/control/prerm" "$work/control/postrm")
if grep -n '@[A-Z_][A-Z_]*@' "$root"/lib/systemd/system/*.service "${scripts[@]}" "$work/zviagent.8"; then
  fail "a placeholder is left"
fi
for script in "${scripts[@]}"; do
  head -n1 "$script" | grep -qx '#!/bin/sh' || fail "$(basename "$script") is not a /bin/sh script"
  sh -n "$script" || fail "$(basename "$script") does not parse"
done
grep -qx 'ExecStart=/opt/zorvik/agent/zviagent -daemon pidfile=/var/run/ruzazerez.pid' \
  "$root/lib/systemd/system/ruzazerez.service" || fail "agent unit ExecStart"
grep -qx 'PIDFile=/var/run/ruzazerez.pid' "$root/lib/systemd/system/ruzazerez.service" ||
  fail "agent unit PIDFile"
# systemd waits for the start command longer than the command waits for the
# service to report its start (its wait begins after the program has
# loaded and checked its arguments), so the command can say why a slow
# start failed before systemd kills it.
starter_ms=$(sed -n 's/.*kDaemonReadyWaitMs = \([0-9]*\);.*/\1/p' "$src/Src/Agent.Service/main.cpp")
start_timeout=$(sed -n 's/^TimeoutStartSec=\([0-9]*\)$/\1/p' "$root/lib/systemd/system/ruzazerez.service")
[ -n "$starter_ms" ] && [ -n "$start_timeout" ] && [ $((start_timeout * 1000)) -ge $((starter_ms + 20000)) ] ||
  fail "agent unit TimeoutStartSec [$start_timeout] s is not 20 s longer than the start command's wait [$starter_ms] ms"
grep -qx 'PIDFile=/var/run/ruzazerez.update.pid' "$root/lib/systemd/system/ruzazerez.update.service" ||
  fail "update unit PIDFile"
grep -qx 'ExecStart=/usr/bin/env /opt/zorvik/agent/.update.service/zviagent -daemon pidfile=/var/run/ruzazerez.update.pid' \
  "$root/lib/systemd/system/ruzazerez.update.service" || fail "update unit ExecStart"
grep -qx 'Environment=DPKG_FORCE=security-mac,downgrade,confdef,confold' \
  "$root/lib/systemd/system/ruzazerez.update.service" || fail "update unit's dpkg force options"
# systemd takes both units as they are, the update unit also while its
# program (which exists only during an update) is absent: verified with the
# unpacked folder in the install folder's place.
if command -v systemd-analyze >/dev/null 2>&1; then
  mkdir "$work/units"
  for unit in "$root"/lib/systemd/system/*.service; do
    sed "s|/opt/zorvik/agent|$root/opt/zorvik/agent|g" "$unit" > "$work/units/$(basename "$unit")"
  done
  verify=$(systemd-analyze verify --man=no "$work"/units/*.service 2>&1) ||
    fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify says: $verify"
fi

# The manual page renders without a warning; copyright and changelog.
if command -v man >/dev/null 2>&1; then
  warnings=$(MANWIDTH=80 man --warnings -l "$work/zviagent.8" 2>&1 >/dev/null) ||
    fail "man cannot render zviagent.8: $warnings"
  [ -z "$warnings" ] || fail "zviagent.8: $warnings"
fi
grep -q "^/opt/zorvik/agent/zviagentaid.sh$\|B /opt/zorvik/agent/zviagent.cfg" "$work/zviagent.8" ||
  fail "the manual page does not name the install folder"
# The manual page and the README list every argument the program knows (its
# usage text names the common ones only).
names=$(awk '/names = \{/ {on = 1} on {print} on && /\};/ {exit}' \
          "$src/Src/Agent.Service.Lib/service/AgentArguments.cpp" | grep -o '"[^"]*"' | tr -d '"')
[ "$(wc -l <<< "$names")" -gt 90 ] || fail "cannot read the program's argument names: [$names]"
man_text=$(sed 's/\\-/-/g; s/\\f[BIRP]//g' "$work/zviagent.8")
unlisted=()
while read -r name; do
  [ "$name" = "?" ] && { grep -qF -- '-?' <<< "$man_text" || unlisted+=("man: ?"); continue; }
  grep -qiw -- "$name" <<< "$man_text" || unlisted+=("man: $name")
  grep -qiw -- "$name" "$src/README.md" || unlisted+=("README: $name")
done <<< "$names"
[ ${#unlisted[@]} = 0 ] || fail "arguments not listed: ${unlisted[*]}"
head -n1 "$root/usr/share/doc/zviagent/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
[ "$(gunzip -c "$root/usr/share/doc/zviagent/changelog.gz" | head -n1)" = \
  "zviagent ($version) stable; urgency=medium" ] || fail "changelog does not begin with this version"

# Each program and library stripped, pointing at its symbols beside the
# package.
for program in "$root/opt/zorvik/agent/zviagent" \
               "$root/opt/zorvik/agent/Plugins/Discovery/Zorvik.Agent.Discovery.Plugin" \
               "$root/opt/zorvik/agent/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin" \
               $(find "$root/opt/zorvik/agent/lib" -name '*.so' 2>/dev/null | sort); do
  name=$(basename "$program")
  if readelf -S "$program" | grep -q '\.debug_info'; then fail "$name keeps its debug information"; fi
  link=$(readelf --string-dump=.gnu_debuglink "$program" | sed -n "s/.*\] *\($name\.debug\)\$/\1/p")
  [ "$link" = "$name.debug" ] || fail "no debug link to $name.debug"
  [ -s "$pkgdir/$name.debug" ] || fail "no debug symbols of $name beside the package"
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

# The unpacked program runs from its own folder, and names the
# distribution it was built for: the build machine's os-release ID.
distro=centos
for release in /etc/os-release /usr/lib/os-release; do
  if [ -f "$release" ]; then
    # shellcheck source=/dev/null
    distro=$(. "$release" && echo "${ID:-linux}")
    break
  fi
done
out=$(cd "$root/opt/zorvik/agent" && timeout 30 ./zviagent -version)
case "$out" in
  *"Zorvik Agent $version [$distro "*) ;;
  *) fail "-version printed [$out], expected [Zorvik Agent $version [$distro ...]" ;;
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
# A build with static libraries: the package has no lib folder, and each
# program needs only the machine's libraries.
if [ "$shared" != ON ]; then
  [ ! -e "$root/opt/zorvik/agent/lib" ] || fail "a lib folder in a package of a static build"
  for program in "$root/opt/zorvik/agent/zviagent" \
                 "$root/opt/zorvik/agent/Plugins/Discovery/Zorvik.Agent.Discovery.Plugin" \
                 "$root/opt/zorvik/agent/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin"; do
    loaded=$(ldd "$program")
    ! grep -q "not found" <<< "$loaded" || fail "$(basename "$program") lacks a library: $loaded"
  done
  echo "package [$(basename "$deb")], installed size [$(dpkg-deb -f "$deb" Installed-Size)] KiB"
  exit 0
fi
# The libraries the three programs share are the package's own, found from
# wherever the folder is: run paths relative to each file's folder, none
# naming the build's folders, and each program resolves every library it
# needs, the package's from its lib folder.
runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p'; }
[ "$(runpath "$root/opt/zorvik/agent/zviagent")" = '$ORIGIN/lib' ] ||
  fail "zviagent's run path [$(runpath "$root/opt/zorvik/agent/zviagent")]"
plugin=Discovery/Zorvik.Agent.Discovery.Plugin
[ "$(runpath "$root/opt/zorvik/agent/Plugins/$plugin")" = '$ORIGIN/../../lib' ] ||
  fail "$plugin's run path [$(runpath "$root/opt/zorvik/agent/Plugins/$plugin")]"
# The job engine, which may be set-user-ID, names the installed folder too
# (setuid_engine_test.sh).
plugin=JobEngine/Zorvik.Agent.JobEngine.Plugin
[ "$(runpath "$root/opt/zorvik/agent/Plugins/$plugin")" = '$ORIGIN/../../lib:/opt/zorvik/agent/lib' ] ||
  fail "$plugin's run path [$(runpath "$root/opt/zorvik/agent/Plugins/$plugin")]"
for library in "$root"/opt/zorvik/agent/lib/*.so; do
  case "$(runpath "$library")" in
    '' | '$ORIGIN') ;;
    *) fail "$(basename "$library")'s run path [$(runpath "$library")]" ;;
  esac
done
for program in "$root/opt/zorvik/agent/zviagent" \
               "$root/opt/zorvik/agent/Plugins/Discovery/Zorvik.Agent.Discovery.Plugin" \
               "$root/opt/zorvik/agent/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin"; do
  loaded=$(ldd "$program")
  ! grep -q "not found" <<< "$loaded" || fail "$(basename "$program") lacks a library: $loaded"
  paths=$(awk '$3 ~ /^\// {print $3}' <<< "$loaded" | xargs -r readlink -f)
  grep -q "^$root/opt/zorvik/agent/lib/" <<< "$paths" ||
    fail "$(basename "$program") loads none of the package's libraries: $loaded"
  stray=$(grep -v -e "^$root/opt/zorvik/agent/lib/" -e '^/lib/' -e '^/usr/lib/' <<< "$paths" || true)
  [ -z "$stray" ] || fail "$(basename "$program") loads libraries from elsewhere: $stray"
done
# The updater runs a copy of the agent program in .update.service with
# copies of the libraries beside it, while the update replaces the
# package's own.
mkdir -p "$root/opt/zorvik/agent/.update.service"
cp "$root/opt/zorvik/agent/zviagent" "$root/opt/zorvik/agent/.update.service/"
cp -r "$root/opt/zorvik/agent/lib" "$root/opt/zorvik/agent/.update.service/"
mv "$root/opt/zorvik/agent/lib" "$root/opt/zorvik/agent/lib.replaced"
out=$(cd "$root/opt/zorvik/agent/.update.service" && timeout 30 ./zviagent -version) ||
  fail "the updater's copy of the agent does not run: [$out]"
case "$out" in
  *"Zorvik Agent $version "*) ;;
  *) fail "the updater's copy printed [$out]" ;;
esac
mv "$root/opt/zorvik/agent/lib.replaced" "$root/opt/zorvik/agent/lib"
echo "package [$(basename "$deb")], installed size [$(dpkg-deb -f "$deb" Installed-Size)] KiB"
