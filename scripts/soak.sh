#!/usr/bin/env bash
# The reliability suite at full size against a release build: 2,000 held
# connections for 10 minutes, 300 new connections a second for 5 minutes,
# 50,000 DNS queries with the first upstream dead, the same loads through the
# TUN device, the faults and the exposure checks. About 40 minutes; needs root.
#   bash scripts/soak.sh [GROUP...]   (SocksLoad VpnLoad Faults Exposure; default all)
# VARNELL_SOAK_BUILD_DIR picks the build directory (default build/release).
# Every figure measured ends up in <build>/soak-figures.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VARNELL_SOAK_BUILD_DIR:-build/release}

# The tests on: scripts/package.sh shares this build and turns them off.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNELL_TESTS=ON >/dev/null
cmake --build "$build" --target varnell varnell-vpn-e2e-driver varnell-sandbox-controller varnell-sandbox-gateway

groups=("$@")
((${#groups[@]})) || groups=(SocksLoad VpnLoad Faults Exposure)
status=0
VARNELL_SOAK=1 python3 tests/reliability/reliability_test.py \
  "$build/src/varnell" "$build/tests/varnell-vpn-e2e-driver" \
  "$build/sandbox/controller/varnell-sandbox-controller" "$build/sandbox/gateway/varnell-sandbox-gateway" \
  "${groups[@]}" 2>&1 | tee "$build/soak.log" || status=$?
grep -ao 'figure .*' "$build/soak.log" > "$build/soak-figures.txt" || true
echo "--- figures ($build/soak-figures.txt)"
cat "$build/soak-figures.txt"
exit "$status"
