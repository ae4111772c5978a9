#!/usr/bin/env bash
# Builds every libFuzzer target (clang 16, with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each over its committed seed corpus
# for a given time:
#   bash scripts/fuzz.sh [SECONDS]        (default 600 per target)
# VARNELL_FUZZ_JOBS targets run at once (default: the number of cores);
# VARNELL_FUZZ_BUILD_DIR picks the build directory (default build/fuzz).
# New inputs go to a scratch corpus in the build directory, never into the
# committed seeds. A crash fails the run and leaves its reproducer as
# fuzz/<name>/crash-*: once fixed, move it into fuzz/<name>/corpus/ so that
# it stays a regression case. Prints "fuzz <name> runs <N>" per target.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
build=${VARNELL_FUZZ_BUILD_DIR:-build/fuzz}
jobs=${VARNELL_FUZZ_JOBS:-$(nproc)}

CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVARNELL_FUZZ=ON -DVARNELL_SANITIZE=ON -DVARNELL_TESTS=OFF >/dev/null

names=()
for list in fuzz/*/CMakeLists.txt; do
  names+=("$(basename "$(dirname "$list")")")
done
cmake --build "$build" --target "${names[@]/#/fuzz_}"

run_one() {
  local name=$1 seconds=$2 build=$3
  local bin="$build/fuzz/$name/fuzz_$name" scratch="$build/fuzz-corpus/$name" log="$build/fuzz-logs/$name.log"
  mkdir -p "$scratch" "$(dirname "$log")"
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
     -artifact_prefix="fuzz/$name/" "$scratch" "fuzz/$name/corpus" >"$log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz $name runs ${runs:-?}"
  else
    echo "fuzz $name FAILED (see $log):"
    grep -E "^==[0-9]+==ERROR|SUMMARY|Test unit written to|runtime error" "$log" | head -5 | sed 's/^/  /'
    return 1
  fi
}
export -f run_one

printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build"
