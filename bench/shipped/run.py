#!/usr/bin/env python3
"""Benchmarks of the shipped varnell binary on the path users take: the real
executable in standalone mode, signed in to the sandbox controller, managed
names routed to a sandbox gateway in front of the load targets. Every figure
is a ratio against a peer measured in the same run, the peers rerun in every
round.

  sudo python3 bench/shipped/run.py [--build build/release] [--seconds 5] [--rounds 3]
                                    [--idle 500] [--only tput,rate,connect,tls,idle] [--baseline OLD_BINARY]

With --baseline, an earlier build of the client runs beside ours as one more
side of every round, so that a change is judged in one run.

Each figure is the median of --rounds rounds; ours and the peer take turns
within a round (the order flips each round), after one warm-up. The run
happens in a network namespace of its own (root is needed for it), so the
client takes its first port and nothing else on the machine meets it.

Builds nothing: configure and build first with
  cmake -S . -B build/release -G Ninja -DVARNELL_BENCH=ON -DVARNELL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
  cmake --build build/release --target varnell bench-vpn-load bench-tunnel-connect \
    varnell-sandbox-controller varnell-sandbox-gateway

Peers (Debian packages that scripts/bootstrap.sh installs): microsocks for
new direct connections, tinyproxy for the same through HTTP CONNECT; an
stunnel TLS 1.3 client/server pair for managed bulk throughput; openssl
s_server / s_time -new with the gateway's certificate for new managed
connections. Load tools: iperf3 through
proxychains4 with remote name resolution, bench-tunnel-connect's connection
rate (direct), bench-vpn-load's connection rate to a managed address and its
idle-connection holder.

New managed connections are measured twice: through the gateway (which hands
out TLS session tickets, so the client resumes) against s_time -reuse, and
through a second gateway started with --no-session-tickets (full handshakes)
against s_time -new.
"""
import argparse, json, os, re, socket, statistics, subprocess, sys, time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from kit import netns  # noqa: E402
from kit.procs import cpu_seconds, free_port, rss_bytes, wait_port  # noqa: E402
from kit.sandbox import Sandbox  # noqa: E402
BULK_IP, ECHO_IP, ECHO_FULL_IP = "100.80.0.10", "100.80.0.11", "100.80.0.12"

def alternate(sides, rounds, warm=True):
    """Runs each side once to warm up (unless warm is False), then `rounds`
    rounds with the order flipped every round; returns, per side, the
    medians of every figure and the rounds themselves."""
    if warm:
        for f in sides.values():
            f()
    runs = {k: [] for k in sides}
    for i in range(rounds):
        for k in (list(sides) if i % 2 == 0 else list(reversed(sides))):
            runs[k].append(sides[k]())
    out = {}
    for k, rs in runs.items():
        out[k] = {n: statistics.median(r[n] for r in rs) for n in rs[0]}
        out[k]["rounds"] = rs
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build/release"))
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--idle", type=int, default=500)
    ap.add_argument("--only", default="tput,rate,connect,tls,idle")
    ap.add_argument("--varnell", help="the binary to measure (default: the build's)")
    ap.add_argument("--baseline", help="an earlier varnell binary, measured as one more side in every round")
    ap.add_argument("--gateway", help="the sandbox gateway binary (default: the build's)")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    only = set(a.only.split(","))
    b = lambda *p: os.path.join(a.build, *p)
    varnell, load = os.path.abspath(a.varnell or b("src/varnell")), b("bench/vpn/bench-vpn-load")
    connect = b("bench/tunnel/bench-tunnel-connect")
    sb = Sandbox(a.build, prefix="varnell-bench-shipped-", gateway_bin=a.gateway)
    tmp, P = sb.dir, sb.procs
    cert, keyf = sb.cert, sb.cert_key
    results = {}
    try:
        echo_port, iperf_port = free_port(), free_port()
        echo_target = P.start([load, "echo", str(echo_port)])
        P.start(["iperf3", "-s", "-p", str(iperf_port)])
        sb.gateway("gw1")
        sb.gateway("gw2", "--no-session-tickets")
        sb.destination("bulk", "bulk.corp.internal", BULK_IP, ["gw1"], f"127.0.0.1:{iperf_port}")
        sb.destination("echo", "echo.corp.internal", ECHO_IP, ["gw1"], f"127.0.0.1:{echo_port}")
        sb.destination("echofull", "echofull.corp.internal", ECHO_FULL_IP, ["gw2"], f"127.0.0.1:{echo_port}")
        for port in (echo_port, iperf_port):
            wait_port(port)
        sb.start()
        gw = sb.gateways["gw1"].proc

        def echo_once(port, host, target_port):
            """One SOCKS5 CONNECT to host:target_port through port, one echoed byte."""
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                    h = host.encode()
                    s.sendall(b"\x05\x01\x00\x05\x01\x00\x03" + bytes([len(h)]) + h + target_port.to_bytes(2, "big"))
                    got = b""
                    while len(got) < 12:
                        c = s.recv(12 - len(got))
                        if not c:
                            return False
                        got += c
                    if got[3] != 0:
                        return False
                    s.sendall(b"x")
                    return s.recv(1) == b"x"
            except OSError:
                return False

        def client(binary=varnell):
            """A fresh varnell, signed in, with the destinations in."""
            return sb.client(binary, ready=lambda port: echo_once(port, "echo.corp.internal", 7))

        ours = client()
        port = ours.port
        base = client(os.path.abspath(a.baseline)) if a.baseline else None
        micro_port = free_port()
        micro = P.start(["microsocks", "-i", "127.0.0.1", "-p", str(micro_port)])
        st_client_port, st_server_port = free_port(), free_port()
        for name, text in {
            "server": f"foreground = yes\npid =\nsslVersionMin = TLSv1.3\n[s]\naccept = 127.0.0.1:{st_server_port}\n"
                      f"connect = 127.0.0.1:{iperf_port}\ncert = {cert}\nkey = {keyf}\n",
            "client": f"foreground = yes\npid =\nsslVersionMin = TLSv1.3\n[c]\nclient = yes\n"
                      f"accept = 127.0.0.1:{st_client_port}\nconnect = 127.0.0.1:{st_server_port}\n",
        }.items():
            with open(f"{tmp}/stunnel-{name}.conf", "w") as f:
                f.write(text)
        st_server = P.start(["stunnel4", f"{tmp}/stunnel-server.conf"])
        st_client = P.start(["stunnel4", f"{tmp}/stunnel-client.conf"])
        for p in (micro_port, st_client_port, st_server_port):
            wait_port(p)

        def proxychains(socks_port):
            path = f"{tmp}/pc-{socks_port}.conf"
            with open(path, "w") as f:
                f.write(f"strict_chain\nproxy_dns\nremote_dns_subnet 224\nquiet_mode\ntcp_read_time_out 15000\n"
                        f"tcp_connect_time_out 8000\n[ProxyList]\nsocks5 127.0.0.1 {socks_port}\n")
            return ["proxychains4", "-q", "-f", path]

        def with_base(sides, make):
            """Adds the baseline binary as one more side, made like ours."""
            if base:
                sides["base"] = make(base)
            return sides

        if "tput" in only:
            def iperf(prefix, host, connect_port, watch):
                for attempt in range(3):
                    before = {k: cpu_seconds(p.pid) for k, p in watch.items()}
                    r = subprocess.run(prefix + ["iperf3", "-c", host, "-p", str(connect_port), "-t", str(a.seconds),
                                                 "-J"], capture_output=True, text=True, timeout=120)
                    report = json.loads(r.stdout)
                    if "sum_received" in report.get("end", {}):
                        break
                    # The server may still be closing the previous test
                    # ("the server is busy running a test").
                    print(f"iperf3 failed ({report.get('error', 'no result')}), again", file=sys.stderr)
                    time.sleep(1)
                end = report["end"]["sum_received"]
                out = {"gbit": end["bits_per_second"] / 1e9}
                for k, p in watch.items():
                    out[f"cpu_{k}"] = (cpu_seconds(p.pid) - before[k]) / (end["bytes"] / 1e9)
                return out
            managed = lambda c: lambda: iperf(proxychains(c.port), "bulk.corp.internal", 5201,
                                              {"client": c, "gateway": gw})
            results["tput"] = alternate(with_base({
                "ours": managed(ours),
                "stunnel": lambda: iperf([], "127.0.0.1", st_client_port, {"client": st_client, "server": st_server}),
            }, managed), a.rounds)

        def rate(socks_port, host, target_port, threads, pid):
            before = cpu_seconds(pid)
            out = subprocess.run([load, "rate", "socks", str(socks_port), host, str(target_port), str(a.seconds),
                                  str(threads)], capture_output=True, text=True, timeout=120).stdout.split()
            n = float(out[0]) * a.seconds
            return {"rate": float(out[0]), "failed": int(out[1]),
                    "cpu_us_per_conn": (cpu_seconds(pid) - before) / max(n, 1) * 1e6}

        def direct_rate(port, threads, pid, how="socks"):
            # Each step after the answer before (SOCKS5: greeting, request,
            # data; HTTP: CONNECT, data): the way microsocks needs them, and
            # the same for ours. "plain" goes to the echo target itself, the
            # path without a proxy that the added latency is measured against.
            # The load tool's and the echo target's CPU too: on a small
            # machine they share the cores with the proxy and bound the rate
            # whatever the proxy does.
            before = cpu_seconds(pid) if pid else 0.0
            target_before = cpu_seconds(echo_target.pid)
            tool_before = os.times()
            out = subprocess.run([connect, "rate", str(port), str(echo_port), str(a.seconds), str(threads), how],
                                 capture_output=True, text=True, timeout=120).stdout.split()
            tool_after = os.times()
            n = max(float(out[0]) * a.seconds, 1)
            tools = (tool_after.children_user + tool_after.children_system - tool_before.children_user -
                     tool_before.children_system + cpu_seconds(echo_target.pid) - target_before)
            return {"rate": float(out[0]), "failed": int(out[1]), "p50_us": float(out[2]), "p99_us": float(out[3]),
                    "cpu_us_per_conn": ((cpu_seconds(pid) - before) if pid else 0.0) / n * 1e6,
                    "tools_us_per_conn": tools / n * 1e6}

        if "rate" in only:
            for threads in (1, 4, 8):
                results[f"rate_{threads}"] = alternate(with_base({
                    "ours": lambda: direct_rate(port, threads, ours.pid),
                    "microsocks": lambda: direct_rate(micro_port, threads, micro.pid),
                    "direct": lambda: direct_rate(0, threads, None, "plain"),
                }, lambda c: lambda: direct_rate(c.port, threads, c.pid)), a.rounds)

        if "connect" in only:
            # The HTTP proxy's CONNECT on the same shared port, against
            # tinyproxy.
            tiny_port = free_port()
            tiny_conf = os.path.join(tmp, "tinyproxy.conf")
            with open(tiny_conf, "w") as f:
                f.write(f"Port {tiny_port}\nListen 127.0.0.1\nTimeout 600\nMaxClients 1000\nLogLevel Critical\n"
                        "Allow 127.0.0.1\nDisableViaHeader Yes\n")
            tiny = P.start(["tinyproxy", "-d", "-c", tiny_conf])
            wait_port(tiny_port)
            for threads in (1, 4, 8):
                results[f"connect_{threads}"] = alternate(with_base({
                    "ours": lambda: direct_rate(port, threads, ours.pid, "http"),
                    "tinyproxy": lambda: direct_rate(tiny_port, threads, tiny.pid, "http"),
                }, lambda c: lambda: direct_rate(c.port, threads, c.pid, "http")), a.rounds)
            P.stop(tiny)

        if "tls" in only:
            # Full handshakes: a server without tickets or cache, s_time -new.
            # Resumed: a server with its default tickets, s_time -reuse.
            full_port, resume_port = free_port(), free_port()
            s_servers = [
                P.start(["openssl", "s_server", "-accept", str(full_port), "-cert", cert, "-key", keyf,
                         "-quiet", "-tls1_3", "-num_tickets", "0", "-no_cache"]),
                P.start(["openssl", "s_server", "-accept", str(resume_port), "-cert", cert, "-key", keyf,
                         "-quiet", "-tls1_3"]),
            ]
            wait_port(full_port)
            wait_port(resume_port)

            def s_time(port, how):
                r = subprocess.run(["openssl", "s_time", "-connect", f"127.0.0.1:{port}", how, "-time",
                                    str(int(a.seconds))], capture_output=True, text=True, timeout=120).stdout
                m = re.search(r"(\d+) connections in ([\d.]+) real seconds", r)
                return {"rate": int(m.group(1)) / float(m.group(2)) if m else 0.0}
            results["tls"] = alternate(with_base({
                "ours": lambda: rate(port, ECHO_FULL_IP, 7, 1, ours.pid),
                "openssl": lambda: s_time(full_port, "-new"),
            }, lambda c: lambda: rate(c.port, ECHO_FULL_IP, 7, 1, c.pid)), a.rounds)
            results["tls_resumed"] = alternate(with_base({
                "ours": lambda: rate(port, ECHO_IP, 7, 1, ours.pid),
                "openssl": lambda: s_time(resume_port, "-reuse"),
            }, lambda c: lambda: rate(c.port, ECHO_IP, 7, 1, c.pid)), a.rounds)
            for p in s_servers:
                P.stop(p)

        P.stop(ours)
        if base:
            P.stop(base)

        if "idle" in only:
            # A fresh process each round: a heap that earlier connections
            # grew would hide the cost of new ones.
            def idle(binary):
                c = client(binary)
                args = [load, "idle", "socks", str(c.port), ECHO_IP, "7"]
                warm = subprocess.Popen(args + ["20"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                assert warm.stdout.readline().strip() == "open"
                warm.stdin.close()
                warm.wait()
                time.sleep(1)
                before = rss_bytes(c.pid)
                holder = subprocess.Popen(args + [str(a.idle)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          text=True)
                assert holder.stdout.readline().strip() == "open"
                time.sleep(1)
                after = rss_bytes(c.pid)
                holder.stdin.close()
                holder.wait()
                P.stop(c)
                return {"bytes": (after - before) / a.idle}
            sides = {"ours": lambda: idle(varnell)}
            if a.baseline:
                sides["base"] = lambda: idle(os.path.abspath(a.baseline))
            results["idle"] = alternate(sides, a.rounds, warm=False)
    except BaseException:
        sb.close(failed=True)
        raise
    sb.close()

    r = results
    print(json.dumps(r, indent=1))
    load1 = os.getloadavg()[0]
    print(f"\nmedians of {a.rounds} rounds (load average now {load1:.2f})")
    if "tput" in r:
        o, s = r["tput"]["ours"], r["tput"]["stunnel"]
        print(f"managed bulk: ours {o['gbit']:.2f} Gbit/s, stunnel pair {s['gbit']:.2f} Gbit/s, "
              f"ratio {o['gbit'] / s['gbit']:.2f} (goal >= 1.2) "
              f"[rounds ours {[round(x['gbit'], 2) for x in o['rounds']]}, stunnel {[round(x['gbit'], 2) for x in s['rounds']]}]")
        print(f"  client CPU-s/GB: ours {o['cpu_client']:.3f}, stunnel client {s['cpu_client']:.3f}, "
              f"server {s['cpu_server']:.3f}; ours / stunnel client = {o['cpu_client'] / s['cpu_client']:.2f} "
              f"(goal <= 0.8); gateway {o['cpu_gateway']:.3f}")
    for threads in (1, 4, 8):
        if f"rate_{threads}" in r:
            o, m, d = r[f"rate_{threads}"]["ours"], r[f"rate_{threads}"]["microsocks"], r[f"rate_{threads}"]["direct"]
            print(f"new direct connections/s, {threads} clients: ours {o['rate']:.0f}, microsocks {m['rate']:.0f}, "
                  f"ratio {o['rate'] / m['rate']:.2f} (goal >= 1.5) "
                  f"[rounds ours {[round(x['rate']) for x in o['rounds']]}, micro {[round(x['rate']) for x in m['rounds']]}]; "
                  f"CPU/conn ours {o['cpu_us_per_conn']:.0f} us, microsocks {m['cpu_us_per_conn']:.0f} us, "
                  f"ratio {o['cpu_us_per_conn'] / m['cpu_us_per_conn']:.2f} (goal <= 0.7); "
                  f"failed {o['failed']:.0f} / {m['failed']:.0f}")
            print(f"  added latency, connect to echoed byte, over {d['p50_us']:.0f} / {d['p99_us']:.0f} us without a "
                  f"proxy (p50 / p99): ours {o['p50_us'] - d['p50_us']:.0f} / {o['p99_us'] - d['p99_us']:.0f} us, "
                  f"microsocks {m['p50_us'] - d['p50_us']:.0f} / {m['p99_us'] - d['p99_us']:.0f} us (goal: ours <= microsocks)")
            # What the rate could reach with a proxy costing nothing: every
            # core busy with the load tool and the echo target alone.
            ceiling = os.cpu_count() / (m["tools_us_per_conn"] * 1e-6)
            print(f"  load tool and echo target CPU/conn {m['tools_us_per_conn']:.0f} us: with a proxy costing "
                  f"nothing, {os.cpu_count()} cores would allow at most {ceiling:.0f}/s, "
                  f"{ceiling / m['rate']:.2f}x microsocks")
    for threads in (1, 4, 8):
        if f"connect_{threads}" in r:
            o, t = r[f"connect_{threads}"]["ours"], r[f"connect_{threads}"]["tinyproxy"]
            print(f"new HTTP CONNECT connections/s, {threads} clients: ours {o['rate']:.0f}, tinyproxy {t['rate']:.0f}, "
                  f"ratio {o['rate'] / t['rate']:.2f} (goal >= 1.5); CPU/conn ours {o['cpu_us_per_conn']:.0f} us, "
                  f"tinyproxy {t['cpu_us_per_conn']:.0f} us; p50 / p99 ours {o['p50_us']:.0f} / {o['p99_us']:.0f} us, "
                  f"tinyproxy {t['p50_us']:.0f} / {t['p99_us']:.0f} us; failed {o['failed']:.0f} / {t['failed']:.0f}")
    for k, peer, how in (("tls", "s_time -new", "full handshakes: a gateway without tickets"),
                         ("tls_resumed", "s_time -reuse", "resumed: the gateway hands out tickets")):
        if k in r:
            o, s = r[k]["ours"], r[k]["openssl"]
            print(f"new managed connections/s (1 client, {how}): ours {o['rate']:.0f}, openssl {peer} "
                  f"{s['rate']:.0f}, ratio {o['rate'] / s['rate']:.2f} (goal >= 1.0) "
                  f"[rounds ours {[round(x['rate']) for x in o['rounds']]}, "
                  f"s_time {[round(x['rate']) for x in s['rounds']]}]; CPU/conn ours {o['cpu_us_per_conn']:.0f} us")
    for k, what in (("tput", "gbit"), ("rate_1", "rate"), ("rate_4", "rate"), ("rate_8", "rate"),
                    ("connect_1", "rate"), ("connect_4", "rate"), ("connect_8", "rate"), ("tls", "rate"),
                    ("tls_resumed", "rate"), ("idle", "bytes")):
        if k in r and "base" in r[k]:
            o, bs = r[k]["ours"], r[k]["base"]
            cpu = next((n for n in ("cpu_client", "cpu_us_per_conn") if n in o), None)
            extra = f"; CPU ours / baseline {o[cpu] / bs[cpu]:.2f}" if cpu else ""
            print(f"{k}: ours / baseline = {o[what] / bs[what]:.2f} [rounds ours "
                  f"{[round(x[what], 2) for x in o['rounds']]}, baseline {[round(x[what], 2) for x in bs['rounds']]}]"
                  f"{extra}")
    if "idle" in r:
        o = r["idle"]["ours"]
        print(f"memory per idle managed connection: {o['bytes'] / 1024:.1f} KiB (goal <= 32) "
              f"[rounds {[round(x['bytes'] / 1024, 1) for x in o['rounds']]}]")


def enter_private_netns():
    if os.geteuid() != 0:
        sys.exit("needs root: the benchmark runs in a network namespace of its own")
    netns.enter("VARNELL_BENCH_NETNS", required=sys.exit)


if __name__ == "__main__":
    enter_private_netns()
    main()
