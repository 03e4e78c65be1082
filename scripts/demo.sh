#!/usr/bin/env bash
# Installs what is missing, builds, and shows what the suite can do today.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
BIN=${KZ_BUILD_DIR:-build}/bin
exec bash scripts/demo-run.sh "$BIN"
