# Shared by the plug-in installers (sourced, not run): the build version
# that goes into a manifest, and a program put into its plug-in folder.

# The build version "a.b.c.d" of the sources at $1; the caller's name $2
# goes into the error, which ends the installer.
zv_build_version() {
  local version
  version=$(sed -n 's/.*kBuildVersionText = "\([0-9,]*\)".*/\1/p' "$1/Src/core/text/version.h" | tr , .)
  [ -n "$version" ] || { echo "$2: no build version in Src/core/text/version.h" >&2; exit 1; }
  echo "$version"
}

# Puts program $1 at $2 (0755): a hard link (a copy across file systems), or
# with a debug folder $3 stripped, its debug symbols in $3/<name>.debug,
# linked by name.
zv_place_program() {
  local program=$1 target=$2 debug_dir=${3:-}
  local name
  name=$(basename "$target")
  rm -f "$target"
  if [ -n "$debug_dir" ]; then
    objcopy --only-keep-debug "$program" "$debug_dir/$name.debug"
    objcopy --strip-debug --strip-unneeded --add-gnu-debuglink="$debug_dir/$name.debug" \
      "$program" "$target"
  else
    ln "$program" "$target" 2>/dev/null || cp "$program" "$target"
  fi
  chmod 0755 "$target"
}
