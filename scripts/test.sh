#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
BUILD_DIR=${KZ_BUILD_DIR:-build}
JOBS=${KZ_JOBS:-$(nproc)}
set +e
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 900 2>&1 | tee "$BUILD_DIR/ctest.log"
rc=${PIPESTATUS[0]}
echo
grep -E "tests passed|tests failed" "$BUILD_DIR/ctest.log" | tail -n 1 || true

# ctest runs each test in a process of its own; every binary must also pass
# whole, in one process, in shuffled order (state one test leaves for another
# shows only so). The binaries run side by side, as ctest runs them.
mkdir -p "$BUILD_DIR/whole"
whole_rc=0
find "$BUILD_DIR/bin" -maxdepth 1 -type f -name '*_tests' -perm -u+x -print0 |
  xargs -0 -r -n 1 -P "$JOBS" sh -c '
    log="$0/whole/$(basename "$1").log"
    if timeout 1800 "$1" --gtest_shuffle --gtest_brief=1 >"$log" 2>&1; then
      echo "whole run passed: $(basename "$1")"
    else
      echo "WHOLE RUN FAILED: $(basename "$1") (see $log)"; tail -n 20 "$log"; exit 1
    fi' "$BUILD_DIR" || whole_rc=1
set -e
if [ "$rc" -eq 0 ] && [ "$whole_rc" -ne 0 ]; then rc=1; fi
exit "$rc"
