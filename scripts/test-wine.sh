#!/usr/bin/env bash
# Builds the Windows platform tests with mingw-w64 and runs them under Wine
# in a fresh prefix (headless; the tray test gets a virtual X display).
# Argument: the build directory (default build/wintest).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/wintest}

# The tests of the IPC pipe and the device probes link the cross-built
# libraries (built once per machine, then cached).
prefix=${VARNELL_WINDOWS_PREFIX:-$(bash scripts/windows-deps.sh | tail -1)}
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DVARNELL_WINDOWS_PLATFORM_TESTS=ON -DVARNELL_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0" -DCMAKE_C_FLAGS_DEBUG="-O0 -g0" >/dev/null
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
ctest --test-dir "$build" --output-on-failure -j1 --timeout 180 --output-junit ctest.xml |
  tee "$build/ctest.log" || status=$?
total=$(grep -cE 'Test +#' "$build/ctest.log" || true)
skipped=$(grep -cE 'Test +#.*(Skipped|Not Run)' "$build/ctest.log" || true)
echo "windows platform tests: $total run under Wine, $skipped of them skipped"
# Each skipped test says why in its output.
python3 - "$build/ctest.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    out = case.findtext("system-out") or ""
    for line in out.splitlines():
        if line.startswith("skipped under Wine: "):
            print(f"  {case.get('name')}: {line}")
PY
exit $status
