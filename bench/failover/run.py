#!/usr/bin/env python3
"""What a connection pays when its first gateway fails: the time from the
application's SOCKS5 request to its first echoed byte through the tunnel
client with two gateways, against the same connection with the working
gateway alone.

  python3 bench/failover/run.py [--build build/bench] [--samples 15] [--blackholed 3]

Cases (each sample a fresh client, so that no earlier failure is known):
  direct      the working gateway alone
  refusing    first a gateway port that refuses the connection at once
  blackholed  first a port that takes the TCP connection and never answers
              TLS (a stopped gateway process): the handshake bound decides
  after       the connection right after a refused one (the first gateway
              is now down), against the second connection of direct (both
              resume the working gateway's TLS session)
Prints the medians and the added time of each against its direct case.

Builds nothing: configure and build first with
  cmake -S . -B build/bench -G Ninja -DVARNELL_BENCH=ON -DVARNELL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
  cmake --build build/bench --target bench-tunnel-socks bench-tunnel-connect varnell-sandbox-gateway
"""
import argparse
import os
import socket
import statistics
import struct
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from kit.procs import free_port, wait_port  # noqa: E402
from kit.sandbox import Sandbox  # noqa: E402


def one_connection(socks_port, echo_port):
    """Seconds from connect to the first echoed byte."""
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", socks_port), timeout=60)
    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", echo_port) + b"x")
        got = b""
        while len(got) < 13:
            chunk = s.recv(13 - len(got))
            if not chunk:
                raise RuntimeError("connection ended after %r" % got)
            got += chunk
        if got[2:4] != b"\x05\x00" or got[-1:] != b"x":
            raise RuntimeError("unexpected reply %r" % got)
        return time.perf_counter() - t0
    finally:
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build/bench"))
    ap.add_argument("--samples", type=int, default=15)
    ap.add_argument("--blackholed", type=int, default=3)
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)  # the sandbox runs its processes in a folder of its own
    socks_bin = os.path.join(a.build, "bench/tunnel/bench-tunnel-socks")
    tool = os.path.join(a.build, "bench/tunnel/bench-tunnel-connect")
    sb = Sandbox(a.build, prefix="varnell-bench-failover-")
    P, ca = sb.procs, sb.ca
    try:
        echo_port = free_port()
        P.start([tool, "echo", str(echo_port)])
        gw_port = sb.start_gateway(sb.gateway("gw1")).port
        wait_port(echo_port)
        refusing = f"127.0.0.1:{free_port()}"
        hole = socket.socket()
        hole.bind(("127.0.0.1", 0))
        hole.listen(1024)  # the kernel completes handshakes; nobody reads
        blackholed = "127.0.0.1:%d" % hole.getsockname()[1]
        working = f"127.0.0.1:{gw_port}"

        def sample(gateways, twice=False):
            port = free_port()
            p = P.start([socks_bin, str(port), ",".join(gateways), ca, sb.ticket(), str(echo_port)])
            try:
                wait_port(port)
                first = one_connection(port, echo_port)
                return (first, one_connection(port, echo_port)) if twice else first
            finally:
                P.stop(p)

        times = {"direct": [], "direct again": [], "refusing": [], "after": [], "blackholed": []}
        sample([working])  # warm-up
        for i in range(a.samples):
            # Alternating, so that neither case always runs second.
            order = [("direct", [working]), ("refusing", [refusing, working])]
            for name, gws in (order if i % 2 == 0 else order[::-1]):
                first, second = sample(gws, twice=True)
                times[name].append(first)
                times["after" if name == "refusing" else "direct again"].append(second)
        for _ in range(a.blackholed):
            times["blackholed"].append(sample([blackholed, working]))
        hole.close()
    except BaseException:
        sb.close(failed=True)
        raise
    sb.close()

    print(f"connection to its first echoed byte, medians ({a.samples} samples; blackholed {a.blackholed}):")
    against = {"direct": "direct", "refusing": "direct", "blackholed": "direct", "direct again": "direct again",
               "after": "direct again"}
    for name in ("direct", "refusing", "blackholed", "direct again", "after"):
        if not times[name]:
            continue
        m, base = statistics.median(times[name]), statistics.median(times[against[name]])
        print(f"  {name:<12} {m * 1000:9.2f} ms   added {(m - base) * 1000:+9.2f} ms against {against[name]}")


if __name__ == "__main__":
    main()
