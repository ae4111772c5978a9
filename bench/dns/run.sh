#!/usr/bin/env bash
# Queries per second and CPU per query of the local DNS server for a managed
# name, against dnsmasq answering the same name from a host record, in one
# run on loopback with dnsperf. Builds an optimised tree of its own. The two
# servers are measured in turns, several rounds, and the medians compared, so
# that other load on the machine weighs on both alike.
#
#   bash bench/dns/run.sh [seconds per run, default 10] [rounds, default 3]
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
rounds=${2:-3}
name=bench.corp.example

source bench/lib.sh
bench_require dnsperf dnsmasq
bench_build dns_bench_server

# Total CPU time (user + system) of a process and its threads, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Runs dnsperf against 127.0.0.1:port; prints "qps lost completed cpu_us_per_query".
measure() {
  local pid=$1 port=$2
  printf '%s A\n' "$name" >"$work/queries"
  local before after out
  before=$(cpu_ticks "$pid")
  out=$(dnsperf -s 127.0.0.1 -p "$port" -d "$work/queries" -l "$secs" -c 1 -q 100 2>&1)
  after=$(cpu_ticks "$pid")
  local qps lost completed
  qps=$(awk '/Queries per second:/ {print $4}' <<<"$out")
  lost=$(awk '/Queries lost:/ {print $3}' <<<"$out")
  completed=$(awk '/Queries completed:/ {print $3}' <<<"$out")
  local hz
  hz=$(getconf CLK_TCK)
  awk -v q="$qps" -v l="$lost" -v c="$completed" -v t=$((after - before)) -v hz="$hz" \
    'BEGIN { printf "%s %s %s %.3f\n", q, l, c, (c > 0 ? t / hz * 1e6 / c : 0) }'
}

# Our server.
"$build/bench/dns/dns_bench_server" >"$work/port" 2>"$work/server.log" &
pids+=($!)
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
our_port=$(head -n1 "$work/port")
dig @127.0.0.1 -p "$our_port" +short "$name" A | grep -qx 198.18.0.10 || { echo "bench: our server gives no answer" >&2; exit 1; }

# dnsmasq as a plain process: no system service, no config file, no upstreams.
peer_port=$(bench_free_port udp)
dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1 \
  --port "$peer_port" --host-record="$name,198.18.0.10" 2>"$work/dnsmasq.log" &
pids+=($!)
peer_pid=$!
for _ in $(seq 100); do dig @127.0.0.1 -p "$peer_port" +short +time=1 +tries=1 "$name" A 2>/dev/null | grep -qx 198.18.0.10 && break; sleep 0.05; done

printf '%-6s %-10s %12s %8s %12s %16s\n' round server "queries/s" lost completed "cpu us/query"
: >"$work/ours"
: >"$work/peer"
for r in $(seq "$rounds"); do
  read -r q l c u < <(measure "$server_pid" "$our_port")
  printf '%-6s %-10s %12s %8s %12s %16s\n' "$r" varnell "$q" "$l" "$c" "$u"
  echo "$q $l $u" >>"$work/ours"
  read -r q l c u < <(measure "$peer_pid" "$peer_port")
  printf '%-6s %-10s %12s %8s %12s %16s\n' "$r" dnsmasq "$q" "$l" "$c" "$u"
  echo "$q $l $u" >>"$work/peer"
done

our_qps=$(cut -d' ' -f1 "$work/ours" | median)
peer_qps=$(cut -d' ' -f1 "$work/peer" | median)
our_cpu=$(cut -d' ' -f3 "$work/ours" | median)
peer_cpu=$(cut -d' ' -f3 "$work/peer" | median)
our_lost=$(awk '{ s += $2 } END { print s }' "$work/ours")
peer_lost=$(awk '{ s += $2 } END { print s }' "$work/peer")
printf 'median: varnell %.0f q/s %.3f us/query (lost %s), dnsmasq %.0f q/s %.3f us/query (lost %s)\n' \
  "$our_qps" "$our_cpu" "$our_lost" "$peer_qps" "$peer_cpu" "$peer_lost"
awk -v a="$our_qps" -v b="$peer_qps" -v c="$our_cpu" -v d="$peer_cpu" \
  'BEGIN { printf "rate ratio (varnell/dnsmasq): %.2f   cpu per query ratio (varnell/dnsmasq): %.2f\n", a / b, (d > 0 ? c / d : 0) }'
