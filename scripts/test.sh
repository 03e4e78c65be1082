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

# ---- ThreadSanitizer tree: the mailer's threading tests ----------------------
# A second tree built with -DKZ_TSAN=ON holds only mailer_tests and what it
# links; the line mailbox, line log, controller start-up and manual clock
# tests run there.
# Set KZ_SKIP_TSAN=1 to leave it out.
if [ "${KZ_SKIP_TSAN:-0}" != 1 ]; then
  TSAN_DIR=${KZ_TSAN_BUILD_DIR:-build-tsan}
  set +e
  (
    set -e
    cmake -S . -B "$TSAN_DIR" -G Ninja -DKZ_WERROR=ON -DKZ_TSAN=ON -DKZ_BENCH=OFF >/dev/null
    cmake --build "$TSAN_DIR" -j "$JOBS" --target mailer_tests vmodem
    TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$TSAN_DIR/bin/mailer_tests" \
      --gtest_filter='LineRec*:LineLog*:Controller*:IdleStatusText*:ScriptedRemote*'
  ) 2>&1 | tee "$BUILD_DIR/tsan.log"
  tsan_rc=${PIPESTATUS[0]}
  set -e
  if [ "$tsan_rc" != 0 ]; then
    echo "ThreadSanitizer tree: FAILED (see $BUILD_DIR/tsan.log)"
    rc=1
  else
    echo "ThreadSanitizer tree: passed"
  fi
fi
exit "$rc"
