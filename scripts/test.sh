#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, checks the format and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
bash scripts/check-format.sh
# Options given explicitly: a build folder configured by the run command must not switch tests off.
BUILD_DIR=${BUILD_DIR:-build} bash scripts/build.sh -DCS_BUILD_TESTS=ON -DCS_BUILD_BENCH=ON -DCS_WERROR=ON
cd "${BUILD_DIR:-build}"
ctest --output-on-failure --no-tests=error -j"$(nproc)"
