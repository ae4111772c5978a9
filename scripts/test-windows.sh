#!/usr/bin/env bash
# Builds the whole varnell.exe for 64-bit Windows with mingw-w64 and runs its
# end-to-end suite under Wine against the Linux sandbox controller, gateway
# and sample services on loopback (tests/e2e-windows): sign-in with a code
# over the plugin pipes, curl through the SOCKS5 port and the HTTP proxy,
# dig against the DNS server, the dashboard page and gRPC-web.
#
# Wine cannot show the VPN (there is no Wintun driver; the suite checks the
# clear error), real elevation (runas just runs), named pipe access control,
# SO_EXCLUSIVEADDRUSE or SIO_UDP_CONNRESET: docs/WINDOWS.md says how to check
# those on a Windows machine.
#
# The cross-built libraries are cached (scripts/windows-deps.sh), so only the
# first run on a machine pays for them. Environment:
#   VARNELL_WIN_BUILD_DIR  the Windows build (default build/win)
#   VARNELL_BUILD_DIR      the native build that provides the sandbox
#                          (default build/asan, the one scripts/test.sh makes)
set -euo pipefail
cd "$(dirname "$0")/.."

win=$(realpath -m "${VARNELL_WIN_BUILD_DIR:-build/win}")
native=${VARNELL_BUILD_DIR:-build/asan}

bash scripts/bootstrap.sh test windows
times=()
lap() { times+=("$1 $((SECONDS - start)) s"); start=$SECONDS; }
start=$SECONDS
prefix=$(bash scripts/windows-deps.sh | tail -1)
lap "dependencies"

cmake -S . -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DVARNELL_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DVARNELL_TESTS=OFF >/dev/null
cmake --build "$win" --target varnell
lap "varnell.exe"

if [ ! -f "$native/CMakeCache.txt" ]; then
  cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNELL_SANITIZE=ON >/dev/null
fi
cmake --build "$native" --target varnell-sandbox-controller varnell-sandbox-gateway
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
lap "sandbox"

# A fresh prefix. Its server is stopped again: the suite starts its own
# inside the network namespace it moves into (the server opens the sockets).
export WINEPREFIX="$win/wineprefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export PATH="$PATH:/usr/lib/wine"
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wine64 wineboot -u >/dev/null 2>&1
# A new prefix claims Windows 7; the product runs on Windows 10 and later.
wine64 winecfg -v win10 >/dev/null 2>&1
wineserver -k >/dev/null 2>&1 || true
wineserver -w
lap "wine prefix"

status=0
python3 tests/e2e-windows/windows_e2e_test.py "$win/src/varnell.exe" \
  "$native/sandbox/controller/varnell-sandbox-controller" "$native/sandbox/gateway/varnell-sandbox-gateway" \
  || status=$?
wineserver -k >/dev/null 2>&1 || true
lap "suite"
echo "test-windows: $(IFS=,; echo "${times[*]}" | sed 's/,/, /g')"
exit $status
