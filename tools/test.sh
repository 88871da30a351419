#!/usr/bin/env bash
# Sets up the machine, checks formatting, then builds and runs every test three times: a normal
# build, AddressSanitizer with UndefinedBehaviorSanitizer, and ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
tools/check-format.sh

jobs=$(nproc)
for kind in normal address thread; do
  dir="build/test-$kind"
  sanitize=""
  [ "$kind" != normal ] && sanitize="$kind"
  echo "=== $kind build ==="
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBX_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j"$jobs")
done
