#!/usr/bin/env bash
# The demonstration proper, run by scripts/demo.sh after the build. Argument: the bin directory.
# Each step says what it shows; later steps are added as the suite grows.
set -euo pipefail
BIN=$(cd "$1" && pwd)
WORK=$(mktemp -d /tmp/kzdemo.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
step() { printf '\n== %s\n' "$*"; }

step "Platform layer: the tests of libkzplatform.so (locks, registry, processes, clock ...)"
"$BIN/platform_tests" --gtest_brief=1 | tail -n 3

step "Foundation units: short strings, record text fields, string lists, bit sets, base-36 names"
"$BIN/common_tests" --gtest_brief=1 --gtest_filter='StrLib*:ShortStr*:StrList*:BitSet*:Base36*:NumLib*' | tail -n 3

echo
echo "Demo finished. See README.md for what works today."
