#!/usr/bin/env bash
# Configures and builds the suite into ${KZ_BUILD_DIR:-build}.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${KZ_BUILD_DIR:-build}
JOBS=${KZ_JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DKZ_WERROR=ON "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
