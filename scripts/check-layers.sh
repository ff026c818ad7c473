#!/usr/bin/env bash
# Checks that the folders of a library form layers: a file may include
# headers of its own folder and of the folders listed before it, never of a
# folder listed after it, and no two files of one folder include each other
# through a circle.
#   check-layers.sh LIBRARY_DIR PREFIX FOLDER...
# e.g. check-layers.sh Src/core core base errors host logging ...
# With --libraries the same holds for the libraries under a source root in
# their building order: every file of a library, in any of its subfolders
# (tests and stand-ins included), includes headers of its own library and
# of the libraries built before it only. Includes of other folders (those
# of dependencies or of the test support) are not libraries of the root and
# are left alone. A LIBRARY given as a path (one holding a "/", such as a
# folder beside the source root) is that folder, known to the check by its
# last component, the name its includes use.
#   check-layers.sh --libraries SOURCE_ROOT LIBRARY...
set -euo pipefail

if [ "${1:-}" = "--libraries" ]; then
  root=$2; shift 2
  names=(); dirs=()
  for library in "$@"; do
    if [[ "$library" == */* ]]; then
      library=${library%/}
      names+=("${library##*/}"); dirs+=("$library")
    else
      names+=("$library"); dirs+=("$root/$library")
    fi
  done
  status=0
  declare -A order
  for i in "${!names[@]}"; do order[${names[$i]}]=$i; done
  for i in "${!names[@]}"; do
    library=${names[$i]}; dir=${dirs[$i]}
    [ -d "$dir" ] || { echo "$dir: no such library"; status=1; continue; }
    # "file:used" for every quoted include of the form "folder/...".
    while IFS=: read -r file used; do
      [ -n "${order[$used]+x}" ] || continue
      if [ "${order[$used]}" -gt "${order[$library]}" ]; then
        echo "$file: includes $used/, a library built after $library/"; status=1
      fi
    done < <(grep -rHo --include='*.h' --include='*.cpp' '^#include "[^/"]*/' "$dir" |
               sed 's|:#include "|:|; s|/$||' | sort -u)
  done
  exit $status
fi
lib=$1; prefix=$2; shift 2
layers=("$@")
status=0
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

for folder in "${layers[@]}"; do
  for file in "$lib/$folder"/*.h "$lib/$folder"/*.cpp; do
    [ -e "$file" ] || continue
    while IFS= read -r used; do
      [ -n "$used" ] || continue
      if [ -z "${rank[$used]+x}" ]; then
        echo "$file: includes $prefix/$used/, which is not a known folder"; status=1
      elif [ "${rank[$used]}" -gt "${rank[$folder]}" ]; then
        echo "$file: includes $prefix/$used/, a folder above $folder/"; status=1
      fi
    done < <(sed -n "s|^#include \"$prefix/\\([^/\"]*\\)/.*|\\1|p" "$file" | sort -u)
  done
done

# Circles between modules (a header and its source count as one module)
# inside each folder: repeatedly drop modules that include no remaining one.
for folder in "${layers[@]}"; do
  declare -A deps=()
  for file in "$lib/$folder"/*.h "$lib/$folder"/*.cpp; do
    [ -e "$file" ] || continue
    base=$(basename "${file%.*}")
    uses=$(sed -n "s|^#include \"$prefix/$folder/\\([^\"]*\\)\\.h\".*|\\1|p" "$file" | grep -vx "$base" || true)
    deps[$base]="${deps[$base]:-} $uses"
  done
  changed=1
  while [ "$changed" -eq 1 ]; do
    changed=0
    for m in "${!deps[@]}"; do
      open=0
      for d in ${deps[$m]}; do [ -n "${deps[$d]+x}" ] && open=1 && break; done
      if [ "$open" -eq 0 ]; then unset "deps[$m]"; changed=1; fi
    done
  done
  if [ "${#deps[@]}" -gt 0 ]; then
    echo "$lib/$folder: modules in or behind an include circle: ${!deps[*]}"; status=1
  fi
  unset deps
done
exit $status
