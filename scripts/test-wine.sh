#!/usr/bin/env bash
# Builds the Windows platform tests with mingw-w64 and runs them under Wine
# in a fresh prefix (headless; the tray test gets a virtual X display).
# Argument: the build directory (default build/wintest).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/wintest}

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DVARNELL_WINDOWS_PLATFORM_TESTS=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build"

export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# wine64 without its recommended packages leaves its programs off PATH.
export PATH="$PATH:/usr/lib/wine"
wine=$(command -v wine64)
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"

xvfb_pid=
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
if command -v Xvfb >/dev/null 2>&1 && [ -z "${DISPLAY:-}" ]; then
  Xvfb :87 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=:87
fi

# The prefix is made first and the server kept alive across tests: a test
# that starts the server itself hangs on the pipes it inherits.
"$wine" wineboot -u >/dev/null 2>&1
wineserver -p || true

status=0
ctest --test-dir "$build" --output-on-failure -j1 --timeout 180 | tee "$build/ctest.log" || status=$?
skipped=$(grep -c "Skipped\|Not Run" "$build/ctest.log" || true)
echo "windows platform tests: $(grep -cE 'Test +#' "$build/ctest.log") run under Wine, $skipped skipped"
grep -A3 "Skipped" "$build/ctest.log" | grep -i "skip" || true
exit $status
