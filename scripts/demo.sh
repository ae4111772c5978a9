#!/usr/bin/env bash
# Tries the client end to end on this machine, on loopback only:
#
#   sample web service "app"  <-  sandbox gateways gw1, gw2  <-  varnell (standalone)
#                                                                  |
#                                      sandbox controller  <-------+  (sign-in, destinations)
#
# It builds what it needs (a Release build in build/release unless
# VARNELL_BUILD names another build directory); then scripts/demo.py, with
# the test kit's sandbox, makes a throwaway CA, a gateway certificate and a
# session signing key under <build>/demo, starts the sandbox processes and
# the client, signs in through the sandbox's authorize page with curl in the
# browser's place, and prints what to try. Ctrl+C stops everything it started.
#
# The client runs with --insecure: plaintext to the controller and no
# certificate check towards the gateway. Acceptable for a loopback demo; the
# product build trusts only the system roots and its built-in CA.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VARNELL_BUILD:-$root/build/release}
case "$build" in /*) ;; *) build=$root/$build ;; esac

say() { printf '\033[1;34mdemo:\033[0m %s\n' "$*"; }

# ---- set up -----------------------------------------------------------------
bash "$root/scripts/bootstrap.sh" demo
if [ ! -f "$build/build.ninja" ]; then
  say "configuring $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNELL_TESTS=OFF >/dev/null
fi
say "building the client and the sandbox (first run takes a while)"
# Ninja's own status line, with the share done; on a terminal it stays one line.
NINJA_STATUS="[%p %f/%t] " \
  cmake --build "$build" --target varnell varnell-sandbox-controller varnell-sandbox-gateway -j"${VARNELL_JOBS:-2}"

# The same process (its id is what the printed nsenter command names), so
# that Ctrl+C and a termination reach the sandbox's owner.
exec python3 "$root/scripts/demo.py" "$build"
