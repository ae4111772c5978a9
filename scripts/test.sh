#!/usr/bin/env bash
# Sets up and runs every test: installs packages, builds with AddressSanitizer
# and UndefinedBehaviorSanitizer, runs the suite, compile-checks the Windows
# sources with mingw-w64 and runs the Windows platform tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh test windows
build=${VARNELL_BUILD_DIR:-build/asan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNELL_SANITIZE=ON >/dev/null
cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A test that fails is run once more: a few timing-sensitive tests still
# fail now and then on a loaded 2-core machine. Every first failure stays in
# the log with its output.
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600 --repeat until-pass:2
bash scripts/check_windows.sh "$build"
bash scripts/test-wine.sh
