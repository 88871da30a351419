#!/usr/bin/env bash
# Sets up the machine, builds the program and the demo agent, puts them side by side in
# build/run/demo and starts the program there. Arguments are passed on (e.g. --minimized).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: start this from a desktop session, or under a virtual one, e.g." >&2
  echo "  xvfb-run -a -s '-screen 0 1280x1024x24' sh -c 'trayer --edge top & tools/run.sh'" >&2
  exit 1
fi

dir=build/run
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBX_SANITIZE= >/dev/null
cmake --build "$dir" -j"$(nproc)" --target brelnovax-frp brelnovax-agent
# The program looks for the agent beside its own executable. Renamed into place, so that a copy
# still running from an earlier start does not block the new one.
cp "$dir/app/brelnovax-frp" "$dir/demo/.brelnovax-frp.new"
mv -f "$dir/demo/.brelnovax-frp.new" "$dir/demo/brelnovax-frp"

if [ "$(id -u)" -eq 0 ] && [ -z "${QTWEBENGINE_DISABLE_SANDBOX:-}" ]; then
  # Chromium's sandbox cannot run as root; as a normal user the sandbox stays on.
  echo "Running as root: the web engine's sandbox is turned off for this run." >&2
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
exec "$dir/demo/brelnovax-frp" "$@"
