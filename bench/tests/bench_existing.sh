#!/usr/bin/env bash
# scripts/bench.sh given BUILD_DIR measures that tree as it stands: it neither
# configures nor builds it (a build.ninja that ninja cannot read stays unread),
# runs each benchmark there, goes on after one that fails, and sums up.
#   bench_existing.sh SOURCE-DIR
set -euo pipefail
src=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir "$tree/bin"
echo 'this is no ninja file' >"$tree/build.ninja"
cat >"$tree/bin/bench_a_fails" <<'B'
#!/bin/sh
echo "a row before the failure                 >= 1.00: met"
exit 1
B
cat >"$tree/bin/bench_b_works" <<'B'
#!/bin/sh
echo "a row of the second benchmark            >= 1.00: NOT met"
B
chmod +x "$tree/bin/bench_a_fails" "$tree/bin/bench_b_works"
state() { find "$tree" -printf '%p %T@ %s\n' | sort; }
before=$(state)
rc=0
out=$(cd "$src" && BUILD_DIR="$tree" scripts/bench.sh 2>&1) || rc=$?
fail=0
check() { grep -qF -- "$1" <<<"$out" || { echo "missing from the run's output: $1"; fail=1; }; }
[[ $rc == 1 ]] || { echo "exit code $rc, not 1 (one benchmark failed)"; fail=1; }
check "bench_a_fails: a row before the failure"
check "bench_a_fails: FAILED"
check "bench_b_works: a row of the second benchmark"
[[ "$(state)" == "$before" ]] || { echo "the tree was written to"; fail=1; }
if ((fail)); then
  echo "$out"
  exit 1
fi
# A tree without benchmarks is named, not built.
empty=$tree/empty
mkdir "$empty"
rc=0
out=$(cd "$src" && BUILD_DIR="$empty" scripts/bench.sh 2>&1) || rc=$?
[[ $rc == 2 ]] || { echo "an empty tree: exit code $rc, not 2"; fail=1; }
[[ -z "$(ls -A "$empty")" ]] || { echo "an empty tree was configured or built"; fail=1; }
((fail)) && echo "$out"
exit $fail
