#!/usr/bin/env bash
# Builds and runs the program: only its own target, not the tests or the benchmarks.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target mirevo-desktop
exec build/release/app/mirevo-desktop "$@"
