#!/usr/bin/env bash
# Installs what is missing, builds, and starts the workbench.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh -DCS_BUILD_TESTS=OFF -DCS_BUILD_BENCH=OFF
exec "${BUILD_DIR:-build}/src/korvanesti-cs"
