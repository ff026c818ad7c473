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
            --property=SubState) cat "/fake-units/$unit.substate" 2>/dev/null || true ;;
        esac ;;
    is-active) [ -f "/fake-units/$unit" ] || exit 3 ;;
    is-enabled) [ -L "/etc/systemd/system/multi-user.target.wants/$unit" ] || exit 1 ;;
    start|restart) echo 4242 > "/fake-units/$unit" ;;
    stop) rm -f "/fake-units/$unit" "/fake-units/$unit.substate" ;;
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
  # One program reads every process's link (a reader started per process
  # takes seconds on a busy machine).
  find /proc/[0-9]*/exe -maxdepth 0 -lname "$1/*" 2>/dev/null | sed 's|^/proc/||; s|/exe$||' || true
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

# ---- whole programs inside the scratch root
# Where the agent's own programs run in a scratch root as on a machine
# (chroot, as root, in a mount namespace of the test's own, so that what is
# mounted there goes with the test), not through the root's paths from
# outside.

# Runs the calling script again (its path and arguments follow) in a private
# mount namespace of its own; skips (77) where none can be made.
zv_enter_private_mounts() {
  [ -n "${ZV_PRIVATE_MOUNTS:-}" ] && return 0
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "SKIP: cannot make a private mount namespace (unshare --mount)"
    exit 77
  fi
  export ZV_PRIVATE_MOUNTS=1
  exec unshare --mount --propagation private bash "$@"
}

# What zv_chroot_ready mounted, undone by zv_unmount_root.
zv_mounts=()

# Makes root $1, into which the package was installed, able to run the
# installed agent, its update service and the real dpkg inside it: the
# package tool and the shell tools of the maintainer scripts and the service
# script, the system libraries of the package's programs, the machine's
# files they read, the packages they depend on known to the root's dpkg
# database (as installed: a machine has them), and /proc, /dev/shm (the
# named semaphores), /tmp, /dev/null and /dev/urandom. Needs
# zv_enter_private_mounts.
zv_chroot_ready() { # root
  local root=$1 tool file package version arch multiarch dev major minor
  for tool in dpkg dpkg-deb dpkg-query dpkg-split tar diff ldconfig start-stop-daemon env \
              id kill ps pwd uname head tail sort wc find xargs basename truncate sync true false \
              timeout; do
    file=$(type -P "$tool") || continue
    zv_copy_program "$root" "$file"
  done
  # The package's programs and libraries find their own libraries in the
  # root; the machine's ones are copied in.
  while read -r file; do
    zv_copy_libraries "$root" "$file"
  done < <(find "$root/opt" -type f \( -perm -u+x -o -name '*.so*' \) 2>/dev/null)
  for file in /lib/x86_64-linux-gnu/libnss_files.so.2 /etc/os-release /usr/lib/os-release; do
    [ -e "$file" ] && { mkdir -p "$root$(dirname "$file")"; cp -L "$file" "$root$file"; }
  done
  mkdir -p "$root/etc" "$root/dev/shm" "$root/proc" "$root/var/log"
  echo 'root:x:0:0:root:/root:/bin/sh' > "$root/etc/passwd"
  echo 'root:x:0:' > "$root/etc/group"
  printf 'passwd: files\ngroup: files\nhosts: files\n' > "$root/etc/nsswitch.conf"
  echo '127.0.0.1 localhost' > "$root/etc/hosts"
  # The package's dependencies, as the machine has them.
  for package in $(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Depends}' zviagent |
                   tr ',' '\n' | sed 's/[[:space:]]*(.*//; s/[[:space:]]//g' | sort -u); do
    IFS=' ' read -r version arch multiarch < <(dpkg-query -W -f='${Version} ${Architecture} ${Multi-Arch}\n' "$package" | head -n1)
    [ -n "$version" ] || continue
    {
      echo "Package: $package"
      echo "Status: install ok installed"
      echo "Architecture: $arch"
      [ -n "$multiarch" ] && echo "Multi-Arch: $multiarch"
      echo "Version: $version"
      echo "Maintainer: this machine"
      echo "Description: what this machine has installed"
      echo
    } >> "$root/var/lib/dpkg/status"
  done
  for dev in null:1:3 urandom:1:9 random:1:8 zero:1:5; do
    IFS=: read -r file major minor <<< "$dev"
    rm -f "$root/dev/$file"
    if ! mknod -m 0666 "$root/dev/$file" c "$major" "$minor" 2>/dev/null; then
      : > "$root/dev/$file"
      mount --bind "/dev/$file" "$root/dev/$file" && zv_mounts+=("$root/dev/$file")
    fi
  done
  mount -t proc proc "$root/proc" && zv_mounts+=("$root/proc")
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm" && zv_mounts+=("$root/dev/shm")
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" && zv_mounts+=("$root/tmp")
  [ ${#zv_mounts[@]} -ge 3 ]
}

# Copies the machine's shared libraries that file $2 of root $1 loads (those
# outside the root) to their paths in the root.
zv_copy_libraries() { # root file
  local root=$1 lib
  while read -r lib; do
    case "$lib" in "$root"/*) continue ;; esac
    [ -e "$root$lib" ] && continue
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done < <(ldd "$2" 2>/dev/null | grep -o '/[^ ]*' || true)
}

# Undoes the mounts of zv_chroot_ready; false when one stays.
zv_unmount_root() {
  local i ok=0
  for ((i = ${#zv_mounts[@]} - 1; i >= 0; i--)); do
    umount "${zv_mounts[i]}" 2>/dev/null || umount -l "${zv_mounts[i]}" 2>/dev/null || ok=1
  done
  zv_mounts=()
  return $ok
}

# Runs the command inside root $1 as the machine's init would: from /, with
# a bare environment.
zv_in_root() { # root command...
  local root=$1
  shift
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin chroot "$root" "$@"
}

# The SHA-256 and path of every regular file of package $1 in folder $2
# other than its configuration files (which the operator may edit), one
# "digest  path" a line, sorted by path.
zv_package_sums() { # deb folder
  local deb=$1 folder=$2 tmp
  tmp=$(mktemp -d)
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tmp" ".$folder"
  dpkg-deb -e "$deb" "$tmp/DEBIAN"
  (cd "$tmp" && find ".$folder" -type f | sed 's/^\.//' | sort |
     grep -vxF -f <(cat DEBIAN/conffiles 2>/dev/null; echo /nonexistent) |
     while read -r file; do
       printf '%s  %s\n' "$(sha256sum < ".$file" | cut -d' ' -f1)" "$file"
     done)
  rm -rf "$tmp"
}

# The same of the files at those paths in root $1 ("missing" for a file that
# is not there).
zv_installed_sums() { # root paths...
  local root=$1 file
  shift
  for file in "$@"; do
    if [ -f "$root$file" ]; then
      printf '%s  %s\n' "$(sha256sum < "$root$file" | cut -d' ' -f1)" "$file"
    else
      printf 'missing  %s\n' "$file"
    fi
  done
}
