#!/usr/bin/env bash
# Runs the concurrency tests (label "concurrency": each with the shared pool
# at one thread and at two) over and over beside a CPU load, until one fails
# or each has passed REPEAT times (200 by default). A failure is a finding:
# its output is printed and the script ends with ctest's status.
#
#   scripts/stress.sh [ctest -R regex]      e.g. scripts/stress.sh utils_events
#   REPEAT=50 LOAD=2 NICE=10 scripts/stress.sh
#   BUILD=0 scripts/stress.sh    (the tests are built already)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VARNELL_BUILD_DIR:-build/asan}
repeat=${REPEAT:-200}
load=${LOAD:-$(nproc)}
if [[ ${BUILD:-1} != 0 ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNELL_SANITIZE=ON >/dev/null
  cmake --build "$build"
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Busy loops, one per core by default, competing with the tests for every
# core, so that a thread is taken off its core at any step.
pids=()
stop_load() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_load EXIT
for ((i = 0; i < load; i++)); do
  nice -n "${NICE:-0}" bash -c 'while :; do :; done' &
  pids+=("$!")
done

args=(--test-dir "$build" -L concurrency --output-on-failure --timeout 600 --repeat "until-fail:$repeat")
if [[ $# -gt 0 ]]; then args+=(-R "$1"); fi
start=$(date +%s)
status=0
ctest "${args[@]}" || status=$?
echo "stress: ${repeat} runs per test beside ${load} busy loops, $(( $(date +%s) - start )) s, status ${status}"
exit "$status"
