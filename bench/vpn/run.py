#!/usr/bin/env python3
"""VPN benchmarks: the same traffic through the TUN device and through the
SOCKS5 port of the same client process, reported as ratios measured in one
run (the machines are noisy, so both sides are rerun every round).

  sudo python3 bench/vpn/run.py [--build build/bench] [--seconds 5] [--rounds 3] [--idle 500]
                                [--only tput,rate,idle,dns] [--perf DIR]

With --perf, each side's last round of every figure is recorded system-wide
by `perf record -g` into DIR/<figure>-<side>.data.

Every figure is the median of --rounds rounds; the two sides take turns
within a round (the order flips each round), after one warm-up. The whole
run happens in a network namespace of its own (root is needed for it and
for the TUN device).

Builds nothing: configure and build first with
  cmake -S . -B build/bench -G Ninja -DVARNELL_BENCH=ON -DVARNELL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
  cmake --build build/bench --target bench-vpn-driver bench-vpn-load varnell-sandbox-controller varnell-sandbox-gateway

Set-up: the sandbox controller and gateway, an iperf3 server and an echo
target on loopback behind the gateway, and the service core (the end-to-end
test's driver) signed in with its VPN on. "device" traffic goes to the fake
addresses as any program's would; "socks" traffic names the same fake
addresses in SOCKS5 requests to the client's port, so both take the same
tunnel and gateway and differ only by the device and the stack.
"""
import argparse, json, os, signal, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from kit import netns  # noqa: E402
from kit.procs import cpu_seconds, free_port, rss_bytes as rss, wait_port  # noqa: E402
from kit.client import Driver  # noqa: E402
from kit.sandbox import Sandbox  # noqa: E402

PERF_DIR = None
BULK_IP, ECHO_IP, FAKE_DNS = "100.80.0.10", "100.80.0.11", "100.80.0.1"

def medians(rounds):
    return {k: statistics.median(r[k] for r in rounds) for k in rounds[0]}


def recorded(name, f):
    """f(), under a system-wide profile when --perf asked for one."""
    if not PERF_DIR:
        return f()
    rec = subprocess.Popen(["perf", "record", "-a", "-g", "-q", "-o", os.path.join(PERF_DIR, name + ".data")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    try:
        return f()
    finally:
        rec.send_signal(signal.SIGINT)
        rec.wait()


def alternate(sides, rounds, warm=None, name=None):
    """Runs each side once to warm up, then `rounds` rounds with the order
    flipped every round; returns the medians of each side and its rounds."""
    for f in sides.values():
        (warm or f)()
    runs = {k: [] for k in sides}
    for i in range(rounds):
        for k in (list(sides) if i % 2 == 0 else list(reversed(sides))):
            last = name and len(runs[k]) == rounds - 1
            runs[k].append(recorded(f"{name}-{k}", sides[k]) if last else sides[k]())
    return {k: dict(medians(v), rounds=v) for k, v in runs.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build/bench"))
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--idle", type=int, default=500)
    ap.add_argument("--window", type=int, default=32)
    ap.add_argument("--only", default="tput,rate,idle,dns")
    ap.add_argument("--perf", metavar="DIR")
    a = ap.parse_args()
    # Absolute: the sandbox starts its processes in a folder of its own.
    a.build = os.path.abspath(a.build)
    global PERF_DIR
    PERF_DIR = a.perf and os.path.abspath(a.perf)
    only = set(a.only.split(","))
    # The machines are shared: the figures mean little without the load.
    load_start = os.getloadavg()
    b = lambda *p: os.path.join(a.build, *p)
    load = b("bench/vpn/bench-vpn-load")
    sb = Sandbox(a.build, prefix="varnell-bench-vpn-")
    tmp, P = sb.dir, sb.procs
    results = {}
    try:
        echo_port, iperf_port = free_port(), free_port()
        P.start([load, "echo", str(echo_port)])
        iperf = P.start(["iperf3", "-s", "-p", str(iperf_port)])
        sb.gateway("gw1")
        sb.destination("bulk", "bulk.corp.internal", BULK_IP, ["gw1"], f"127.0.0.1:{iperf_port}")
        sb.destination("echo", "echo.corp.internal", ECHO_IP, ["gw1"], f"127.0.0.1:{echo_port}")
        for port in (echo_port, iperf_port):
            wait_port(port)
        sb.start()

        def dig():
            r = subprocess.run(["dig", "+short", "+time=1", "+tries=1", f"@{FAKE_DNS}", "echo.corp.internal"],
                               capture_output=True, text=True)
            return r.stdout.strip()

        def client():
            """A fresh client process, signed in, its VPN on and the destinations in."""
            d = Driver(sb, b("bench/vpn/bench-vpn-driver"), logs=tempfile.mkdtemp(dir=tmp))
            assert d.ask("login bench-code") == "status 1"
            assert d.ask("start") == "ok"
            d.dns_port = int(d.ask("dns").split()[1])
            until = time.time() + 20
            while dig() != ECHO_IP:
                if time.time() > until:
                    raise RuntimeError("the destinations never arrived")
                time.sleep(0.1)
            return d

        def finish(d):
            assert d.ask("quit") == "stopped"
            d.proc.wait(30)

        drv = client()
        port, dns_port = drv.port, drv.dns_port

        proxychains_conf = f"{tmp}/pc.conf"
        with open(proxychains_conf, "w") as f:
            f.write(f"strict_chain\nquiet_mode\n[ProxyList]\nsocks5 127.0.0.1 {port}\n")
        socks = ["proxychains4", "-q", "-f", proxychains_conf]

        if "tput" in only:
            def bulk(prefix, reverse, seconds=a.seconds):
                cmd = prefix + ["iperf3", "-c", BULK_IP, "-p", "5201", "-t", str(seconds), "-J"]
                if reverse:
                    cmd.append("-R")
                # The server takes one test at a time and may still be
                # closing the last one's control connection.
                for _ in range(20):
                    before = cpu_seconds(drv.proc.pid)
                    r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
                    out = json.loads(r.stdout)
                    if "busy" not in out.get("error", ""):
                        break
                    time.sleep(0.5)
                if "error" in out:
                    raise RuntimeError("iperf3: " + out["error"])
                received = out["end"]["sum_received"]
                return {"gbit": received["bits_per_second"] / 1e9,
                        "cpu_per_gb": (cpu_seconds(drv.proc.pid) - before) / (received["bytes"] / 1e9)}
            for direction, rev in (("up", False), ("down", True)):
                r = alternate({"device": lambda: bulk([], rev), "socks": lambda: bulk(socks, rev)}, a.rounds,
                              name=f"tput_{direction}")
                results[f"tput_{direction}"] = r

        if "rate" in only:
            def rate(mode, seconds=a.seconds):
                args = [load, "rate", "plain", ECHO_IP, "7", str(seconds), "4"] if mode == "device" else \
                       [load, "rate", "socks", str(port), ECHO_IP, "7", str(seconds), "4"]
                out = subprocess.run(args, capture_output=True, text=True, timeout=120).stdout.split()
                return {"rate": float(out[0]), "failed": int(out[1])}
            results["rate"] = alternate({"device": lambda: rate("device"), "socks": lambda: rate("socks")},
                                        a.rounds, name="rate")

        if "dns" in only:
            def qps(mode, how, seconds=a.seconds):
                server, sport = (FAKE_DNS, 53) if mode == "device" else ("127.0.0.1", dns_port)
                out = subprocess.run([load, "dns", server, str(sport), "echo.corp.internal", str(seconds),
                                      str(a.window), how], capture_output=True, text=True, timeout=120).stdout.split()
                return {"qps": float(out[0]), "lost": int(out[1])}
            for how in ("fresh", "same"):
                results[f"dns_{how}"] = alternate({"device": lambda: qps("device", how),
                                                   "direct": lambda: qps("direct", how)}, a.rounds,
                                                  name=f"dns_{how}")
        finish(drv)

        if "idle" in only:
            # Each measurement has a client process of its own: a heap that
            # earlier connections grew would hide the cost of new ones.
            def idle(mode, n=a.idle):
                d = client()
                args = [load, "idle", "plain", ECHO_IP, "7", str(n)] if mode == "device" else \
                       [load, "idle", "socks", str(d.port), ECHO_IP, "7", str(n)]
                warm = subprocess.Popen(args[:-1] + ["20"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                assert warm.stdout.readline().strip() == "open"
                warm.stdin.close()
                warm.wait()
                time.sleep(1)
                before = rss(d.proc.pid)
                holder = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                assert holder.stdout.readline().strip() == "open"
                time.sleep(1)
                after = rss(d.proc.pid)
                holder.stdin.close()
                holder.wait()
                finish(d)
                return {"bytes": (after - before) / n}
            results["idle"] = alternate({"device": lambda: idle("device"), "socks": lambda: idle("socks")},
                                        a.rounds, warm=lambda: None)
    except BaseException:
        sb.close(failed=True)
        raise
    sb.close()

    r = results
    print(json.dumps(r, indent=1))
    print(f"\nmedians of {a.rounds} rounds; load average (1, 5, 15 min) at start "
          f"{' '.join('%.2f' % x for x in load_start)}, at end {' '.join('%.2f' % x for x in os.getloadavg())}")
    for d in ("up", "down"):
        if f"tput_{d}" in r:
            t = r[f"tput_{d}"]
            print(f"bulk TCP {d:4s}: device {t['device']['gbit']:.2f} Gbit/s, socks {t['socks']['gbit']:.2f} Gbit/s, "
                  f"ratio {t['device']['gbit'] / t['socks']['gbit']:.2f} (goal >= 0.8); client CPU-s/GB "
                  f"device {t['device']['cpu_per_gb']:.3f}, socks {t['socks']['cpu_per_gb']:.3f}")
    if "rate" in r:
        t = r["rate"]
        print(f"new TCP connections/s: device {t['device']['rate']:.0f}, socks {t['socks']['rate']:.0f}, "
              f"ratio {t['device']['rate'] / t['socks']['rate']:.2f} (goal >= 0.7); failed "
              f"{t['device']['failed']:.0f} / {t['socks']['failed']:.0f}")
    if "idle" in r:
        t = r["idle"]
        print(f"memory per idle connection in the client: device {t['device']['bytes'] / 1024:.1f} KiB, "
              f"socks {t['socks']['bytes'] / 1024:.1f} KiB, difference "
              f"{(t['device']['bytes'] - t['socks']['bytes']) / 1024:.1f} KiB (goal <= 8)")
    for how, what in (("fresh", "a fresh source port each"), ("same", "one source port per sender")):
        if f"dns_{how}" in r:
            t = r[f"dns_{how}"]
            print(f"DNS queries/s ({what}, {a.window} in flight): device {t['device']['qps']:.0f}, "
                  f"direct {t['direct']['qps']:.0f}, ratio {t['device']['qps'] / t['direct']['qps']:.2f} "
                  f"(goal >= 0.5); lost {t['device']['lost']:.0f} / {t['direct']['lost']:.0f} (goal 0)")


def enter_private_netns():
    if os.geteuid() != 0:
        sys.exit("needs root: the benchmark makes a network namespace and a TUN device")
    netns.enter("VARNELL_BENCH_NETNS", required=sys.exit)


if __name__ == "__main__":
    enter_private_netns()
    main()
