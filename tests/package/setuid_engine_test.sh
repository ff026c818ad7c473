#!/usr/bin/env bash
# The job engine of the package installed set-user-ID root at its real path
# (the package's files laid out in a scratch root, run with chroot) and
# started by another user: the dynamic loader, which ignores $ORIGIN run
# paths in a set-user-ID program, still finds the package's libraries, so
# the engine starts (its privilege drop comes next; the job engine's unit
# tests cover that). The same start without set-user-ID is the control
# that the loader ran in its secure mode only where the bit was set: there
# it names the preload object that the secure mode ignores without a word.
#   setuid_engine_test.sh SOURCE_DIR PACKAGE_DIR
set -euo pipefail
src=$1
deb=$(echo "$2"/zviagent_*.deb)
# shellcheck source=scratch_root.sh
. "$src/tests/package/scratch_root.sh"
zv_need_root

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$deb" ] || fail "not one package in [$2]: $deb"

root=$work/root
agent=/opt/zorvik/agent
engine=$agent/Plugins/JobEngine/Zorvik.Agent.JobEngine.Plugin
zv_make_root "$root"
zv_copy_program "$root" "$(type -P env)"
dpkg-deb -x "$deb" "$root"
# The system's libraries the engine loads, at their paths in the root.
while read -r lib; do
  case "$lib" in "$root"/*) continue ;; esac
  [ -e "$root$lib" ] && continue
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done < <(ldd "$root$engine" | grep -o '/[^ ]*')

runpath=$(readelf -d "$root$engine" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p')
if [ -d "$root$agent/lib" ]; then
  [ "$runpath" = "\$ORIGIN/../../lib:$agent/lib" ] ||
    fail "the engine's run path is [$runpath], not the relative and the absolute lib folder"
  # What makes the absolute entry safe: nobody but root can change the
  # folder or what is in it.
  [ "$(stat -c '%u %a' "$root$agent/lib")" = "0 755" ] ||
    fail "the lib folder is $(stat -c 'owned by %u, mode %a' "$root$agent/lib")"
  while read -r line; do
    [ "${line%% *}" = "0" ] && [ "${line##* }" = 644 ] || fail "a library is [$line]"
  done < <(find "$root$agent/lib" -type f -printf '%U %p %m\n')
fi

# Started by user and group 65534, with the root's own /proc (the engine
# reads its path there) in a mount name space of its own; the loader
# reports a preload object that it cannot load only outside its secure
# mode.
mkdir -p "$root/proc"
start() {
  unshare --mount --propagation private sh -c 'mount -t proc proc "$1/proc" && exec chroot \
    --userspec=65534:65534 "$1" /usr/bin/env -i LD_PRELOAD=/zv-no-such-preload.so "$2" -version' \
    sh "$root" "$engine" > "$work/out" 2>&1
}
chown root:root "$root$engine"
chmod 0755 "$root$engine"
start || fail "the engine without set-user-ID does not start: $(cat "$work/out")"
grep -q "zv-no-such-preload.so" "$work/out" ||
  fail "the control does not show the loader's plain mode: $(cat "$work/out")"

chmod 4755 "$root$engine"
rc=0
start || rc=$?
[ "$rc" = 0 ] || fail "the set-user-ID engine exited $rc: $(cat "$work/out")"
! grep -q "zv-no-such-preload.so" "$work/out" ||
  fail "the set-user-ID start did not run in the loader's secure mode: $(cat "$work/out")"
grep -q "^Zorvik.Agent.JobEngine.Plugin [0-9]" "$work/out" ||
  fail "the set-user-ID engine printed no version: $(cat "$work/out")"
echo "the set-user-ID engine of the package starts: run path [$runpath]"
