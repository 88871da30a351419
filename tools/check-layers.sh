#!/usr/bin/env bash
# Fails when an include runs against the layers. Each folder may include its own headers and those
# of the folders before it, never those after it:
#   platform/ <- context/ <- supervisor/ <- shell/ <- app/
# and Qt's headers appear only in the Qt backend, platform/qt/. The backend's own headers include Qt
# in turn: they are included only by the backend itself, by the program's main (app/), and by the
# tests and benchmarks of the desktop (tests/, bench/), and from no other folder of the tree.
# An include is taken where the compiler finds it: a quoted one next to the including file when it
# starts with ./ or ../ or names a file there, else from the top of the tree, as the project writes
# them ("platform/app.h"); one in angle brackets from the top of the tree or the system.
# Checks the tree at the given folder, the repository by default.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

layers=(platform context supervisor shell app)
present=()
for layer in "${layers[@]}"; do [ -d "$layer" ] && present+=("$layer"); done
[ ${#present[@]} -gt 0 ] || exit 0
# The folders outside the layers whose includes of the Qt backend count as well: all but the tests,
# the benchmarks, and build folders (generated sources include the backend for it).
others=()
for dir in */; do
  dir=${dir%/}
  case " ${layers[*]} tests bench " in *" $dir "*) continue ;; esac
  [[ "$dir" == build* ]] && continue
  [ -z "$(find "$dir" -maxdepth 3 -name CMakeCache.txt -print -quit)" ] || continue
  others+=("$dir")
done

found=0
report() {  # the "file:line:text" of the include, then why it is wrong
  echo "$1"
  echo "  ^ $2"
  found=1
}

# Sets normalized to the path with its "." and ".." steps taken; empty when it climbs out of the
# tree.
normalize() {
  local part parts IFS=/
  local -a kept=()
  read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    case "$part" in
      '' | .) ;;
      ..)
        if [ ${#kept[@]} -eq 0 ]; then
          normalized=""
          return
        fi
        unset 'kept[${#kept[@]}-1]'
        ;;
      *) kept+=("$part") ;;
    esac
  done
  normalized="${kept[*]}"
}

# Sets rank to the position of the path's layer, -1 when it lies in none.
layer_rank() {
  local i
  rank=-1
  for i in "${!layers[@]}"; do
    if [[ "$1" == "${layers[$i]}/"* ]]; then
      rank=$i
      return
    fi
  done
}

include_line='^[[:space:]]*#[[:space:]]*include[[:space:]]*(["<])([^">]*)[">]'
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  text=${rest#*:}
  [[ "$text" =~ $include_line ]] || continue
  delimiter=${BASH_REMATCH[1]}
  target=${BASH_REMATCH[2]}
  folder=${file%/*}

  from_folder=0
  if [ "$delimiter" = '"' ]; then
    if [[ "$target" == ./* || "$target" == ../* || -e "$folder/$target" ]]; then from_folder=1; fi
  fi
  if [ "$from_folder" -eq 1 ]; then
    normalize "$folder/$target"
  else
    normalize "$target"
  fi
  [ -n "$normalized" ] || continue

  if [[ "$normalized" == platform/qt/* && "$file" != platform/qt/* && "$file" != app/* ]]; then
    report "$hit" "platform/qt/ is included only by platform/qt/, app/, tests/ and bench/"
    continue
  fi
  layer_rank "$file"
  own=$rank
  [ "$own" -ge 0 ] || continue
  if [ "$from_folder" -eq 0 ] && [[ "$normalized" =~ ^Q[A-Za-z] ]] &&
    [[ "$file" != platform/qt/* ]]; then
    report "$hit" "Qt is included only by platform/qt/"
    continue
  fi
  layer_rank "$normalized"
  if [ "$rank" -gt "$own" ]; then
    report "$hit" "${layers[$own]}/ may not include ${layers[$rank]}/ (this is $normalized)"
  fi
done < <(grep -rnE --include='*.cpp' --include='*.cc' --include='*.h' --include='*.hpp' \
  '^[[:space:]]*#[[:space:]]*include' "${present[@]}" "${others[@]}" || true)

if [ "$found" -ne 0 ]; then
  echo "Includes must run one way: platform/ <- context/ <- supervisor/ <- shell/ <- app/." >&2
  exit 1
fi
