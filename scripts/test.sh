#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
# Where the time goes: each phase's end, in seconds since the start.
phase() { echo "test.sh: $1 at ${SECONDS} s"; }
phase "main tree built"
BUILD_DIR=${KZ_BUILD_DIR:-build}
JOBS=${KZ_JOBS:-$(nproc)}
TSAN_DIR=${KZ_TSAN_BUILD_DIR:-build-tsan}
SAN_DIR=${KZ_SANITIZE_BUILD_DIR:-build-asan}
SAN_TESTS="isam_tests databases_tests kzdbtool_tests engine_tests tic_tests hostserver_tests"

# The two sanitizer trees are built while the main tree's tests run: those
# wait on child processes, peers and timers most of the time, and the builds,
# at a lower priority, take what the tests leave of the processors. The trees'
# own tests wait for the end of the CTest run (the file ctest.done) and then
# run beside the whole-binary runs, which also mostly wait. Builds, tests,
# their output and exit codes land in BUILD_DIR; the main shell prints the
# output once the whole runs are done.
sanitizer_builds() {
  set +e  # each build reports its own exit code
  if [ "${KZ_SKIP_TSAN:-0}" != 1 ]; then
    { cmake -S . -B "$TSAN_DIR" -G Ninja -DKZ_WERROR=ON -DKZ_TSAN=ON -DKZ_BENCH=OFF > /dev/null &&
        cmake --build "$TSAN_DIR" -j "$JOBS" --target mailer_tests controller_tests vmodem engine_tests; } \
      > "$BUILD_DIR/tsan-build.log" 2>&1
    echo $? > "$BUILD_DIR/tsan-build.rc"
  fi
  if [ "${KZ_SANITIZE_TESTS:-1}" != 0 ]; then
    # shellcheck disable=SC2086
    { cmake -S . -B "$SAN_DIR" -G Ninja -DKZ_WERROR=ON -DKZ_SANITIZE=address -DKZ_BENCH=OFF > /dev/null &&
        cmake --build "$SAN_DIR" -j "$JOBS" --target $SAN_TESTS isamtool kzdbtool qoserver fuzz_replays; } \
      > "$BUILD_DIR/asan-build.log" 2>&1
    echo $? > "$BUILD_DIR/asan-build.rc"
  fi
}

# ---- ThreadSanitizer tree: the mailer's and the tosser's threading tests ----
# A second tree built with -DKZ_TSAN=ON holds only mailer_tests,
# controller_tests, engine_tests and what they link; the line mailbox, line
# log, controller start-up, manual clock and answer detection tests run
# there, the windows beside running line threads (only tests that start no Qt
# thread: the Qt libraries are not built with the sanitizer, so their own
# threads give false reports), and the toss (its post and finishing threads
# and the journal spare they share).
# Set KZ_SKIP_TSAN=1 to leave it out. Output in tsan.log, exit code in tsan.rc.
tsan_tests() {
  (
    cat "$BUILD_DIR/tsan-build.log"
    [ "$(cat "$BUILD_DIR/tsan-build.rc" 2> /dev/null)" = 0 ] || { echo "the ThreadSanitizer tree did not build"; exit 1; }
    set -e
    TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$TSAN_DIR/bin/mailer_tests" \
      --gtest_filter='LineRec*:LineLog*:Controller*:IdleStatusText*:ScriptedRemote*:AnswerDetect*'
    TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$TSAN_DIR/bin/controller_tests" \
      --gtest_filter='LiveLines*'
    TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$TSAN_DIR/bin/engine_tests" --gtest_filter='Toss*'
  ) > "$BUILD_DIR/tsan.log" 2>&1
  echo $? > "$BUILD_DIR/tsan.rc"
}

# Every fuzz target's saved inputs through its entry point, as the fuzzer
# runs them (fuzz_replay_<name>, fuzz/replay_main.cpp), in the sanitizer tree:
# a target that no longer builds, or that stops on an input of its own corpus,
# fails the run. The targets are found by rule, not by a list: every folder
# fuzz/*/corpus must have its replay (kz_add_fuzz_target makes it).
fuzz_replays() {
  local list="$SAN_DIR/fuzz_replays.txt" known corpus bin rc=0
  [ -f "$list" ] || { echo "$list is missing: the fuzz replays were not configured"; return 1; }
  known=$(while read -r bin corpus; do realpath -m "$corpus"; done < "$list")
  for corpus in fuzz/*/corpus; do
    grep -qxF "$(realpath "$corpus")" <<< "$known" ||
      { echo "$corpus has no replay: make its target with kz_add_fuzz_target (fuzz/CMakeLists.txt)"; rc=1; }
  done
  while read -r bin corpus; do
    echo "== $(basename "$bin") (KZ_SANITIZE=address)"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 "$bin" "$corpus" < /dev/null || rc=1
  done < "$list"
  return "$rc"
}

# The ISAM engine, its tools, the databases, the mail engine, the TIC
# processor and the host stand-in (its tests start the instrumented
# qoserver) once more in a tree built with
# AddressSanitizer and UBSan (KZ_SANITIZE=address): damaged files must not
# make them read or write past a buffer, and undefined behaviour in their
# normal runs (a null source handed to memmove, a reference to a misaligned
# field of a packed record) fails a test. Every fuzz corpus is replayed there
# too (fuzz_replays). KZ_SANITIZE_TESTS=0 skips it.
# Output in asan.log, exit code in asan.rc.
asan_tests() {
  # The database tests bind references to fields of packed records, which
  # UBSan reports as misaligned: only the rebuild cases run there.
  declare -A SAN_FILTER=([databases_tests]="Rebuild.*")
  local build_rc san_rc t
  build_rc=$(cat "$BUILD_DIR/asan-build.rc" 2> /dev/null || echo 1)
  san_rc=$build_rc
  {
    [ "$build_rc" = 0 ] || { cat "$BUILD_DIR/asan-build.log"; echo "the AddressSanitizer tree did not build"; }
    for t in $SAN_TESTS; do
      [ "$san_rc" = 0 ] || break
      echo "== $t (KZ_SANITIZE=address)"
      ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 "$SAN_DIR/bin/$t" --gtest_brief=1 \
        --gtest_filter="${SAN_FILTER[$t]:-*}" || san_rc=$?
    done
    if [ "$build_rc" = 0 ]; then
      fuzz_replays || san_rc=1
    fi
  } > "$BUILD_DIR/asan.log" 2>&1
  echo "$san_rc" > "$BUILD_DIR/asan.rc"
}

sanitizer_trees() {
  set +e
  renice -n 10 -p "$BASHPID" > /dev/null 2>&1
  sanitizer_builds
  phase "sanitizer trees built" > "$BUILD_DIR/sanitizer-phase.log"
  while [ ! -e "$BUILD_DIR/ctest.done" ]; do
    kill -0 $$ 2> /dev/null || exit 1  # the main run is gone
    sleep 1
  done
  [ "${KZ_SKIP_TSAN:-0}" = 1 ] || tsan_tests
  [ "${KZ_SANITIZE_TESTS:-1}" = 0 ] || asan_tests
}
rm -f "$BUILD_DIR"/{tsan-build,asan-build,tsan,asan}.rc "$BUILD_DIR/ctest.done" "$BUILD_DIR/sanitizer-phase.log"
sanitizer_trees &
SAN_TREES=$!

# ctest runs each test in a process of its own; every binary must also pass
# whole, in one process, in shuffled order (state one test leaves for another
# shows only so). The binaries run side by side, as ctest runs them, the
# longest first, so that the last one to finish does not start last: by what
# an earlier ctest run of this tree measured of their tests, or, in a tree
# never run, by how many tests each holds. The longest one's whole run takes
# longer than the CTest run itself (its tests wait on real peers' timers), so
# it starts beside the CTest run; the others follow it.
mkdir -p "$BUILD_DIR/whole"
whole_rc=0
python3 - "$BUILD_DIR" > "$BUILD_DIR/whole/order" << 'PY'
import json, os, subprocess, sys
build = sys.argv[1]
bindir = os.path.join(build, "bin")
bins = sorted(os.path.join(bindir, f) for f in os.listdir(bindir)
              if f.endswith("_tests") and os.access(os.path.join(bindir, f), os.X_OK))
cost = {os.path.realpath(b): 0.0 for b in bins}
count = dict(cost)
try:
    tests = json.loads(subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                                      capture_output=True, text=True, check=True).stdout)["tests"]
    binary = {t["name"]: os.path.realpath(t["command"][0]) for t in tests if t.get("command")}
    for b in binary.values():
        if b in count:
            count[b] += 1
    with open(os.path.join(build, "Testing", "Temporary", "CTestCostData.txt")) as f:
        for line in f:
            words = line.split()
            if line.startswith("---"):
                break
            if len(words) == 3 and binary.get(words[0]) in cost:
                cost[binary[words[0]]] += float(words[2])
except (OSError, ValueError, KeyError, subprocess.CalledProcessError):
    pass  # nothing measured: the order falls back to the counts, or stays as listed
measured = any(cost.values())
for b in sorted(bins, key=lambda b: -(cost if measured else count)[os.path.realpath(b)]):
    print(b)
PY
# One binary's whole run, its log in whole/; exit code 1 when it failed.
cat > "$BUILD_DIR/whole/run.sh" << 'SH'
log="$1/whole/$(basename "$2").log"
if timeout 1800 "$2" --gtest_shuffle --gtest_brief=1 >"$log" 2>&1; then
  echo "whole run passed: $(basename "$2")"
else
  echo "WHOLE RUN FAILED: $(basename "$2") (see $log)"; tail -n 20 "$log"; exit 1
fi
SH
first_whole=$(head -n 1 "$BUILD_DIR/whole/order")
if [ -n "$first_whole" ]; then
  sh "$BUILD_DIR/whole/run.sh" "$BUILD_DIR" "$first_whole" > "$BUILD_DIR/whole/first.out" 2>&1 &
  FIRST_WHOLE=$!
fi

set +e
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 900 2>&1 | tee "$BUILD_DIR/ctest.log"
rc=${PIPESTATUS[0]}
echo
grep -E "tests passed|tests failed" "$BUILD_DIR/ctest.log" | tail -n 1 || true
touch "$BUILD_DIR/ctest.done"
phase "CTest run done"

tail -n +2 "$BUILD_DIR/whole/order" | tr '\n' '\0' |
  xargs -0 -r -n 1 -P "$JOBS" sh "$BUILD_DIR/whole/run.sh" "$BUILD_DIR" || whole_rc=1
if [ -n "$first_whole" ]; then
  wait "$FIRST_WHOLE" || whole_rc=1
  cat "$BUILD_DIR/whole/first.out"
fi
set -e
if [ "$rc" -eq 0 ] && [ "$whole_rc" -ne 0 ]; then rc=1; fi

phase "whole runs done"
wait "$SAN_TREES" || true
cat "$BUILD_DIR/sanitizer-phase.log" 2> /dev/null
phase "sanitizer trees' tests done"
if [ "${KZ_SKIP_TSAN:-0}" != 1 ]; then
  cat "$BUILD_DIR/tsan.log" 2> /dev/null
  if [ "$(cat "$BUILD_DIR/tsan.rc" 2> /dev/null)" != 0 ]; then
    echo "ThreadSanitizer tree: FAILED (see $BUILD_DIR/tsan.log)"
    rc=1
  else
    echo "ThreadSanitizer tree: passed"
  fi
fi
if [ "${KZ_SANITIZE_TESTS:-1}" != 0 ]; then
  cat "$BUILD_DIR/asan.log" 2> /dev/null
  san_rc=$(cat "$BUILD_DIR/asan.rc" 2> /dev/null || echo 1)
  [ "$san_rc" = 0 ] || { echo "sanitized tests failed (see $BUILD_DIR/asan.log)"; [ "$rc" != 0 ] || rc=$san_rc; }
fi
# The closing line that counts: ctest's summary, then the verdict of the whole run.
echo
grep -E "tests passed|tests failed" "$BUILD_DIR/ctest.log" | tail -n 1 || true
[ "$rc" = 0 ] && echo "scripts/test.sh: every check passed" || echo "scripts/test.sh: FAILED"
exit "$rc"
