#!/usr/bin/env bash
# scripts/bench.sh takes the benchmarks of the build tree, and only those: the
# test program and the helpers the benchmarks start share their bench_ prefix.
#   bench_list.sh SOURCE-DIR BUILD-DIR
set -euo pipefail
src=$1 build=$2
list=$(BUILD_DIR="$build" "$src/scripts/bench.sh" --list)
fail=0
for want in bench_toss_vs_crashmail bench_zmodem_bench bench_zmodem_ifcico bench_isam_bench bench_nodediff_apply \
  bench_nodelist_compile bench_reader_bulk; do
  if ! grep -qx "$want" <<<"$list"; then
    echo "missing from the benchmarks: $want"
    fail=1
  fi
done
for b in "$build"/bin/bench_tests "$build"/bin/bench_peakrun "$build"/bin/bench_helper_*; do
  [[ -e "$b" ]] || continue
  n=$(basename "$b")
  if grep -qx "$n" <<<"$list"; then
    echo "taken for a benchmark: $n"
    fail=1
  fi
done
exit $fail
