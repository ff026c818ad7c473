#!/usr/bin/env bash
# Builds the Debian package "zviagent" from a build folder.
#   make-package.sh BUILD_DIR [OUT_DIR]
# The agent program goes in stripped, its debug symbols stay beside the build
# (OUT_DIR/zviagent.debug, linked from the program by name); the service
# control script and the two systemd units go in with the install folder
# filled in; the discovery and job-engine plug-ins go into the agent's
# plug-ins folder (their debug symbols beside the agent's). Files are 0644
# and programs 0755, owned by root.
set -euo pipefail

build_dir=${1:?usage: make-package.sh BUILD_DIR [OUT_DIR]}
out_dir=${2:-$build_dir/package}
top=$(cd "$(dirname "$0")/.." && pwd)
install_dir=/opt/zorvik/agent
unit_dir=/lib/systemd/system

agent="$build_dir/Src/Agent.Service/zviagent"
[ -x "$agent" ] || { echo "make-package: no agent program at [$agent]" >&2; exit 1; }

# The package version is the program's own build version ("2023,4,0,1193").
version=$(sed -n 's/.*kBuildVersionText = "\([0-9,]*\)".*/\1/p' "$top/Src/core/text/version.h" | tr , .)
[ -n "$version" ] || { echo "make-package: no build version in Src/core/text/version.h" >&2; exit 1; }
arch=$(dpkg --print-architecture)

mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)
stage=$(mktemp -d "$out_dir/stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
root="$stage/root"

install -d -m 0755 "$root$install_dir" "$root$unit_dir" "$root/DEBIAN"

# Debug symbols apart, the program stripped and pointed at them.
objcopy --only-keep-debug "$agent" "$out_dir/zviagent.debug"
objcopy --strip-debug --strip-unneeded --add-gnu-debuglink="$out_dir/zviagent.debug" \
  "$agent" "$root$install_dir/zviagent"
chmod 0755 "$root$install_dir/zviagent"
install -m 0755 "$top/packaging/zviagentaid.sh" "$root$install_dir/zviagentaid.sh"
bash "$top/scripts/install-discovery.sh" "$build_dir" "$root$install_dir/Plugins" "$out_dir"
bash "$top/scripts/install-jobengine.sh" "$build_dir" "$root$install_dir/Plugins" "$out_dir"
for unit in ruzazerez.service ruzazerez.update.service; do
  sed "s|@AGENT_DIR@|$install_dir|g" "$top/packaging/$unit" > "$root$unit_dir/$unit"
  chmod 0644 "$root$unit_dir/$unit"
done
texts=("$root$install_dir/zviagentaid.sh" "$root$unit_dir"/*.service)
if grep -l '@[A-Z_][A-Z_]*@' "${texts[@]}" >/dev/null; then
  echo "make-package: a placeholder is left in: $(grep -l '@[A-Z_][A-Z_]*@' "${texts[@]}" | tr '\n' ' ')" >&2
  exit 1
fi

# The packages that hold the shared libraries the programs load.
depends=$(ldd "$root$install_dir/zviagent" "$root$install_dir/Plugins/Discovery/Zorvik.Agent.Discovery.Plugin" \
              "$root$install_dir/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin" |
          awk '/=> \//{print $3}' | while read -r lib; do
            dpkg -S "$(readlink -f "$lib")" 2>/dev/null || dpkg -S "$lib" 2>/dev/null || true
          done | cut -d: -f1 | sort -u | paste -sd, - | sed 's/,/, /g')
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
