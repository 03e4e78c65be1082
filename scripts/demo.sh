#!/usr/bin/env bash
# Installs what is missing, builds the programs (not the tests), installs them
# into build/demo-install (cmake --install --strip) and shows two systems
# exchanging mail (scripts/demo-run.sh).
# A build tree that is configured already (the README's install made it) is
# used as it is: its options stay, so nothing is rebuilt that was built.
# KZ_BUILD_DIR=DIR names the build tree (default build); KZ_JOBS=N the build's
# parallel jobs (default half the cores); KZ_DEMO_SHOTS=DIR the folder for the
# window pictures (default build/demo-pictures).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD_DIR=${KZ_BUILD_DIR:-build}
CORES=$(nproc)
JOBS=${KZ_JOBS:-$(((CORES + 1) / 2))}
if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
  echo "Building the programs in $BUILD_DIR as it is configured (-j $JOBS)..."
else
  echo "Building the programs into $BUILD_DIR (-j $JOBS; the first build takes a while)..."
  cmake -S . -B "$BUILD_DIR" -G Ninja > /dev/null
fi
nice cmake --build "$BUILD_DIR" -j "$JOBS" --target kz_installed > "$BUILD_DIR/demo-build.log" 2>&1 ||
  { tail -n 40 "$BUILD_DIR/demo-build.log"; echo "DEMO FAILED: the build (all of it in $BUILD_DIR/demo-build.log)"; exit 1; }
PREFIX="$BUILD_DIR/demo-install"
rm -rf "$PREFIX"
cmake --install "$BUILD_DIR" --prefix "$PREFIX" --strip > /dev/null
echo "Installed into $PREFIX"
export KZ_DEMO_SHOTS=${KZ_DEMO_SHOTS:-$BUILD_DIR/demo-pictures}
exec bash scripts/demo-run.sh "$PREFIX"
