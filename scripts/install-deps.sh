#!/usr/bin/env bash
# Installs every Debian package and npm package the project needs. Safe to run more than once.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential cmake ninja-build pkg-config clang-format clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev nlohmann-json3-dev libfmt-dev libspdlog-dev libexpected-dev
  libsodium-dev libbrotli-dev brotli libcurl4-openssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libnotify-dev libglib2.0-bin
  xvfb xauth dbus dbus-x11 at-spi2-core chromium fonts-dejavu-core fonts-noto-color-emoji
  openssl sqlite3 python3 xdotool dunst desktop-file-utils
  # The end-to-end tests' desktop: a window manager and a panel whose tray hosts status-notifier
  # items.
  openbox xfce4-panel xfconf
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm packages, each folder from its committed lock file.
for dir in ui page; do
  if [ -f "$dir/package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
