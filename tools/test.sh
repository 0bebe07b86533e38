#!/usr/bin/env bash
# Builds and runs every test: the C++ tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, each fuzz target for a short bounded time, and the
# front-end tests. Fails on the first failing stage.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash tools/setup.sh

jobs="$(nproc)"
fuzz_seconds="${MIREVO_FUZZ_SECONDS:-20}"

echo "== C++ tests (ASan + UBSan)"
# The test build lets WebKitWebDriver drive the program, so the end-to-end test runs too.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIREVO_SANITIZE=ON -DMIREVO_TEST_AUTOMATION=ON >/dev/null
cmake --build build/test -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Every test has a TIMEOUT of its own (cmake/mirevo.cmake); --timeout bounds any other.
ctest_log="build/test/ctest-output.log"
set +e
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 120 2>&1 | tee "$ctest_log"
ctest_status="${PIPESTATUS[0]}"
set -e
[ "$ctest_status" -eq 0 ] || { echo "C++ tests: FAILED"; exit "$ctest_status"; }

# A skipped test passes nothing: each one must be one that this machine cannot run
# (tools/skips.sh names them with their conditions).
source tools/skips.sh
cannot_run=()
wrongly_skipped=()
while IFS= read -r line; do
  if [[ "$line" =~ ^[[:space:]]*[0-9]+[[:space:]]-[[:space:]](.+)[[:space:]]\((Skipped|Disabled|Not[[:space:]]Run)\)$ ]]; then
    name="${BASH_REMATCH[1]}"
    name="${name%%  # GetParam() = *}"  # a parameterised case's name, without its value
    why="$(cannot_run_here "$name")"
    if [ -n "$why" ]; then
      cannot_run+=("$name: $why")
    else
      wrongly_skipped+=("$name (${BASH_REMATCH[2]})")
    fi
  fi
done < <(sed -n '/^The following tests did not run:/,/^$/p' "$ctest_log")
if [ ${#cannot_run[@]} -gt 0 ]; then
  echo "Tests that cannot run on this machine (tools/skips.sh):"
  printf '  %s\n' "${cannot_run[@]}"
fi
if [ ${#wrongly_skipped[@]} -gt 0 ]; then
  echo "FAILED: these tests did not run, and this machine can run them (see tools/skips.sh):"
  printf '  %s\n' "${wrongly_skipped[@]}"
  exit 1
fi

echo "== fuzz targets (${fuzz_seconds} s each)"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIREVO_FUZZ=ON -DMIREVO_APP=OFF \
      -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build build/fuzz -j "$jobs"
mapfile -t fuzzers < <(find build/fuzz/fuzz -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
fuzz_passed=0
fuzz_failed=0
if [ ${#fuzzers[@]} -gt 0 ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  pids=()
  for f in "${fuzzers[@]}"; do
    name="$(basename "$f")"
    mkdir -p "$work/$name"
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/$name/"
    (cd "$work" && "$here/$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 \
        -print_final_stats=0 "$work/$name" >"$work/$name.log" 2>&1) &
    pids+=("$!")
  done
  for i in "${!fuzzers[@]}"; do
    name="$(basename "${fuzzers[$i]}")"
    if wait "${pids[$i]}"; then
      fuzz_passed=$((fuzz_passed + 1))
      echo "fuzz $name: ok ($(grep -o 'Done [0-9]* runs' "$work/$name.log" | tail -1))"
    else
      fuzz_failed=$((fuzz_failed + 1))
      echo "fuzz $name: FAILED"
      tail -n 60 "$work/$name.log"
    fi
  done
fi
echo "fuzz: ${fuzz_passed} passed, ${fuzz_failed} failed"
[ "$fuzz_failed" -eq 0 ]

if [ -f ui/package.json ]; then
  echo "== front-end tests"
  # The page tests' fake bridge reads the command table that the test build wrote.
  export MIREVO_COMMAND_TABLE="$here/build/test/ui/command-table.json"
  ui_log="build/test/ui-tests-output.log"
  set +e
  (cd ui && npm test --silent) 2>&1 | tee "$ui_log"
  ui_status="${PIPESTATUS[0]}"
  set -e
  [ "$ui_status" -eq 0 ] || { echo "front-end tests: FAILED"; exit "$ui_status"; }
  # No front-end test may skip: each one runs on every machine that set-up prepared.
  if grep -Eq '^# (skipped|todo) [1-9]' "$ui_log"; then
    echo "FAILED: front-end tests were skipped or left to do:"
    grep -E '^# (skipped|todo) ' "$ui_log"
    exit 1
  fi
fi
