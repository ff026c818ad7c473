# shellcheck shell=bash
# Shared by the package tests (sourced, not run): a scratch root folder that
# the real dpkg installs the package into (dpkg --root) and runs its
# maintainer scripts in (chroot), laid out as a Debian 12 root (/usr
# merged), with the shell and the tools the scripts use copied from this
# machine, and stand-ins for systemctl and busctl that record their calls.
# chroot needs root; a test that cannot have it ends as skipped (77).

zv_need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installs into a scratch root with chroot, which needs root"
    exit 77
  fi
}

# Copies program $2 of this machine (and the shared libraries it loads) to
# the same path under root $1.
zv_copy_program() {
  local root=$1 program=$2 lib
  mkdir -p "$root$(dirname "$program")"
  cp -L "$program" "$root$program"
  while read -r lib; do
    [ -e "$root$lib" ] && continue
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done < <(ldd "$program" 2>/dev/null | grep -o '/[^ ]*' || true)
}

# Makes root $1: the folders, an empty dpkg database, /dev/null, the tools.
zv_make_root() {
  local root=$1 tool dir
  mkdir -p "$root"/usr/{bin,sbin,lib,lib64} "$root"/{dev,etc,run,tmp} \
    "$root"/var/lib/dpkg/{info,updates,triggers}
  for dir in bin sbin lib lib64; do ln -s "usr/$dir" "$root/$dir"; done
  ln -s ../run "$root/var/run"
  chmod 1777 "$root/tmp"
  : > "$root/var/lib/dpkg/status"
  : > "$root/var/lib/dpkg/available"
  mknod -m 0666 "$root/dev/null" c 1 3 2>/dev/null || : > "$root/dev/null"
  for tool in sh awk cat chmod chown cp cut dirname dpkg-query env grep ln ls md5sum mkdir mktemp \
              mv readlink rm rmdir sed setsid sleep touch tr; do
    zv_copy_program "$root" "$(type -P "$tool")"
  done
}

# Stand-ins for systemd in root $1; both record each call in /calls.log.
# systemctl, like the real one, works only while systemd runs
# (/run/systemd/system exists); a unit is active while /fake-units/<unit>
# exists, and enabled while its link in multi-user.target.wants does.
# busctl moves "this process" out of the agent's control group: it
# rewrites /proc/self/cgroup.
zv_fake_systemd() {
  local root=$1
  mkdir -p "$root/fake-units"
  cat > "$root/usr/bin/systemctl" <<'FAKE'
#!/bin/sh
echo "systemctl $*" >> /calls.log
if [ ! -d /run/systemd/system ]; then
    echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
    exit 1
fi
unit=
for arg in "$@"; do
    case "$arg" in -*) ;; *) unit=$arg ;; esac
done
case "$1" in
    show)
        case "$2" in
            --property=LoadState)
                if [ -f "/lib/systemd/system/$unit" ]; then echo loaded; else echo not-found; fi ;;
            --property=MainPID) cat "/fake-units/$unit" 2>/dev/null || echo 0 ;;
        esac ;;
    is-active) [ -f "/fake-units/$unit" ] || exit 3 ;;
    is-enabled) [ -L "/etc/systemd/system/multi-user.target.wants/$unit" ] || exit 1 ;;
    start|restart) echo 4242 > "/fake-units/$unit" ;;
    stop) rm -f "/fake-units/$unit" ;;
esac
exit 0
FAKE
  cat > "$root/usr/bin/busctl" <<'FAKE'
#!/bin/sh
echo "busctl $*" >> /calls.log
echo "0::/system.slice/zviagent-removal.scope" > /proc/self/cgroup
FAKE
  chmod 0755 "$root/usr/bin/systemctl" "$root/usr/bin/busctl"
}

# Runs dpkg on root $1 with the arguments that follow; the package's own
# dependencies are not installed in a scratch root.
zv_dpkg() {
  local root=$1
  shift
  dpkg --root="$root" --force-depends "$@"
}

# Runs the calling script again (its path and arguments follow) as a child
# subreaper: a daemon that the script starts, and that its own parent leaves
# behind, is then the script's child, reaped when it ends, even where the
# machine's first process reaps nothing (containers).
zv_become_subreaper() {
  [ -n "${ZV_SUBREAPER:-}" ] && return 0
  export ZV_SUBREAPER=1
  exec python3 -c 'import ctypes, os, sys
if ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
    sys.exit("prctl(PR_SET_CHILD_SUBREAPER) failed")
os.execvp("bash", ["bash"] + sys.argv[1:])' "$@"
}

# The process ids of every process that runs a program of the scratch root
# ROOT: an installed agent's unit processes (the agent, its plug-ins, the
# job engine's group guard).
zv_root_processes() { # root
  local link exe
  for link in /proc/[0-9]*/exe; do
    exe=$(readlink "$link" 2>/dev/null) || continue
    case "$exe" in "$1/"*) link=${link#/proc/}; echo "${link%/exe}" ;; esac
  done
}

# The last lines of each file given that is not empty, on standard error:
# what a failing script shows of its programs' output.
zv_show_tails() { # file...
  local f
  for f in "$@"; do
    [ -s "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }
  done
  return 0
}

# The package DEB installed with dpkg into a new scratch root ROOT and the
# agent in AGENT_DIR provisioned against a loopback hub that this starts on
# descriptor 7 (its files and output in WORK/hub), with HUB the hub
# program; needs scripts/loopback-hub-lib.sh sourced. Sets port (the hub's)
# and device (the agent's new device ID); returns 1 when dpkg fails, with
# its output in WORK/install.out.
zv_install_provisioned() { # root deb agent_dir work hub
  local root=$1 deb=$2 agent_dir=$3 work=$4 hub=$5
  zv_make_root "$root"
  zv_fake_systemd "$root"
  zv_dpkg "$root" -i "$deb" > "$work/install.out" 2>&1 || return 1
  mkdir -m 0700 "$work/hub"
  zv_hub_certificates "$work/hub"
  zv_start_hub 7 "$work/hub/messaging.out" "$hub" --queue --tasks --cert "$work/hub/ca.pem" \
    --key "$work/hub/ca.key" --ca "$work/hub/ca.pem" --server-id RUNHUB.ZUR --port 0
  port=$(sed -n 's/^ready //p' "$work/hub/messaging.out")
  device=$(cat /proc/sys/kernel/random/uuid)
  zv_hub_provision "$root$agent_dir" "$hub" "$work/hub" "$port" "$device"
}
