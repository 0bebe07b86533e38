#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test Mirevo.
# Safe to run again: it only installs packages that are missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # toolchain
  cmake ninja-build g++ pkg-config clang-19 libclang-rt-19-dev
  # libraries
  libssl-dev libasio-dev nlohmann-json3-dev libqrcodegencpp-dev libcurl4-openssl-dev libicu-dev
  libbrotli-dev libarchive-dev libpng-dev libgtest-dev libgmock-dev libbenchmark-dev libgtk-3-dev
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libx11-dev libxtst-dev
  # test tools
  xvfb xauth dbus-x11 webkit2gtk-driver dunst python3-dbusmock python3-gi x11-utils zbar-tools librsvg2-bin
  minisign chromium iproute2
  # packaging checks: the desktop entry, the metainfo, the Debian package (Depends through
  # dpkg-shlibdeps, which reads the program with file)
  desktop-file-utils appstream lintian dpkg-dev file
  # fonts the pages need on a bare machine: DejaVu for Latin, Cyrillic and Arabic, and one
  # CJK font with kana and Hangul for Japanese and Korean
  fonts-dejavu-core fonts-wqy-microhei
)
# The machine image ships Node.js with npm; a bare Debian gets Debian's.
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front-end test tools (node's test runner needs nothing; the page tests need playwright-core).
if [ -f "$here/ui/package.json" ]; then
  if [ ! -d "$here/ui/node_modules" ] || [ "$here/ui/package-lock.json" -nt "$here/ui/node_modules" ]; then
    (cd "$here/ui" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$here/ui/node_modules"
  fi
fi
