#!/usr/bin/env python3
"""Tunnel benchmarks on loopback, reported as ratios against peers measured
in the same run (the machines are noisy, so every peer is rerun each time).

  python3 bench/tunnel/run.py [--build build/bench] [--seconds 5] [--rounds 3] [--only tput,rate,idle]

Every figure is the median of --rounds rounds; peers and ours take turns within
a round (the order flips each round), after one warm-up, so that neither side
always runs on a machine left warmer or fuller of TIME_WAIT sockets.

Builds nothing: configure and build first with
  cmake -S . -B build/bench -G Ninja -DVARNELL_BENCH=ON -DVARNELL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
  cmake --build build/bench --target bench-tunnel-socks bench-tunnel-connect varnell-sandbox-gateway

Peers: direct iperf3; an stunnel client/server pair (TLS 1.3); dante; microsocks;
a bare openssl s_server / s_time -new pair; stunnel's memory per idle connection.
"""
import argparse, json, os, re, statistics, subprocess, sys, time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from kit.procs import cpu_seconds, free_port, rss_bytes, wait_port  # noqa: E402
from kit.sandbox import Sandbox  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build/bench"))
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", default="tput,rate,idle")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)  # the sandbox runs its processes in a folder of its own
    only = set(a.only.split(","))
    tool = os.path.join(a.build, "bench/tunnel/bench-tunnel-connect")
    socks_bin = os.path.join(a.build, "bench/tunnel/bench-tunnel-socks")
    sb = Sandbox(a.build, prefix="varnell-bench-")
    tmp, P = sb.dir, sb.procs
    cert, keyf, ca = sb.cert, sb.cert_key, sb.ca
    results = {}
    try:
        echo_port = free_port()
        P.start([tool, "echo", str(echo_port)])
        gw = sb.start_gateway(sb.gateway("gw1")).proc
        gw_port = sb.gateways["gw1"].port
        iperf_port = free_port()
        managed_port, direct_port = free_port(), free_port()
        managed = P.start([socks_bin, str(managed_port), f"127.0.0.1:{gw_port}", ca, sb.ticket(),
                           str(iperf_port), str(echo_port)])
        direct = P.start([socks_bin, str(direct_port), f"127.0.0.1:{gw_port}", ca, sb.ticket()])
        dante_port, micro_port = free_port(), free_port()
        with open(f"{tmp}/danted.conf", "w") as f:
            f.write(f"""logoutput: /dev/null
internal: 127.0.0.1 port = {dante_port}
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
""")
        dante = P.start(["danted", "-f", f"{tmp}/danted.conf"])
        micro = P.start(["microsocks", "-i", "127.0.0.1", "-p", str(micro_port)])
        st_client_port, st_server_port, st_idle_port, st_idle_server = free_port(), free_port(), free_port(), free_port()
        for name, text in {
            "server": f"foreground = yes\npid =\nsslVersionMin = TLSv1.3\n[s]\naccept = 127.0.0.1:{st_server_port}\n"
                      f"connect = 127.0.0.1:{iperf_port}\ncert = {cert}\nkey = {keyf}\n"
                      f"[si]\naccept = 127.0.0.1:{st_idle_server}\nconnect = 127.0.0.1:{echo_port}\n"
                      f"cert = {cert}\nkey = {keyf}\n",
            "client": f"foreground = yes\npid =\nsslVersionMin = TLSv1.3\n[c]\nclient = yes\n"
                      f"accept = 127.0.0.1:{st_client_port}\nconnect = 127.0.0.1:{st_server_port}\n"
                      f"[ci]\nclient = yes\naccept = 127.0.0.1:{st_idle_port}\nconnect = 127.0.0.1:{st_idle_server}\n",
        }.items():
            with open(f"{tmp}/stunnel-{name}.conf", "w") as f:
                f.write(text)
        st_server = P.start(["stunnel4", f"{tmp}/stunnel-server.conf"])
        st_client = P.start(["stunnel4", f"{tmp}/stunnel-client.conf"])
        for name, port in (("echo", echo_port), ("managed", managed_port), ("direct", direct_port),
                           ("dante", dante_port), ("microsocks", micro_port), ("stunnel", st_client_port),
                           ("stunnel idle", st_idle_port)):
            try:
                wait_port(port)
            except RuntimeError:
                raise RuntimeError(f"{name} did not start")

        def proxychains(port):
            path = f"{tmp}/pc-{port}.conf"
            with open(path, "w") as f:
                f.write(f"strict_chain\nquiet_mode\ntcp_read_time_out 15000\ntcp_connect_time_out 8000\n"
                        f"[ProxyList]\nsocks5 127.0.0.1 {port}\n")
            return ["proxychains4", "-q", "-f", path]

        def iperf(prefix, connect_port, watch):
            server = P.start(["iperf3", "-s", "-p", str(iperf_port)])
            wait_port(iperf_port)
            before = {k: cpu_seconds(p.pid) for k, p in watch.items()}
            out = subprocess.run(prefix + ["iperf3", "-c", "127.0.0.1", "-p", str(connect_port), "-t",
                                           str(a.seconds), "-J"], capture_output=True, text=True, timeout=120)
            P.stop(server)
            end = json.loads(out.stdout)["end"]["sum_received"]
            r = {"gbit": end["bits_per_second"] / 1e9, "bytes": end["bytes"]}
            for k, p in watch.items():
                r[f"cpu_{k}"] = (cpu_seconds(p.pid) - before[k]) / (end["bytes"] / 1e9)
            return r

        tput = {
            "direct": lambda: iperf([], iperf_port, {}),
            "stunnel": lambda: iperf([], st_client_port, {"client": st_client, "server": st_server}),
            "dante": lambda: iperf(proxychains(dante_port), iperf_port, {"client": dante}),
            "ours_direct": lambda: iperf(proxychains(direct_port), iperf_port, {"client": direct}),
            "ours_managed": lambda: iperf(proxychains(managed_port), iperf_port, {"client": managed, "gateway": gw}),
        }
        if "tput" in only:
            runs = {k: [] for k in tput}
            for i in range(a.rounds):
                for k in (list(tput) if i % 2 == 0 else list(reversed(tput))):
                    runs[k].append(tput[k]())
            for k, rs in runs.items():
                results[k] = {n: statistics.median(r[n] for r in rs) for n in rs[0]}

        def rate(port, pid, threads=4, seconds=a.seconds):
            # Same tool, threads and target for every peer; the proxy's own CPU
            # per connection is the figure the machine's load disturbs least.
            before = cpu_seconds(pid)
            out = subprocess.run([tool, "rate", str(port), str(echo_port), str(seconds), str(threads)],
                                 capture_output=True, text=True, timeout=120).stdout.split()
            n = float(out[0]) * seconds
            return {"rate": float(out[0]), "failed": int(out[1]),
                    "cpu_us_per_conn": (cpu_seconds(pid) - before) / max(n, 1) * 1e6}

        if "rate" in only:
            peers = {"rate_micro": (micro_port, micro.pid), "rate_ours_direct": (direct_port, direct.pid)}
            for port, pid in peers.values():
                rate(port, pid, seconds=1)  # warm-up
            runs = {k: [] for k in peers}
            for i in range(a.rounds):
                for k in (list(peers) if i % 2 == 0 else list(reversed(peers))):
                    runs[k].append(rate(*peers[k]))
            for k, rs in runs.items():
                results[k] = {n: statistics.median(r[n] for r in rs) for n in rs[0]}
                results[k]["rounds"] = [round(r["rate"]) for r in rs]
            results["rate_ours_managed"] = rate(managed_port, managed.pid)
        if "rate" in only:
            tls_port = free_port()
            s_server = P.start(["openssl", "s_server", "-accept", str(tls_port), "-cert", cert, "-key", keyf, "-quiet",
                                "-tls1_3"], stdin=subprocess.DEVNULL)
            wait_port(tls_port)
            out = subprocess.run(["openssl", "s_time", "-connect", f"127.0.0.1:{tls_port}", "-new", "-time",
                                  str(int(a.seconds))], capture_output=True, text=True, timeout=120).stdout
            m = re.search(r"(\d+) connections in ([\d.]+) real seconds", out)
            results["rate_openssl"] = int(m.group(1)) / float(m.group(2)) if m else 0.0
            P.stop(s_server)

        def idle(mode, port, watch, warm=10):
            # A short warm-up first, so one-time set-up (pool threads, trust
            # store) is not counted per connection.
            holder = subprocess.Popen([tool, "idle", mode, str(port), str(echo_port), str(warm)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            holder.stdout.readline()
            holder.stdin.close()
            holder.wait()
            time.sleep(0.5)
            before = {k: rss_bytes(p.pid) for k, p in watch.items()}
            holder = subprocess.Popen([tool, "idle", mode, str(port), str(echo_port), str(a.idle)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            holder.stdout.readline()
            time.sleep(1)
            after = {k: rss_bytes(p.pid) for k, p in watch.items()}
            holder.stdin.close()
            holder.wait()
            return {k: (after[k] - before[k]) / a.idle for k in watch}

        if "idle" in only:
            # Each round measures a fresh client process: a heap that earlier
            # connections already grew would hide the cost of new ones.
            runs = []
            for _ in range(a.rounds):
                port = free_port()
                fresh = P.start([socks_bin, str(port), f"127.0.0.1:{gw_port}", ca, sb.ticket(), str(echo_port)])
                wait_port(port)
                runs.append(idle("socks", port, {"ours": fresh, "gateway": gw}))
                P.stop(fresh)
            results["idle_ours_managed"] = statistics.median(r["ours"] for r in runs)
            results["idle_ours_rounds"] = [round(r["ours"]) for r in runs]
            results["idle_gateway"] = statistics.median(r["gateway"] for r in runs)
            results["idle_stunnel_client"] = idle("plain", st_idle_port, {"c": st_client})["c"]
    except BaseException:
        sb.close(failed=True)
        raise
    sb.close()

    r = results
    print(json.dumps(r, indent=1))
    print(f"\nmedians of {a.rounds} rounds")
    if "tput" in only:
        print("throughput (Gbit/s, CPU-s per GB):")
        for k in ("direct", "stunnel", "dante", "ours_direct", "ours_managed"):
            extra = " ".join(f"{n}={v:.3f}" for n, v in r[k].items() if n.startswith("cpu_"))
            print(f"  {k:14s} {r[k]['gbit']:7.2f}  {extra}")
        st_side = max(r["stunnel"]["cpu_client"], r["stunnel"]["cpu_server"])
        print(f"  (a) managed / stunnel throughput = {r['ours_managed']['gbit'] / r['stunnel']['gbit']:.2f} (goal >= 1.2); "
              f"client CPU/GB ours / one stunnel side = {r['ours_managed']['cpu_client'] / st_side:.2f} (goal <= 1.0)")
        print(f"  (b) unmanaged / dante throughput = {r['ours_direct']['gbit'] / r['dante']['gbit']:.2f} (goal >= 1.0); "
              f"CPU/GB ours / dante = {r['ours_direct']['cpu_client'] / r['dante']['cpu_client']:.2f}")
    if "rate" in only:
        m, o = r["rate_micro"], r["rate_ours_direct"]
        print(f"  (c) unmanaged conns/s / microsocks = {o['rate'] / m['rate']:.2f} (goal >= 1.5) "
              f"[{o['rate']:.0f} vs {m['rate']:.0f}; rounds ours {o['rounds']} micro {m['rounds']}]; "
              f"proxy CPU per connection microsocks / ours = {m['cpu_us_per_conn'] / o['cpu_us_per_conn']:.2f} "
              f"[{o['cpu_us_per_conn']:.0f} vs {m['cpu_us_per_conn']:.0f} us]")
        print(f"      managed conns/s / openssl s_time -new = "
              f"{r['rate_ours_managed']['rate'] / r['rate_openssl']:.2f} (goal >= 0.8)")
    if "idle" in only:
        print(f"  (d) idle managed connection: {r['idle_ours_managed'] / 1024:.1f} KiB in the client "
              f"(goal <= 72), {r['idle_gateway'] / 1024:.1f} KiB in the gateway; "
              f"stunnel client {r['idle_stunnel_client'] / 1024:.1f} KiB")

if __name__ == "__main__":
    main()
