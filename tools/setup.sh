#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need, when any is missing.
set -euo pipefail

packages=(
  # tools/test.sh builds with Ninja; plain `cmake` builds (tools/run.sh, the README) with make.
  g++ cmake ninja-build make pkg-config
  libgtest-dev
  nlohmann-json3-dev libicu-dev libbrotli-dev libpng-dev zlib1g-dev
  clang-format
  qt6-base-dev qt6-webengine-dev
  # The GUI tests and the desktop benchmark link libX11 and start Xvfb, trayer and xdotool;
  # xvfb-run (the README's way to run the program without a display) needs xauth.
  libx11-dev xvfb xauth trayer xdotool
  # The program's own texts are Chinese.
  fonts-wqy-microhei
  # Node.js runs the URL differential test and the page scripts; GLib's gio starts the
  # start-at-login entry in its test.
  nodejs libglib2.0-bin
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
