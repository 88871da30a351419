#!/usr/bin/env bash
# Fails when an include runs against the layers. Each folder may include its own headers and those
# of the folders before it, never those after it:
#   platform/ <- context/ <- supervisor/ <- shell/ <- app/
# and Qt's headers appear only in the Qt backend, platform/qt/.
# Checks the tree at the given folder, the repository by default.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

layers=(platform context supervisor shell app)
include='^[[:space:]]*#[[:space:]]*include[[:space:]]*'
sources=(--include='*.cpp' --include='*.cc' --include='*.h' --include='*.hpp')
found=0

report() {  # grep's "file:line:text" lines, then why they are wrong
  local why=$1 hit
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    echo "$hit"
    echo "  ^ $why"
    found=1
  done
}

for i in "${!layers[@]}"; do
  layer=${layers[$i]}
  later=("${layers[@]:$((i + 1))}")
  [ -d "$layer" ] && [ ${#later[@]} -gt 0 ] || continue
  alternatives=$(IFS='|' && echo "${later[*]}")
  report "$layer/ may not include $(IFS=',' && echo "${later[*]}" | sed 's/,/\/, /g')/" < <(
    grep -rnE "${sources[@]}" "${include}[\"<](${alternatives})/" "$layer" || true)
done

present=()
for layer in "${layers[@]}"; do [ -d "$layer" ] && present+=("$layer"); done
if [ ${#present[@]} -gt 0 ]; then
  report "Qt is included only by platform/qt/" < <(
    grep -rnE "${sources[@]}" "${include}<Q[A-Za-z]" "${present[@]}" | grep -v '^platform/qt/' ||
      true)
fi

if [ "$found" -ne 0 ]; then
  echo "Includes must run one way: platform/ <- context/ <- supervisor/ <- shell/ <- app/." >&2
  exit 1
fi
