#!/usr/bin/env bash
# Builds and runs the program: only its own target, not the tests or the benchmarks.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/tools/build_program.sh"
exec "$here/build/release/app/mirevo-desktop" "$@"
