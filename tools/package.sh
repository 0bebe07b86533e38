#!/usr/bin/env bash
# Builds the program and makes its two release files in build/release/packages: the Debian
# package and the per-user release archive.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/tools/build_program.sh"
# The package target packs what the tree has built; it builds nothing itself.
cmake --build "$here/build/release" --target package
ls -1 "$here"/build/release/packages/*.deb "$here"/build/release/packages/*.tar.xz
