#!/usr/bin/env bash
# The suite's benchmarks in one run: every bench_* program of a build tree,
# ours beside its peer where it has one, printing every ratio.
#
#   scripts/bench.sh                 build Release in build-release/ and run all
#   BUILD_DIR=build scripts/bench.sh measure the tree named as it is: nothing is
#                                    configured or built, nothing written into it
#   scripts/bench.sh toss scan       run only the benchmarks whose names hold a word
#   scripts/bench.sh --list [WORDS]  name the benchmarks it would run, building nothing
#
# The figures depend on the machine and on what else runs on it; each
# benchmark says what it measures and how many rounds it takes, and the run
# ends with a summary of every line that carries a goal (met or NOT met).
set -euo pipefail
cd "$(dirname "$0")/.."

# A tree named by BUILD_DIR is measured as it stands (it may have been
# configured otherwise on purpose, or be in use); only the default one is built.
build_it=0
if [[ -z "${BUILD_DIR:-}" ]]; then
  BUILD_DIR=build-release
  build_it=1
fi
list=0
if [[ "${1:-}" == "--list" ]]; then
  list=1
  shift
fi

# Whether NAME (a bench_* program or a bench/*.sh script) is a benchmark the
# run takes: the test program and the helpers that the benchmarks start are
# built beside them under the same prefix, but are none.
selected() {
  local name=$1 w
  case "$name" in
    bench_tests | bench_helper_* | bench_peakrun) return 1 ;;
  esac
  (($# > 1)) || return 0
  shift
  for w in "$@"; do [[ "$name" == *"$w"* ]] && return 0; done
  return 1
}

if ((list)); then
  for b in "$BUILD_DIR"/bin/bench_*; do
    [[ -x "$b" ]] && selected "$(basename "$b")" "$@" && basename "$b"
  done
  for s in bench/*.sh; do
    [[ -f "$s" ]] && selected "$(basename "$s")" "$@" && basename "$s"
  done
  exit 0
fi

if ((build_it)); then
  export CCACHE_DIR=${CCACHE_DIR:-/work/.ccache} CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=1
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}"
  fi
  ninja -C "$BUILD_DIR" -j"${JOBS:-5}"
elif ! compgen -G "$BUILD_DIR/bin/bench_*" >/dev/null; then
  echo "bench.sh: $BUILD_DIR/bin holds no benchmark; build it first (or leave BUILD_DIR unset for build-release/)" >&2
  exit 2
fi

bin=$(cd "$BUILD_DIR/bin" && pwd)
status=0
ran=0
# Every benchmark's lines that carry a goal are gathered for the summary.
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for b in "$bin"/bench_*; do
  [[ -x "$b" ]] || continue
  name=$(basename "$b")
  selected "$name" "$@" || continue
  echo
  echo "=== $name"
  ran=$((ran + 1))
  if ! "$b" | tee >(grep -E '(met|NOT met)$' | sed "s/^/$name: /" >>"$summary"); then
    echo "!!! $name failed"
    echo "$name: FAILED" >>"$summary"
    status=1
  fi
done
# Benchmarks written as scripts get the build's programs in KZ_BIN_DIR.
for s in bench/*.sh; do
  [[ -f "$s" ]] || continue
  name=$(basename "$s")
  selected "$name" "$@" || continue
  echo
  echo "=== $name"
  ran=$((ran + 1))
  if ! KZ_BIN_DIR="$bin" bash "$s" | tee >(grep -E '(met|NOT met)$' | sed "s/^/$name: /" >>"$summary"); then
    echo "!!! $name failed"
    echo "$name: FAILED" >>"$summary"
    status=1
  fi
done
((ran > 0)) || { echo "no benchmark matched" >&2; exit 2; }
sleep 1  # the summary's writers finish after their benchmark
echo
echo "=== summary: the goals (ratio ours : peer; load at end: $(cut -d' ' -f1-3 /proc/loadavg))"
cat "$summary"
exit $status
