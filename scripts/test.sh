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
set -e
echo
grep -E "tests passed|tests failed" "$BUILD_DIR/ctest.log" | tail -n 1 || true
exit "$rc"
