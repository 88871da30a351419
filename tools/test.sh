#!/usr/bin/env bash
# Checks formatting, then builds and runs every test three times: a normal build (which also
# builds the benchmarks, without running them), AddressSanitizer with UndefinedBehaviorSanitizer,
# and ThreadSanitizer. Then compiles the Release build that the README's benchmark commands make,
# tests and benchmarks included, without running it. Warnings are errors in all of them.
# Installs nothing: tools/setup.sh does, once per machine.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/check-format.sh

# New build folders use Ninja, which starts compiling a target's files without waiting for the
# libraries it links; a folder made earlier keeps the generator it was made with.
if command -v ninja >/dev/null; then export CMAKE_GENERATOR=Ninja; fi

jobs=$(nproc)
for kind in normal address thread; do
  dir="build/test-$kind"
  sanitize="" benchmarks=ON
  if [ "$kind" != normal ]; then sanitize="$kind" benchmarks=OFF; fi
  echo "=== $kind build ==="
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBX_SANITIZE="$sanitize" \
    -DBX_BUILD_TESTS=ON -DBX_BUILD_BENCHMARKS="$benchmarks" -DBX_WERROR=ON >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j"$jobs")
done

# The optimiser of a Release build warns about code that the builds above pass: compiled once,
# so that the README's benchmark build keeps building.
echo "=== release build (compiled only) ==="
cmake -S . -B build/test-release -DCMAKE_BUILD_TYPE=Release -DBX_SANITIZE= \
  -DBX_BUILD_TESTS=ON -DBX_BUILD_BENCHMARKS=ON -DBX_WERROR=ON >/dev/null
cmake --build build/test-release -j"$jobs"
