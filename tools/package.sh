#!/usr/bin/env bash
# Builds the program and makes its two release files in build/release/packages: the Debian
# package and the per-user release archive. Only the program's target is built.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target mirevo-desktop
# The package target packs what the tree has built; it builds nothing itself.
cmake --build build/release --target package
ls -1 "$here"/build/release/packages/*.deb "$here"/build/release/packages/*.tar.xz
