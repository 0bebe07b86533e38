#!/usr/bin/env bash
# Builds and runs the program.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
for program in build/release/app/mirevo-desktop build/release/tools/mirevo-server; do
  if [ -x "$program" ]; then
    exec "$program" "$@"
  fi
done
echo "run: the build has no program to run yet" >&2
exit 1
