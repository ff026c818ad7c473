#!/usr/bin/env bash
# The agent's Debian package as the real dpkg installs, upgrades, removes
# and purges it in scratch roots (see scratch_root.sh): the first
# configuration and FIPS mode off where no FIPS provider is installed (an
# operator's value kept, a provider followed), systemd told of the units
# and a running agent restarted on an upgrade and stopped on a removal
# (also when the removal runs inside the agent's own service), the
# configuration files an operator may edit kept, the agent's own upgrade
# keeping them without a question, what the agent made removed on a purge.
#   dpkg_test.sh SOURCE_DIR PACKAGE_DIR (where make-package.sh put it)
set -euo pipefail
src=$1
deb=$(echo "$2"/zviagent_*.deb)
# shellcheck source=scratch_root.sh
. "$src/tests/package/scratch_root.sh"
zv_need_root
work=$(mktemp -d)
sleeper=
mounted=()
cleanup() {
  local m
  [ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null
  for m in ${mounted[@]+"${mounted[@]}"}; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

[ -f "$deb" ] || fail "not one package in [$2]: $deb"
agent=/opt/zorvik/agent
engine_cfg=$agent/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin.cfg
shipped_engine_cfg="$src/packaging/Zorvik.Agent.JobEngine.Plugin.cfg"

# A scratch root where systemd runs ($2 = yes) or not.
new_root() {
  local root=$1
  zv_make_root "$root"
  zv_fake_systemd "$root"
  [ "$2" = yes ] && mkdir -p "$root/run/systemd/system"
  return 0
}
calls() { cat "$1/calls.log" 2>/dev/null || true; }
has_line() { grep -qxF -- "$2" <<< "$1"; }

first_config='<?xml version="1.0" encoding="utf-8"?>
<configuration>
	<version>2.0</version>
	<executer>
		<FipsMode>false</FipsMode>
		<ExecutionMode>provision</ExecutionMode>
	</executer>
</configuration>'
engine_fips_off=$(sed 's|^\(\s*\)<executer>$|&\n\1\t<FipsMode>false</FipsMode>|' "$shipped_engine_cfg")

# ---- a new machine with systemd and no FIPS provider
r=$work/new
new_root "$r" yes
out=$(zv_dpkg "$r" -i "$deb" 2>&1) || fail "install: $out"
[ "$(cat "$r$agent/zviagent.cfg")" = "$first_config" ] ||
  fail "first configuration: [$(cat "$r$agent/zviagent.cfg")]"
[ "$(stat -c %a "$r$agent/zviagent.cfg")" = 600 ] || fail "first configuration's mode"
[ "$(cat "$r$engine_cfg")" = "$engine_fips_off" ] || fail "engine configuration: [$(cat "$r$engine_cfg")]"
[ "$(stat -c %a "$r$engine_cfg")" = 644 ] || fail "engine configuration's mode"
for line in "zviagent: no FIPS provider is installed ($agent/fips.so): FipsMode set to false in [$agent/zviagent.cfg]" \
            "zviagent: no FIPS provider is installed ($agent/fips.so): FipsMode set to false in [$engine_cfg]" \
            "zviagent: the agent is not provisioned yet; provision it against your server, then start it:" \
            "    cd $agent && ./zviagent -provision -s target=<host> port=<port> provisionCaThumbprint=<CA thumbprint>" \
            "    systemctl enable --now ruzazerez"; do
  has_line "$out" "$line" || fail "install output lacks [$line]: $out"
done
# Told of the units; nothing enabled or started before provisioning.
[ "$(calls "$r")" = "systemctl daemon-reload" ] || fail "systemd calls of the install: [$(calls "$r")]"
[ ! -e "$r/etc/systemd/system" ] || fail "something was enabled: $(find "$r/etc/systemd/system")"
conffiles=$(dpkg-query --admindir="$r/var/lib/dpkg" -W -f='${Conffiles}\n' zviagent | awk 'NF {print $1}')
[ "$conffiles" = "$agent/Plugins/Discovery.Agent.plugin
$agent/Plugins/JobEngine.Agent.plugin
$engine_cfg" ] || fail "conffiles: [$conffiles]"

# ---- an upgrade over itself while the provisioned agent runs
# The operator chose FIPS mode in both configurations (any case of the
# element) and changed another engine setting; the agent is provisioned.
sed -i 's|<FipsMode>false</FipsMode>|<FipsMode>true</FipsMode>|
        s|</ExecutionMode>|&\n\t\t<deviceID>7bb6226a-0000-4000-8000-000000000001</deviceID>|;
        s|>provision<|>agent<|' "$r$agent/zviagent.cfg"
sed -i 's|<FipsMode>false</FipsMode>|<fipsmode>TRUE</fipsmode>|
        s|<result_mgr_interval_secs>30<|<result_mgr_interval_secs>45<|' "$r$engine_cfg"
agent_before=$(cat "$r$agent/zviagent.cfg")
engine_before=$(cat "$r$engine_cfg")
echo 4242 > "$r/fake-units/ruzazerez.service"
rm -f "$r/calls.log"
out=$(zv_dpkg "$r" -i "$deb" 2>&1) || fail "upgrade: $out"
[ "$(cat "$r$agent/zviagent.cfg")" = "$agent_before" ] || fail "upgrade changed zviagent.cfg"
[ "$(cat "$r$engine_cfg")" = "$engine_before" ] || fail "upgrade changed the engine's configuration"
has_line "$out" "zviagent: restarting the running agent" || fail "no restart line: $out"
if grep -q "not provisioned" <<< "$out"; then fail "a provisioned agent was called unprovisioned"; fi
if grep -q "FipsMode set" <<< "$out"; then fail "FipsMode was set over the operator's value: $out"; fi
# The agent keeps running while its files are replaced; then it restarts.
upgrade_calls=$(calls "$r")
if grep -q "systemctl stop" <<< "$upgrade_calls"; then fail "stopped for an upgrade: $upgrade_calls"; fi
[ "$(grep -n . <<< "$upgrade_calls" | grep -E 'daemon-reload|restart' | cut -d: -f2-)" = \
  "systemctl daemon-reload
systemctl restart ruzazerez.service" ] || fail "upgrade's systemd calls: [$upgrade_calls]"

# ---- the agent's own upgrade to a version whose engine configuration
# changed: the updater runs dpkg with the force options its unit sets and
# with no one to answer; the operator's version is kept.
force=$(sed -n 's/^Environment=DPKG_FORCE=//p' "$r/lib/systemd/system/ruzazerez.update.service")
[ -n "$force" ] || fail "the update unit sets no DPKG_FORCE"
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $version.1/" "$work/next/DEBIAN/control"
sed -i 's|<jobresult_max_burst>20<|<jobresult_max_burst>25<|' "$work/next$engine_cfg"
dpkg-deb --root-owner-group -b "$work/next" "$work/next.deb" >/dev/null
out=$(DPKG_FORCE=$force zv_dpkg "$r" -i "$work/next.deb" 2>&1 < /dev/null) ||
  fail "the updater's upgrade asked or failed: $out"
[ "$(dpkg-query --admindir="$r/var/lib/dpkg" -W -f='${Version}' zviagent)" = "$version.1" ] ||
  fail "the newer version is not installed"
[ "$(cat "$r$engine_cfg")" = "$engine_before" ] || fail "the updater's upgrade replaced the engine's configuration"
grep -q '<jobresult_max_burst>25<' "$r$engine_cfg.dpkg-dist" || fail "the new configuration is not beside it"

# ---- a newer version whose engine configuration changed, installed with
# no one to answer (stdin not a terminal, no force options) over an engine
# configuration that only the configure step changed (FIPS mode off): dpkg
# takes the new version without a question, FIPS mode goes off again
f=$work/fresh
new_root "$f" yes
zv_dpkg "$f" -i "$deb" >/dev/null 2>&1 || fail "install for the upgrade without a terminal"
out=$(zv_dpkg "$f" -i "$work/next.deb" 2>&1 < /dev/null) || fail "upgrade without a terminal: $out"
[ "$(dpkg-query --admindir="$f/var/lib/dpkg" -W -f='${Status} ${Version}' zviagent)" = \
  "install ok installed $version.1" ] || fail "the newer version is not configured: $out"
[ "$(cat "$f$engine_cfg")" = "$(sed 's|<jobresult_max_burst>20<|<jobresult_max_burst>25<|' <<< "$engine_fips_off")" ] ||
  fail "engine configuration after the upgrade: [$(cat "$f$engine_cfg")]"
[ -z "$(find "$f$agent" -name '*.dpkg-*')" ] || fail "dpkg kept copies: $(find "$f$agent" -name '*.dpkg-*')"
# Removed, its configuration files kept, then the other version installed.
zv_dpkg "$f" -r zviagent >/dev/null 2>&1 || fail "remove before the reinstall"
out=$(zv_dpkg "$f" -i "$deb" 2>&1 < /dev/null) || fail "install after a removal without a terminal: $out"
[ "$(cat "$f$engine_cfg")" = "$engine_fips_off" ] ||
  fail "engine configuration after a removal and an install: [$(cat "$f$engine_cfg")]"

# ---- removal stops the running agent and keeps the configuration
echo 4242 > "$r/fake-units/ruzazerez.service"
rm -f "$r/calls.log"
# The counters the agent and its plug-ins share in memory go with it; other
# programs' objects stay.
mkdir -p "$r/dev/shm"
for name in "Zorvik.PerfMon.v1.x64.Zorvik: Plugin Message Counters (Discovery)" \
            Zorvik.PerfMonCatalog.v1.Mutex.x64 other.object; do
  : > "$r/dev/shm/$name"
done
out=$(zv_dpkg "$r" -r zviagent 2>&1) || fail "remove: $out"
[ "$(ls "$r/dev/shm")" = other.object ] || fail "shared memory after the removal: $(ls "$r/dev/shm")"
has_line "$out" "zviagent: stopping the agent" || fail "no stop line: $out"
remove_calls=$(calls "$r")
has_line "$remove_calls" "systemctl stop ruzazerez.service" || fail "not stopped: [$remove_calls]"
[ "$(tail -n1 <<< "$remove_calls")" = "systemctl daemon-reload" ] || fail "no reload after removal: [$remove_calls]"
if grep -q busctl <<< "$remove_calls"; then fail "left a control group it was not in: $remove_calls"; fi
[ ! -e "$r$agent/zviagent" ] || fail "the program is left"
[ "$(cat "$r$agent/zviagent.cfg")" = "$agent_before" ] || fail "removal touched zviagent.cfg"
[ -f "$r$engine_cfg" ] || fail "removal took a configuration file"

# ---- a reinstall after the removal: the provisioned agent, whose service
# is enabled, is started again, as Debian's own services are; with its
# service disabled it is named as stopped, with how to start it
mkdir -p "$r/etc/systemd/system/multi-user.target.wants"
ln -s /lib/systemd/system/ruzazerez.service "$r/etc/systemd/system/multi-user.target.wants/ruzazerez.service"
rm -f "$r/calls.log"
out=$(zv_dpkg "$r" --force-confold -i "$deb" 2>&1 < /dev/null) || fail "reinstall: $out"
has_line "$out" "zviagent: starting the agent, whose service is enabled" || fail "no start line on the reinstall: $out"
has_line "$(calls "$r")" "systemctl start ruzazerez.service" || fail "not started on the reinstall: [$(calls "$r")]"
[ -f "$r/fake-units/ruzazerez.service" ] || fail "the enabled agent does not run after the reinstall"
zv_dpkg "$r" -r zviagent >/dev/null 2>&1 || fail "remove after the reinstall"
[ ! -f "$r/fake-units/ruzazerez.service" ] || fail "the removal did not stop the agent"
rm "$r/etc/systemd/system/multi-user.target.wants/ruzazerez.service"
rm -f "$r/calls.log"
out=$(zv_dpkg "$r" --force-confold -i "$deb" 2>&1 < /dev/null) || fail "reinstall with the service disabled: $out"
has_line "$out" "zviagent: the agent is provisioned but not running; start it: systemctl enable --now ruzazerez" ||
  fail "a stopped, disabled agent was not named: $out"
if grep -q "systemctl start" <<< "$(calls "$r")"; then fail "a disabled agent was started: $(calls "$r")"; fi
zv_dpkg "$r" -r zviagent >/dev/null 2>&1 || fail "remove after the second reinstall"

# ---- purge: what the agent made goes, and the enabled state
mkdir -p "$r$agent"/{cert,appdata/Logs,.update.service,Plugins/Other,7bb6226a-0000-4000-8000-000000000001} \
  "$r/etc/systemd/system/multi-user.target.wants"
for f in cert/agent.pem appdata/Logs/zviagent.1.log.txt Plugins/JobEngine/jobdb.sqlite \
         Plugins/Discovery/Zorvik.Agent.Discovery.Plugin.cfg Plugins/Other/prog \
         .update.service/zviagent zviagent.lock 7bb6226a-0000-4000-8000-000000000001/ca.pem; do
  mkdir -p "$(dirname "$r$agent/$f")"
  echo made > "$r$agent/$f"
done
echo 1234 > "$r/run/ruzazerez.pid"
ln -s /lib/systemd/system/ruzazerez.service "$r/etc/systemd/system/multi-user.target.wants/ruzazerez.service"
out=$(zv_dpkg "$r" -P zviagent 2>&1) || fail "purge: $out"
[ ! -e "$r/opt/zorvik" ] || fail "purge left: $(find "$r/opt/zorvik")"
[ ! -e "$r/run/ruzazerez.pid" ] || fail "purge left the pid file"
[ ! -L "$r/etc/systemd/system/multi-user.target.wants/ruzazerez.service" ] || fail "purge left the unit enabled"
grep -q "^zviagent: purged what the agent made in $agent (its identity and keys, configuration, logs, job database and plug-in data): .*cert" <<< "$out" ||
  fail "purge did not say what it removed: $out"
if dpkg-query --admindir="$r/var/lib/dpkg" -W zviagent >/dev/null 2>&1; then fail "still known to dpkg"; fi

# ---- a machine with a FIPS provider: the configurations follow the
# agent's default
r=$work/fips
new_root "$r" yes
mkdir -p "$r$agent"
echo module > "$r$agent/fips.so"
out=$(zv_dpkg "$r" -i "$deb" 2>&1) || fail "install with a provider: $out"
[ "$(cat "$r$agent/zviagent.cfg")" = "$(grep -v FipsMode <<< "$first_config")" ] ||
  fail "first configuration with a provider: [$(cat "$r$agent/zviagent.cfg")]"
cmp -s "$shipped_engine_cfg" "$r$engine_cfg" || fail "engine configuration changed with a provider"
if grep -q "FipsMode set" <<< "$out"; then fail "FipsMode set with a provider: $out"; fi

# ---- an installation the package's earlier versions left: a provisioned
# configuration without a FIPS mode, and the updater's saved copy of it,
# get FIPS mode off, one step inside "executer"; the rest stays as it was
r=$work/earlier
new_root "$r" yes
mkdir -p "$r$agent/.update.service"
old_config='<?xml version="1.0" encoding="utf-8"?>
<configuration>
	<version>2.0</version>
	<executer>
		<ExecutionMode>agent</ExecutionMode>
		<deviceID>7bb6226a-0000-4000-8000-000000000002</deviceID>
	</executer>
	<target>
		<host0>127.0.0.1</host0>
	</target>
</configuration>'
echo "$old_config" > "$r$agent/zviagent.cfg"
chmod 0600 "$r$agent/zviagent.cfg"
# Forms an operator may have written: an empty section, no section.
echo '<configuration><version>2.0</version><executer /></configuration>' > "$r$agent/.update.service/zviagent.cfgsave"
out=$(zv_dpkg "$r" -i "$deb" 2>&1) || fail "install over an earlier one: $out"
[ "$(cat "$r$agent/zviagent.cfg")" = "$(sed 's|^\t<executer>$|&\n\t\t<FipsMode>false</FipsMode>|' <<< "$old_config")" ] ||
  fail "earlier configuration: [$(cat "$r$agent/zviagent.cfg")]"
[ "$(stat -c %a "$r$agent/zviagent.cfg")" = 600 ] || fail "earlier configuration's mode"
[ "$(cat "$r$agent/.update.service/zviagent.cfgsave")" = \
  '<configuration><version>2.0</version><executer><FipsMode>false</FipsMode></executer></configuration>' ] ||
  fail "saved configuration: [$(cat "$r$agent/.update.service/zviagent.cfgsave")]"
if grep -q "not provisioned" <<< "$out"; then fail "a provisioned agent was called unprovisioned"; fi
# A document without a section, and one the agent cannot read.
printf '<configuration>\n\t<version>2.0</version>\n</configuration>\n' > "$r$agent/zviagent.cfg"
printf '<executer><ExecutionMode>provision</ExecutionMode></executer>\n' > "$r$agent/.update.service/zviagent.cfgsave"
out=$(zv_dpkg "$r" -i "$deb" 2>&1) || fail "reinstall: $out"
[ "$(cat "$r$agent/zviagent.cfg")" = '<configuration>
	<version>2.0</version>
	<executer>
		<FipsMode>false</FipsMode>
	</executer>
</configuration>' ] || fail "section added: [$(cat "$r$agent/zviagent.cfg")]"
has_line "$out" "zviagent: [$agent/.update.service/zviagent.cfgsave] has no <configuration> element, so the agent reads nothing from it; FipsMode is not set there" ||
  fail "no word on the fragment: $out"

# ---- configurations an operator edited, as the agent reads them: element
# names in any letter case, comments, CRLF line ends, one-line sections.
# The configure step runs again on each (as "dpkg --configure" would) and
# once more to show that a second run changes nothing.
postinst() { chroot "$r" sh /var/lib/dpkg/info/zviagent.postinst configure "$version" 2>&1; }
crlf=$'\r'
rm -f "$r$agent/.update.service/zviagent.cfgsave"
edited=(
  # what the operator wrote | what the configure step makes of it
  $'<Configuration>\n\t<Executer>\n\t\t<ExecutionMode>agent</ExecutionMode>\n\t</Executer>\n</Configuration>'
  $'<Configuration>\n\t<Executer>\n\t\t<FipsMode>false</FipsMode>\n\t\t<ExecutionMode>agent</ExecutionMode>\n\t</Executer>\n</Configuration>'
  '<CONFIGURATION><version>2.0</version><Executer /></CONFIGURATION>'
  '<CONFIGURATION><version>2.0</version><Executer><FipsMode>false</FipsMode></Executer></CONFIGURATION>'
  # the section the agent reads: with attributes, after a commented-out
  # one, and not a second one further down
  $'<configuration>\n\t<executer mode="x">\n\t\t<ExecutionMode>agent</ExecutionMode>\n\t</executer>\n</configuration>'
  $'<configuration>\n\t<executer mode="x">\n\t\t<FipsMode>false</FipsMode>\n\t\t<ExecutionMode>agent</ExecutionMode>\n\t</executer>\n</configuration>'
  $'<configuration>\n\t<!-- <executer>\n\t\t<ExecutionMode>provision</ExecutionMode>\n\t</executer> -->\n\t<executer>\n\t\t<ExecutionMode>agent</ExecutionMode>\n\t</executer>\n</configuration>'
  $'<configuration>\n\t<!-- <executer>\n\t\t<ExecutionMode>provision</ExecutionMode>\n\t</executer> -->\n\t<executer>\n\t\t<FipsMode>false</FipsMode>\n\t\t<ExecutionMode>agent</ExecutionMode>\n\t</executer>\n</configuration>'
  $'<configuration>\n\t<!-- <executer/> -->\n\t<version>2.0</version>\n</configuration>'
  $'<configuration>\n\t<!-- <executer/> -->\n\t<version>2.0</version>\n\t<executer>\n\t\t<FipsMode>false</FipsMode>\n\t</executer>\n</configuration>'
  $'<configuration><executer a=\'1>2\'/><executer><FipsMode>true</FipsMode></executer></configuration>'
  $'<configuration><executer a=\'1>2\'><FipsMode>false</FipsMode></executer><executer><FipsMode>true</FipsMode></executer></configuration>'
  $'<Configuration>\n\t<version>2.0</version>\n</Configuration>'
  $'<Configuration>\n\t<version>2.0</version>\n\t<executer>\n\t\t<FipsMode>false</FipsMode>\n\t</executer>\n</Configuration>'
  $'<configuration>\n\t<executer>\n\t\t<!-- <FipsMode>true</FipsMode> -->\n\t</executer>\n</configuration>'
  $'<configuration>\n\t<executer>\n\t\t<FipsMode>false</FipsMode>\n\t\t<!-- <FipsMode>true</FipsMode> -->\n\t</executer>\n</configuration>'
  $'<configuration><executer><ExecutionMode>agent</ExecutionMode></executer>\n<other><FipsMode>true</FipsMode></other>\n</configuration>'
  $'<configuration><executer><FipsMode>false</FipsMode><ExecutionMode>agent</ExecutionMode></executer>\n<other><FipsMode>true</FipsMode></other>\n</configuration>'
  "<configuration>$crlf"$'\n'"	<executer>$crlf"$'\n'"		<ExecutionMode>agent</ExecutionMode>$crlf"$'\n'"	</executer>$crlf"$'\n'"</configuration>$crlf"
  "<configuration>$crlf"$'\n'"	<executer>$crlf"$'\n'"		<FipsMode>false</FipsMode>$crlf"$'\n'"		<ExecutionMode>agent</ExecutionMode>$crlf"$'\n'"	</executer>$crlf"$'\n'"</configuration>$crlf"
  # an operator's value in any case stays; a provisioned agent in any case
  $'<Configuration>\n\t<Executer>\n\t\t<FipsMode>false</FipsMode>\n\t\t<DeviceID>7bb6226a-0000-4000-8000-000000000003</DeviceID>\n\t</Executer>\n</Configuration>'
  $'<Configuration>\n\t<Executer>\n\t\t<FipsMode>false</FipsMode>\n\t\t<DeviceID>7bb6226a-0000-4000-8000-000000000003</DeviceID>\n\t</Executer>\n</Configuration>'
  $'<Configuration>\n\t<EXECUTER>\n\t\t<FIPSMODE>TRUE</FIPSMODE>\n\t</EXECUTER>\n</Configuration>'
  $'<Configuration>\n\t<EXECUTER>\n\t\t<FIPSMODE>TRUE</FIPSMODE>\n\t</EXECUTER>\n</Configuration>'
)
for ((i = 0; i < ${#edited[@]}; i += 2)); do
  printf '%s\n' "${edited[i]}" > "$r$agent/zviagent.cfg"
  out=$(postinst) || fail "configure of [${edited[i]}]: $out"
  [ "$(cat "$r$agent/zviagent.cfg")" = "${edited[i + 1]}" ] ||
    fail "configure made of [${edited[i]}]: [$(cat "$r$agent/zviagent.cfg")]; $out"
  if grep -q "has no <configuration>" <<< "$out"; then fail "a root in another case was not seen: $out"; fi
  if grep -qi '<deviceid>' <<< "${edited[i]}" && grep -q "not provisioned" <<< "$out"; then
    fail "a provisioned agent was called unprovisioned: $out"
  fi
  out=$(postinst) || fail "second configure of [${edited[i]}]: $out"
  [ "$(cat "$r$agent/zviagent.cfg")" = "${edited[i + 1]}" ] || fail "a second configure changed [${edited[i + 1]}]"
  if grep -q "FipsMode" <<< "$out"; then fail "a second configure set FipsMode again: $out"; fi
done
# A folder the configure step cannot write in (mktemp fails there): it says
# which file to change and goes on, and dpkg finishes configuring.
printf '<configuration>\n\t<executer/>\n</configuration>\n' > "$r$agent/zviagent.cfg"
mv "$r/usr/bin/mktemp" "$r/usr/bin/mktemp.real"
printf '#!/bin/sh\necho "mktemp: failed to create file via template: Read-only file system" >&2\nexit 1\n' \
  > "$r/usr/bin/mktemp"
chmod 0755 "$r/usr/bin/mktemp"
out=$(postinst) || fail "a configuration that cannot be rewritten ended the configure step: $out"
mv -f "$r/usr/bin/mktemp.real" "$r/usr/bin/mktemp"
has_line "$out" "zviagent: cannot set FipsMode in [$agent/zviagent.cfg]; set <FipsMode>false</FipsMode> in its <executer> section under <configuration>, as no FIPS provider is installed ($agent/fips.so)" ||
  fail "no word on the configuration that could not be changed: $out"
if grep -q "FipsMode set to false" <<< "$out"; then fail "claimed to set FipsMode: $out"; fi

# ---- the server's uninstall request: dpkg runs inside the agent
# service's control group and leaves it before it stops the agent
r=$work/self
new_root "$r" yes
zv_dpkg "$r" -i "$deb" >/dev/null 2>&1 || fail "install for the self-removal"
mkdir -p "$r/proc/self"
echo "0::/system.slice/ruzazerez.service" > "$r/proc/self/cgroup"
echo 4242 > "$r/fake-units/ruzazerez.service"
echo pem > "$r$agent/zviagent-signer.pem"
echo cnf > "$r$agent/fips.cnf"
rm -f "$r/calls.log"
out=$(zv_dpkg "$r" -P zviagent 2>&1) || fail "self-removal: $out"
self_calls=$(calls "$r")
# Its own scope first, with dpkg and the script in it, then the stop.
moved=$(grep -n '^busctl ' <<< "$self_calls" || true)
stopped=$(grep -n '^systemctl stop ruzazerez.service$' <<< "$self_calls" || true)
[[ "${moved#*:}" =~ ^"busctl call org.freedesktop.systemd1 /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager StartTransientUnit ssa(sv)a(sa(sv)) zviagent-removal-"[0-9]+".scope fail 1 PIDs au 2 "[0-9]+" "[0-9]+" 0"$ ]] ||
  fail "did not leave the agent's control group: [$self_calls]"
if [ -z "$stopped" ] || [ "${moved%%:*}" -gt "${stopped%%:*}" ]; then
  fail "did not stop the agent after leaving its control group: [$self_calls]"
fi
# What the operator put there for the agent stays, and is named.
[ "$(ls -A "$r$agent")" = "fips.cnf
zviagent-signer.pem" ] || fail "purge kept: $(ls -A "$r$agent")"
has_line "$out" "zviagent: kept in $agent what was installed there for the agent: fips.cnf zviagent-signer.pem" ||
  fail "purge did not name what it kept: $out"

# ---- purge of a folder with file systems mounted inside it (an operator's
# logs on another disk, a data folder of its own): they and what they hold
# stay and are named, everything else goes, and dpkg succeeds
r=$work/mounts
new_root "$r" yes
zv_dpkg "$r" -i "$deb" >/dev/null 2>&1 || fail "install for the purge with mounts"
# stat tells a mounted entry of the folder itself from the folder's own.
zv_copy_program "$r" "$(type -P stat)"
mkdir -p "$r$agent/appdata/Logs" "$r$agent/data"
if mount -t tmpfs zvtest "$r$agent/appdata/Logs" 2>/dev/null; then
  mounted+=("$r$agent/appdata/Logs")
  mount -t tmpfs zvtest "$r$agent/data" && mounted+=("$r$agent/data") || fail "second tmpfs mount"
  echo log > "$r$agent/appdata/Logs/zviagent.1.log.txt"
  echo data > "$r$agent/data/kept"
  echo made > "$r$agent/appdata/made"
  out=$(zv_dpkg "$r" -P zviagent 2>&1) || fail "purge through mount points: $out"
  has_line "$out" "zviagent: left alone what is mounted in $agent (another file system; remove it there if it is the agent's): $agent/appdata/Logs $agent/data" ||
    has_line "$out" "zviagent: left alone what is mounted in $agent (another file system; remove it there if it is the agent's): $agent/data $agent/appdata/Logs" ||
    fail "purge did not name the mount points: $out"
  [ "$(cat "$r$agent/appdata/Logs/zviagent.1.log.txt")" = log ] || fail "purge went into a mounted folder"
  [ "$(cat "$r$agent/data/kept")" = data ] || fail "purge emptied a mounted folder of the agent's folder"
  left=$(cd "$r$agent" && find . | sort | tr '\n' ' ')
  [ "$left" = ". ./appdata ./appdata/Logs ./appdata/Logs/zviagent.1.log.txt ./data ./data/kept " ] ||
    fail "purge with mount points left: [$left]"
  if dpkg-query --admindir="$r/var/lib/dpkg" -W zviagent >/dev/null 2>&1; then fail "still known to dpkg after the purge with mounts"; fi
  umount "$r$agent/appdata/Logs" "$r$agent/data"
  mounted=()
else
  echo "SKIP (part): cannot mount a tmpfs here; the purge through mount points is not checked"
fi

# ---- without systemd: nothing asks systemd, the next step names the
# service script, and a removal stops the daemon through its pid file
r=$work/nosystemd
new_root "$r" no
out=$(zv_dpkg "$r" -i "$deb" 2>&1) || fail "install without systemd: $out"
has_line "$out" "    $agent/zviagentaid.sh start ruzazerez" || fail "next step without systemd: $out"
[ -z "$(calls "$r")" ] || fail "asked systemd: [$(calls "$r")]"
sleep 300 &
sleeper=$!
echo "$sleeper" > "$r/run/ruzazerez.pid"
out=$(zv_dpkg "$r" -r zviagent 2>&1) || fail "remove without systemd: $out"
for ((i = 0; i < 100; i++)); do kill -0 "$sleeper" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$sleeper" 2>/dev/null; then fail "the daemon survived the removal: $out"; fi
wait "$sleeper" 2>/dev/null || true
sleeper=
[ -z "$(calls "$r")" ] || fail "asked systemd: [$(calls "$r")]"
# An agent started by hand ("./zviagent -daemon", its pid file beside the
# program) holds the folder's instance lock, with its process id in it: a
# removal finds it there and stops it.
# Provisioned, and not running: the configure step says how to start it.
sed -i 's|</ExecutionMode>|&<deviceID>7bb6226a-0000-4000-8000-000000000004</deviceID>|' "$r$agent/zviagent.cfg"
out=$(zv_dpkg "$r" -i "$deb" 2>&1) || fail "install for the agent started by hand: $out"
has_line "$out" "zviagent: the agent is provisioned but not running; start it: $agent/zviagentaid.sh start ruzazerez" ||
  fail "a stopped agent was not named without systemd: $out"
zv_copy_program "$r" "$(type -P flock)"
flock -n "$r$agent/zviagent.lock" sh -c 'echo $$ > "$0"; exec sleep 300' "$r$agent/zviagent.lock" &
for ((i = 0; i < 50; i++)); do
  sleeper=$(cat "$r$agent/zviagent.lock" 2>/dev/null || true)
  [ -n "$sleeper" ] && break
  sleep 0.1
done
kill -0 "$sleeper" || fail "the stand-in of an agent started by hand does not run"
out=$(zv_dpkg "$r" -r zviagent 2>&1) || fail "remove with an agent started by hand: $out"
has_line "$out" "zviagent: stopping the agent" || fail "no stop line for the agent started by hand: $out"
for ((i = 0; i < 100; i++)); do kill -0 "$sleeper" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$sleeper" 2>/dev/null; then fail "the agent started by hand survived the removal: $out"; fi
wait 2>/dev/null || true
sleeper=

echo "dpkg: installed, upgraded, removed and purged [$(basename "$deb")] in scratch roots"
