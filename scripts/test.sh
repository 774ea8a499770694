#!/usr/bin/env bash
# Installs what is missing, checks the format, builds with warnings as errors and runs every test;
# then the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan),
# and every fuzz target for a bounded time (build-fuzz, scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# The last line of a failed run names the step that failed, above whatever its output was.
step="installing what is missing"
trap 'status=$?; [ "$status" = 0 ] || echo "test: failed in $step (exit status $status)" >&2' EXIT
bash scripts/deps.sh --test
step="the format check"
bash scripts/check-format.sh
# Options given explicitly: a build folder configured by the run command must not switch tests off.
# A few test programs at a time: several tests time a site's answer against the window's own
# steps, and dozens of programs at once on a many-core machine starve them.
JOBS=$(nproc)
[ "$JOBS" -le 4 ] || JOBS=4
step="the suite pass"
start=$SECONDS
BUILD_DIR=${BUILD_DIR:-build} bash scripts/build.sh -DCS_BUILD_TESTS=ON -DCS_BUILD_BENCH=ON -DCS_WERROR=ON \
    -DCS_BUILD_FUZZ=ON -DCS_SANITIZE=OFF
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure --no-tests=error -j"$JOBS")
suite=$((SECONDS - start))

step="the sanitizer pass"
start=$SECONDS
BUILD_DIR=${ASAN_BUILD_DIR:-build-asan} bash scripts/build.sh -DCS_BUILD_TESTS=ON -DCS_BUILD_BENCH=OFF -DCS_WERROR=ON \
    -DCS_BUILD_FUZZ=ON -DCS_SANITIZE=ON
(cd "${ASAN_BUILD_DIR:-build-asan}" && ctest --output-on-failure --no-tests=error -j"$JOBS")
sanitized=$((SECONDS - start))

step="the fuzzing pass"
start=$SECONDS
bash scripts/fuzz.sh
fuzzed=$((SECONDS - start))
echo "test: suite ${suite}s, sanitizer build and run ${sanitized}s, fuzzing ${fuzzed}s"
