#!/usr/bin/env python3
"""Tunnel benchmarks on loopback, reported as ratios against peers measured
in the same run (the machines are noisy, so every peer is rerun each time).

  python3 bench/tunnel/run.py [--build build/bench] [--seconds 5]

Builds nothing: configure and build first with
  cmake -S . -B build/bench -G Ninja -DVARNELL_BENCH=ON -DVARNELL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
  cmake --build build/bench --target bench-tunnel-socks bench-tunnel-connect varnell-sandbox-gateway

Peers: direct iperf3; an stunnel client/server pair (TLS 1.3); dante; microsocks;
a bare openssl s_server / s_time -new pair; stunnel's memory per idle connection.
"""
import argparse, base64, hashlib, hmac, json, os, re, signal, socket, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGESIZE")


_given = set()


def free_port():
    # The kernel may hand the same ephemeral port out twice in a row.
    while True:
        with socket.socket() as s, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            try:
                u.bind(("127.0.0.1", port))  # the tunnel's UDP relay takes the same number
            except OSError:
                continue
        if port not in _given:
            _given.add(port)
            return port


def wait_port(port, timeout=10):
    until = time.time() + timeout
    while time.time() < until:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"port {port} never opened")


def group_pids(pgid):
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                if os.getpgid(int(d)) == pgid:
                    out.append(int(d))
            except OSError:
                pass
    return out


def cpu_seconds(pgid):
    total = 0
    for pid in group_pids(pgid):
        try:
            fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / TICK


def rss_bytes(pgid):
    total = 0
    for pid in group_pids(pgid):
        try:
            total += int(open(f"/proc/{pid}/statm").read().split()[1]) * PAGE
        except OSError:
            pass
    return total


class Procs:
    def __init__(self):
        self.procs = []

    def start(self, args, **kw):
        p = subprocess.Popen(args, start_new_session=True, stdout=kw.pop("stdout", subprocess.DEVNULL),
                             stderr=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def stop(self, p):
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                self.stop(p)


def token(key, user="bench", session="s", lifetime=3600):
    b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
    body = "v1." + b64(f"{user}|{session}|{int(time.time()) + lifetime}".encode())
    return body + "." + b64(hmac.new(key, body.encode(), hashlib.sha256).digest())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build/bench"))
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--idle", type=int, default=1000)
    a = ap.parse_args()
    tool = os.path.join(a.build, "bench/tunnel/bench-tunnel-connect")
    socks_bin = os.path.join(a.build, "bench/tunnel/bench-tunnel-socks")
    gw_bin = os.path.join(a.build, "sandbox/gateway/varnell-sandbox-gateway")
    tmp = tempfile.mkdtemp(prefix="varnell-bench-")
    subprocess.run(["bash", os.path.join(ROOT, "sandbox/gateway/make_certs.sh"), tmp], check=True)
    cert, keyf, ca = f"{tmp}/gateway.pem", f"{tmp}/gateway.key", f"{tmp}/ca.pem"
    key = os.urandom(32)
    P = Procs()
    results = {}
    try:
        echo_port = free_port()
        P.start([tool, "echo", str(echo_port)])
        gw_port = free_port()
        gw = P.start([gw_bin, "--listen", f"127.0.0.1:{gw_port}", "--cert", cert, "--key", keyf,
                      "--signing-key", key.hex()])
        wait_port(gw_port)
        iperf_port = free_port()
        managed_port, direct_port = free_port(), free_port()
        managed = P.start([socks_bin, str(managed_port), f"127.0.0.1:{gw_port}", ca, token(key),
                           str(iperf_port), str(echo_port)])
        direct = P.start([socks_bin, str(direct_port), f"127.0.0.1:{gw_port}", ca, token(key)])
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

        results["direct"] = iperf([], iperf_port, {})
        results["stunnel"] = iperf([], st_client_port, {"client": st_client, "server": st_server})
        results["dante"] = iperf(proxychains(dante_port), iperf_port, {"client": dante})
        results["ours_direct"] = iperf(proxychains(direct_port), iperf_port, {"client": direct})
        results["ours_managed"] = iperf(proxychains(managed_port), iperf_port, {"client": managed, "gateway": gw})

        def rate(port, threads=4):
            out = subprocess.run([tool, "rate", str(port), str(echo_port), str(a.seconds), str(threads)],
                                 capture_output=True, text=True, timeout=120).stdout.split()
            return float(out[0]), int(out[1])

        results["rate_micro"] = rate(micro_port)
        results["rate_ours_direct"] = rate(direct_port)
        results["rate_ours_managed"] = rate(managed_port)
        tls_port = free_port()
        s_server = P.start(["openssl", "s_server", "-accept", str(tls_port), "-cert", cert, "-key", keyf, "-quiet",
                            "-tls1_3"], stdin=subprocess.DEVNULL)
        wait_port(tls_port)
        out = subprocess.run(["openssl", "s_time", "-connect", f"127.0.0.1:{tls_port}", "-new", "-time",
                              str(int(a.seconds))], capture_output=True, text=True, timeout=120).stdout
        m = re.search(r"(\d+) connections in ([\d.]+) real seconds", out)
        results["rate_openssl"] = int(m.group(1)) / float(m.group(2)) if m else 0.0
        P.stop(s_server)

        def idle(mode, port, watch_pgid):
            time.sleep(0.5)
            before = rss_bytes(watch_pgid)
            holder = subprocess.Popen([tool, "idle", mode, str(port), str(echo_port), str(a.idle)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            holder.stdout.readline()
            time.sleep(1)
            after = rss_bytes(watch_pgid)
            holder.stdin.close()
            holder.wait()
            return (after - before) / a.idle

        results["idle_ours_managed"] = idle("socks", managed_port, managed.pid)
        results["idle_gateway"] = idle("socks", managed_port, gw.pid)
        results["idle_stunnel_client"] = idle("plain", st_idle_port, st_client.pid)
    finally:
        P.stop_all()

    r = results
    print(json.dumps(r, indent=1))
    print("\nthroughput (Gbit/s, CPU-s per GB on the client side):")
    for k in ("direct", "stunnel", "dante", "ours_direct", "ours_managed"):
        extra = " ".join(f"{n}={v:.3f}" for n, v in r[k].items() if n.startswith("cpu_"))
        print(f"  {k:14s} {r[k]['gbit']:7.2f}  {extra}")
    st_side = max(r["stunnel"]["cpu_client"], r["stunnel"]["cpu_server"])
    print("\ngoals (ratios measured in this run):")
    print(f"  (a) managed / stunnel throughput = {r['ours_managed']['gbit'] / r['stunnel']['gbit']:.2f} (goal >= 1.2); "
          f"client CPU/GB ours / one stunnel side = {r['ours_managed']['cpu_client'] / st_side:.2f} (goal <= 1.0)")
    print(f"  (b) unmanaged / dante throughput = {r['ours_direct']['gbit'] / r['dante']['gbit']:.2f} (goal >= 1.0)")
    print(f"  (c) unmanaged conns/s / microsocks = {r['rate_ours_direct'][0] / r['rate_micro'][0]:.2f} (goal >= 1.5); "
          f"managed conns/s / openssl s_time -new = {r['rate_ours_managed'][0] / r['rate_openssl']:.2f} (goal >= 0.8)")
    print(f"  (d) idle managed connection: {r['idle_ours_managed'] / 1024:.1f} KiB in the client "
          f"(goal <= 72), {r['idle_gateway'] / 1024:.1f} KiB in the gateway; "
          f"stunnel client {r['idle_stunnel_client'] / 1024:.1f} KiB")


if __name__ == "__main__":
    main()
