#!/usr/bin/env bash
# Sets up and runs every test: installs packages, builds with AddressSanitizer
# and UndefinedBehaviorSanitizer, runs the suite (the memory trimming test
# also without sanitizers), compile-checks the Windows sources with mingw-w64,
# runs the Windows platform tests under Wine, and the Windows end-to-end
# suite against varnell.exe installed from its MSI under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh test windows
build=${VARNELL_BUILD_DIR:-build/asan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNELL_SANITIZE=ON >/dev/null
cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600
# The sanitizers bring an allocator of their own, under which the heap
# trimming cannot be seen: that one test runs once more in a plain build.
plain=${VARNELL_PLAIN_BUILD_DIR:-build/plain}
cmake -S . -B "$plain" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$plain" --target utils_memtrim_test
ctest --test-dir "$plain" --output-on-failure -R '^utils_memtrim_test$'
bash scripts/check_windows.sh "$build"
bash scripts/test-wine.sh
VARNELL_BUILD_DIR=$build bash scripts/test-windows.sh
