#!/usr/bin/env bash
# Fuzzes every target of tests/fuzz (and those other parts add) for FUZZ_SECONDS each (20), with
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, starting from the committed seeds.
# Builds with clang into build-fuzz (or $FUZZ_BUILD_DIR). Without clang the targets are plain
# programs that run each seed once. A crash, a broken check or undefined behaviour fails.
# New inputs and crash files stay in build-fuzz/fuzz-work/<target>/, never in the seed folders.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-20}
JOBS=${FUZZ_JOBS:-2}

if command -v clang++ >/dev/null; then
    export CC=clang CXX=clang++
else
    echo "fuzz: clang++ is missing; every target only runs its seeds" >&2
fi
cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCS_WERROR=ON -DCS_SANITIZE=ON -DCS_BUILD_FUZZ=ON \
    -DCS_BUILD_TESTS=OFF -DCS_BUILD_BENCH=OFF >/dev/null
cmake --build "$B" -j"$(nproc)" --target cs_fuzz_all
libfuzzer=0
grep -q '^CS_HAVE_LIBFUZZER:INTERNAL=1' "$B/CMakeCache.txt" && libfuzzer=1

WORK=$B/fuzz-work
rm -rf "$WORK"
mkdir -p "$WORK/tmp"
# The build folder may be given relative to the clone or as an absolute path.
TMPDIR=$(cd "$WORK/tmp" && pwd)
export TMPDIR
# Leaks are not looked for while fuzzing: matching them against Qt's own (tests/lsan.supp) needs the
# slow unwinder, which costs most of the speed, and Qt's font caches look leaked while a window's
# process lives. The sanitizer suite checks every seed for leaks instead (fuzz_*_corpus).
export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

run_target() {
    local name=$1 program=$2 seeds=$3 dict=${4:-}
    local dir=$WORK/$name
    local extra=()
    [ -z "$dict" ] || extra+=(-dict="$dict")
    mkdir -p "$dir/corpus" "$dir/crashes"
    local start=$SECONDS
    if [ "$libfuzzer" = 1 ]; then
        "$program" -max_total_time="$SECONDS_EACH" -timeout=20 -print_final_stats=1 \
            -artifact_prefix="$dir/crashes/" "${extra[@]}" "$dir/corpus" "$seeds" >"$dir/fuzz.log" 2>&1 || {
            echo "FAIL $name: see $dir/fuzz.log and $dir/crashes/"; tail -40 "$dir/fuzz.log"; return 1; }
        local runs corpus
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz.log" | tail -1)
        corpus=$(grep -a 'DONE' "$dir/fuzz.log" | tail -1 | sed -n 's/.* corp: \([^ ]*\) .*/\1/p')
        printf 'fuzz %-14s %8s runs in %3ss, corpus %s inputs/bytes from %s seeds\n' "$name" "$runs" \
            "$((SECONDS - start))" "$corpus" "$(find "$seeds" -type f | wc -l)"
    else
        "$program" "$seeds" >"$dir/replay.log" 2>&1 || {
            echo "FAIL $name: see $dir/replay.log"; tail -40 "$dir/replay.log"; return 1; }
        echo "fuzz $name: $(tail -1 "$dir/replay.log")"
    fi
}

failed=0
pids=()
while read -r name program seeds dict; do
    [ -n "$name" ] || continue
    run_target "$name" "$program" "$seeds" "$dict" &
    pids+=($!)
    if [ ${#pids[@]} -ge "$JOBS" ]; then
        wait "${pids[0]}" || failed=1
        pids=("${pids[@]:1}")
    fi
done <"$B/fuzz-targets.txt"
for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
done
exit $failed
