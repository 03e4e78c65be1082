#!/usr/bin/env bash
# Installs what is missing, builds the programs (not the tests), installs them
# into build/demo-install (cmake --install) and shows two systems exchanging
# mail (scripts/demo-run.sh).
# KZ_DEMO_SHOTS=DIR names the folder for the window pictures (default
# build/demo-pictures); KZ_JOBS=N the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD_DIR=${KZ_BUILD_DIR:-build}
JOBS=${KZ_JOBS:-$(nproc)}
echo "Building the programs into $BUILD_DIR (the first build takes a while)..."
cmake -S . -B "$BUILD_DIR" -G Ninja -DKZ_WERROR=ON > /dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target kz_installed > "$BUILD_DIR/demo-build.log" 2>&1 ||
  { tail -n 40 "$BUILD_DIR/demo-build.log"; echo "DEMO FAILED: the build (all of it in $BUILD_DIR/demo-build.log)"; exit 1; }
PREFIX="$BUILD_DIR/demo-install"
rm -rf "$PREFIX"
cmake --install "$BUILD_DIR" --prefix "$PREFIX" > /dev/null
echo "Installed into $PREFIX"
export KZ_DEMO_SHOTS=${KZ_DEMO_SHOTS:-$BUILD_DIR/demo-pictures}
exec bash scripts/demo-run.sh "$PREFIX"
