# Shared by the shell benchmarks (sourced, from the repository's root):
# tool checks, the optimised build, a scratch folder and the processes to
# stop at exit, free loopback ports and medians.

build=${VARNELL_BENCH_BUILD_DIR:-build/bench}

# Stops with a hint when one of the named programs is missing.
bench_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "bench: $tool missing (bash scripts/bootstrap.sh bench installs it)" >&2; exit 1; }
  done
}

# Builds the named targets in the optimised tree of the benchmarks.
bench_build() {
  cmake -S . -B "$build" -G Ninja -DVARNELL_BENCH=ON -DVARNELL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target "$@" -j2 >/dev/null
}

# $work is removed and every pid in $pids stopped when the script ends.
work=$(mktemp -d)
pids=()
bench_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

# A free loopback port: "tcp" (default) or "udp".
bench_free_port() {
  local kind=SOCK_STREAM
  [ "${1:-tcp}" = udp ] && kind=SOCK_DGRAM
  python3 -c "import socket; s=socket.socket(socket.AF_INET, socket.$kind); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"
}

# The median of the numbers on standard input, one per line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
