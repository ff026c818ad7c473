#!/usr/bin/env bash
# Builds the Debian package "zviagent" from a build folder.
#   make-package.sh BUILD_DIR [OUT_DIR]
# The agent program goes in stripped, its debug symbols stay beside the build
# (OUT_DIR/zviagent.debug, linked from the program by name); the service
# control script and the two systemd units go in with the install folder
# filled in; the discovery and job-engine plug-ins go into the agent's
# plug-ins folder (their debug symbols beside the agent's); the maintainer
# scripts, the configuration files an operator may edit (conffiles), the
# manual page and the copyright and changelog files go in beside them.
# Files are 0644 and programs 0755, owned by root.
set -euo pipefail

build_dir=${1:?usage: make-package.sh BUILD_DIR [OUT_DIR]}
out_dir=${2:-$build_dir/package}
top=$(cd "$(dirname "$0")/.." && pwd)
install_dir=/opt/zorvik/agent
unit_dir=/lib/systemd/system
doc_dir=/usr/share/doc/zviagent
man_dir=/usr/share/man/man8
# dpkg's force options for the agent's own upgrade, which no one can answer:
# a configuration file changed on both sides keeps the machine's version
# (dpkg's default answer), and dpkg's default options stay on.
update_dpkg_force=security-mac,downgrade,confdef,confold

agent="$build_dir/Src/Agent.Service/zviagent"
[ -x "$agent" ] || { echo "make-package: no agent program at [$agent]" >&2; exit 1; }

# The package version is the program's own build version ("2023,4,0,1193").
version=$(sed -n 's/.*kBuildVersionText = "\([0-9,]*\)".*/\1/p' "$top/Src/core/text/version.h" | tr , .)
[ -n "$version" ] || { echo "make-package: no build version in Src/core/text/version.h" >&2; exit 1; }
arch=$(dpkg --print-architecture)
changelog_version=$(sed -n '1s/^zviagent (\([^)]*\)).*/\1/p' "$top/packaging/debian/changelog")
if [ "$changelog_version" != "$version" ]; then
  echo "make-package: packaging/debian/changelog begins with version [$changelog_version]," \
       "not the build version [$version]: add an entry for it" >&2
  exit 1
fi

mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)
stage=$(mktemp -d "$out_dir/stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
# Laid out as a Debian source tree's package folder, where dpkg-shlibdeps
# looks for the package's files.
root="$stage/debian/zviagent"

install -d -m 0755 "$root$install_dir" "$root$unit_dir" "$root$doc_dir" "$root$man_dir" \
  "$root/DEBIAN"

# The install folder, the version and the update service's force options
# filled in.
fill() {
  sed -e "s|@AGENT_DIR@|$install_dir|g" -e "s|@UPDATE_DPKG_FORCE@|$update_dpkg_force|g" \
      -e "s|@VERSION@|$version|g" "$1"
}

# Debug symbols apart, the program stripped and pointed at them.
objcopy --only-keep-debug "$agent" "$out_dir/zviagent.debug"
objcopy --strip-debug --strip-unneeded --add-gnu-debuglink="$out_dir/zviagent.debug" \
  "$agent" "$root$install_dir/zviagent"
chmod 0755 "$root$install_dir/zviagent"
fill "$top/packaging/zviagentaid.sh" > "$root$install_dir/zviagentaid.sh"
chmod 0755 "$root$install_dir/zviagentaid.sh"
bash "$top/scripts/install-discovery.sh" "$build_dir" "$root$install_dir/Plugins" "$out_dir"
bash "$top/scripts/install-jobengine.sh" "$build_dir" "$root$install_dir/Plugins" "$out_dir"
programs=("$root$install_dir/zviagent" "$root$install_dir/Plugins/Discovery/Zorvik.Agent.Discovery.Plugin"
          "$root$install_dir/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin")
# The build's own shared libraries that the programs load, into lib/ (0644,
# stripped, their debug symbols beside the agent's); the programs and the
# libraries find them there from wherever the folder is: the run paths are
# relative to each file's own folder.
# The paths ldd resolved, one a line: taken whole, since a folder's name
# may hold spaces.
loaded_paths() { ldd "$@" | sed -n 's/^[[:space:]]*[^[:space:]]* => \(\/.*\) (0x[0-9a-f]*)$/\1/p'; }
build_real=$(cd "$build_dir" && pwd -P)
loaded_paths "$agent" "$build_dir/Src/Agent.Discovery.Plugin/Zorvik.Agent.Discovery.Plugin" \
    "$build_dir/jobengine/Zorvik.Agent.JobEngine.Plugin" | while read -r lib; do
    lib=$(readlink -f "$lib")
    case "$lib" in "$build_real"/*) echo "$lib" ;; esac
  done | sort -u > "$stage/libraries"
if [ -s "$stage/libraries" ]; then install -d -m 0755 "$root$install_dir/lib"; fi
while read -r lib; do
  name=$(basename "$lib")
  soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
  [ -n "$soname" ] || soname=$name
  objcopy --only-keep-debug "$lib" "$out_dir/$soname.debug"
  objcopy --strip-debug --strip-unneeded --add-gnu-debuglink="$out_dir/$soname.debug" \
    "$lib" "$root$install_dir/lib/$soname"
  chmod 0644 "$root$install_dir/lib/$soname"
done < "$stage/libraries"
# A file that loads none of them has no run path and gets none.
set_runpath() { # runpath files...
  local runpath=$1 file
  shift
  for file in "$@"; do
    readelf -d "$file" | grep -q '(RUNPATH)' || continue
    cmake -DFILE="$file" -DRUNPATH="$runpath" -P "$top/scripts/set-runpath.cmake" > /dev/null ||
      { echo "make-package: cannot set the run path of [$file]" >&2; exit 1; }
  done
}
set_runpath '$ORIGIN/lib' "$root$install_dir/zviagent"
set_runpath '$ORIGIN/../../lib' "$root$install_dir/Plugins/Discovery/Zorvik.Agent.Discovery.Plugin"
# The job engine may be installed set-user-ID root (it drops to the user
# that starts it), and the dynamic loader ignores $ORIGIN in a set-user-ID
# program's run path: the engine names the installed lib folder by its
# absolute path too, after the relative entry, which an engine started
# without set-user-ID (from a moved folder as well) still takes first. The
# libraries' own relative run paths are ignored in that case too; the
# engine names every library of the build that it loads, so the loader
# finds each of them, the libraries' needs included, by that name. An
# absolute entry in a set-user-ID root program is safe only because the
# package makes that folder root-owned 0755 and its libraries root-owned
# 0644: whoever could write there could have code run as root.
set_runpath '$ORIGIN/../../lib:'"$install_dir/lib" \
  "$root$install_dir/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin"
libraries=()
if [ -s "$stage/libraries" ]; then libraries=("$root$install_dir"/lib/*); fi
if [ ${#libraries[@]} -gt 0 ]; then set_runpath '$ORIGIN' "${libraries[@]}"; fi
# A program that cannot find a library would not start once installed (a
# library outside the build and the system's folders is not packaged).
resolved=$(ldd "${programs[@]}" ${libraries[@]+"${libraries[@]}"} 2>&1) || true
if grep -q 'not found' <<< "$resolved"; then
  echo "make-package: a program or library of the package lacks a library:" >&2
  grep -e ':$' -e 'not found' <<< "$resolved" >&2
  exit 1
fi
for unit in ruzazerez.service ruzazerez.update.service; do
  fill "$top/packaging/$unit" > "$root$unit_dir/$unit"
  chmod 0644 "$root$unit_dir/$unit"
done
for script in preinst postinst prerm postrm; do
  fill "$top/packaging/debian/$script" > "$root/DEBIAN/$script"
  chmod 0755 "$root/DEBIAN/$script"
done
# What an operator may edit: dpkg keeps a changed one on an upgrade (and
# asks where the new package changes it too).
printf '%s\n' "$install_dir/Plugins/Discovery.Agent.plugin" \
  "$install_dir/Plugins/JobEngine.Agent.plugin" \
  "$install_dir/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin.cfg" > "$root/DEBIAN/conffiles"
chmod 0644 "$root/DEBIAN/conffiles"
install -m 0644 "$top/packaging/debian/copyright" "$root$doc_dir/copyright"
# A native package's changelog, and the manual page, compressed without a
# time stamp so that the same sources give the same package.
gzip -9n < "$top/packaging/debian/changelog" > "$root$doc_dir/changelog.gz"
fill "$top/packaging/zviagent.8" > "$stage/zviagent.8"
gzip -9n < "$stage/zviagent.8" > "$root$man_dir/zviagent.8.gz"
chmod 0644 "$root$doc_dir/changelog.gz" "$root$man_dir/zviagent.8.gz"
texts=("$root$install_dir/zviagentaid.sh" "$root$unit_dir"/*.service "$root"/DEBIAN/post*
       "$root"/DEBIAN/pre* "$stage/zviagent.8")
if grep -l '@[A-Z_][A-Z_]*@' "${texts[@]}" >/dev/null; then
  echo "make-package: a placeholder is left in: $(grep -l '@[A-Z_][A-Z_]*@' "${texts[@]}" | tr '\n' ' ')" >&2
  exit 1
fi

# The packages that hold the shared libraries the programs load, with the
# minimum versions the programs need (from the symbols they use), as
# dpkg-shlibdeps gives them; the package's own libraries are found in its
# lib folder.
printf 'Source: zviagent\n\nPackage: zviagent\nArchitecture: any\n' > "$stage/debian/control"
shlibdeps_args=()
if [ ${#libraries[@]} -gt 0 ]; then shlibdeps_args+=("-l$root$install_dir/lib"); fi
if ! shlibdeps=$(cd "$stage" && dpkg-shlibdeps -O --warnings=0 ${shlibdeps_args[@]+"${shlibdeps_args[@]}"} \
                   "${programs[@]}" ${libraries[@]+"${libraries[@]}"} 2> "$stage/shlibdeps.err"); then
  echo "make-package: dpkg-shlibdeps cannot tell the package's dependencies:" >&2
  cat "$stage/shlibdeps.err" >&2
  exit 1
fi
depends=$(sed -n 's/^shlibs:Depends=//p' <<< "$shlibdeps")
[ -n "$depends" ] || { echo "make-package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
size_kb=$(du -sk --exclude=DEBIAN "$root" | cut -f1)

cat > "$root/DEBIAN/control" <<EOF
Package: zviagent
Version: $version
Architecture: $arch
Maintainer: Zorvik agent team <agent@zorvik.invalid>
Installed-Size: $size_kb
Depends: $depends
Section: admin
Priority: optional
Description: Zorvik host agent
 The agent service that a central management server controls: it keeps an
 authenticated connection to the server, answers its management tasks and
 supervises its plug-in programs.
EOF
chmod 0644 "$root/DEBIAN/control"

deb="$out_dir/zviagent_${version}_${arch}.deb"
dpkg-deb --root-owner-group --build "$root" "$deb" >/dev/null
echo "$deb"
