#!/usr/bin/env bash
# Builds the whole varnell.exe for 64-bit Windows with mingw-w64, packs it
# into the MSI, installs that under Wine as an administrator does (msiexec
# /i /qn), runs the end-to-end suite against the installed exe and the Linux
# sandbox controller, gateway and sample services on loopback
# (tests/e2e-windows): sign-in with a code over the plugin pipes, curl
# through the SOCKS5 port and the HTTP proxy, dig against the DNS server,
# the dashboard page and gRPC-web. Then it removes the product (msiexec /x
# /qn) and checks that nothing of it is left. The MSI's tables and the
# install and removal are checked by tests/packaging/msi_checks.sh.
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

version=$(sed -n 's/^VARNELL_VERSION_TEXT:STRING=//p' "$win/CMakeCache.txt")
msi=$win/varnell-$version-x64.msi
bash scripts/make-msi.sh "$win/src/varnell.exe" "$version" "$msi"
lap "msi"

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
wineserver -w
lap "wine prefix"

msi_log=$win/msiexec.log
# shellcheck source=tests/packaging/msi_checks.sh
source tests/packaging/msi_checks.sh
msi_check_tables "$msi"
# The command line's controller comes before the policy's, so the suite's
# clients still sign in at the sandbox.
controller=controller.test.example:3002
if msiexec /i "$msi" /qn CONTROLLER_ADDR=$controller; then pass "msiexec /i /qn"; else fail "msiexec /i"; fi
msi_check_installed "$version" "$controller"
wineserver -k >/dev/null 2>&1 || true
wineserver -w
lap "install"

status=0
python3 tests/e2e-windows/windows_e2e_test.py 'C:\Program Files\Varnell\varnell.exe' \
  "$native/sandbox/controller/varnell-sandbox-controller" "$native/sandbox/gateway/varnell-sandbox-gateway" \
  || status=$?
wineserver -k >/dev/null 2>&1 || true
wineserver -w
lap "suite"

if msiexec /x "$msi" /qn; then pass "msiexec /x /qn"; else fail "msiexec /x"; fi
msi_check_removed "uninstall"
wineserver -k >/dev/null 2>&1 || true
lap "uninstall"
((failures == 0)) || { echo "test-windows: $failures MSI checks failed" >&2; status=1; }
echo "test-windows: $(IFS=,; echo "${times[*]}" | sed 's/,/, /g')"
exit $status
