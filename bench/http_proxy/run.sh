#!/usr/bin/env bash
# Download throughput through the shared port's HTTP proxy, as a ratio to the
# same download through the SOCKS5 server alone, in one run on loopback:
#   peer: curl --socks5 microsocks -> origin
#   ours: curl -x our proxy (absolute URL)      -> microsocks -> origin
#         curl -p -x our proxy (CONNECT tunnel) -> microsocks -> origin
# The proxy rides on SOCKS5, so the ratio shows what the HTTP layer costs.
# Paths are measured in turns over several rounds and the medians compared.
#
#   bash bench/http_proxy/run.sh [megabytes, default 256] [rounds, default 5]
set -euo pipefail
cd "$(dirname "$0")/../.."
mb=${1:-256}
rounds=${2:-5}

source bench/lib.sh
bench_require curl microsocks
bench_build http_proxy_bench_server

socks_port=$(bench_free_port)
microsocks -i 127.0.0.1 -p "$socks_port" >/dev/null 2>&1 &
pids+=($!)
"$build/bench/http_proxy/http_proxy_bench_server" "127.0.0.1:$socks_port" "$mb" >"$work/ports" 2>"$work/server.log" &
pids+=($!)
for _ in $(seq 100); do [ "$(wc -l <"$work/ports")" -ge 2 ] && break; sleep 0.05; done
origin_port=$(sed -n 1p "$work/ports")
proxy_port=$(sed -n 2p "$work/ports")
url="http://127.0.0.1:$origin_port/blob"

speed() { curl -s -o /dev/null -w '%{speed_download}' "$@" "$url"; }

: >"$work/socks"; : >"$work/absolute"; : >"$work/connect"
speed --socks5 "127.0.0.1:$socks_port" >/dev/null  # warm-up
for _ in $(seq "$rounds"); do
  speed --socks5 "127.0.0.1:$socks_port" >>"$work/socks"; echo >>"$work/socks"
  speed -x "http://127.0.0.1:$proxy_port" >>"$work/absolute"; echo >>"$work/absolute"
  speed -p -x "http://127.0.0.1:$proxy_port" >>"$work/connect"; echo >>"$work/connect"
done
s=$(median <"$work/socks"); a=$(median <"$work/absolute"); c=$(median <"$work/connect")
awk -v s="$s" -v a="$a" -v c="$c" -v mb="$mb" -v r="$rounds" 'BEGIN {
  printf "download of %d MiB, median of %d rounds\n", mb, r
  printf "socks5 alone (peer)   %8.1f MB/s\n", s / 1e6
  printf "http proxy, absolute  %8.1f MB/s  ratio %.2f\n", a / 1e6, a / s
  printf "http proxy, CONNECT   %8.1f MB/s  ratio %.2f\n", c / 1e6, c / s
}'
