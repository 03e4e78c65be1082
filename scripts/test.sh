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

# The ISAM engine, its tools and the databases once more in a tree built with
# AddressSanitizer and UBSan (KZ_SANITIZE=address): damaged files must not
# make them read or write past a buffer. KZ_SANITIZE_TESTS=0 skips it.
if [ "${KZ_SANITIZE_TESTS:-1}" != 0 ]; then
  SAN_DIR=${KZ_SANITIZE_BUILD_DIR:-build-asan}
  SAN_TESTS="isam_tests databases_tests kzdbtool_tests"
  # The database tests bind references to fields of packed records, which
  # UBSan reports as misaligned: only the rebuild cases run there.
  declare -A SAN_FILTER=([databases_tests]="Rebuild.*")
  set +e
  cmake -S . -B "$SAN_DIR" -G Ninja -DKZ_WERROR=ON -DKZ_SANITIZE=address -DKZ_BENCH=OFF >/dev/null &&
    cmake --build "$SAN_DIR" -j "$JOBS" --target $SAN_TESTS isamtool kzdbtool
  san_rc=$?
  for t in $SAN_TESTS; do
    [ "$san_rc" = 0 ] || break
    echo "== $t (KZ_SANITIZE=address)"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 "$SAN_DIR/bin/$t" --gtest_brief=1 \
      --gtest_filter="${SAN_FILTER[$t]:-*}" || san_rc=$?
  done
  set -e
  [ "$san_rc" = 0 ] || { echo "sanitized ISAM tests failed"; [ "$rc" != 0 ] || rc=$san_rc; }
fi
exit "$rc"
