"""Reliability and exposure checks of the whole client: the real varnell
executable (and, where the VPN is involved, the e2e VPN driver that builds the
same service core) signed in to the sandbox controller, with the sandbox
gateway, an echo service and the sample service, on loopback in a network and
mount namespace this test makes.

Usage: reliability_test.py VARNELL DRIVER CONTROLLER GATEWAY [unittest args]

Sizes: CI size by default; VARNELL_SOAK=1 for the full size (scripts/soak.sh).
Each load prints a line "figure NAME {json}" with what it measured.
VARNELL_SANITIZED=1 (set by CMake for sanitizer builds) widens the time bounds.

Needs root (namespaces, a tmpfs, a TUN device); without it exits 77.
"""
import json
import os
import pathlib
import re
import resource
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
sys.path.insert(0, os.path.dirname(HERE))
import vpn_e2e_test as vpn  # noqa: E402
import vyr_e2e_test as vyr  # noqa: E402
from kit import netns  # noqa: E402
from kit.client import Client, Driver, PluginHost, curl, listening_sockets, plugin_client  # noqa: E402
from kit.procs import free_port, wait_for  # noqa: E402
from kit.wire import RESTART, START  # noqa: E402

LOADGEN = os.path.join(HERE, "loadgen.py")
IN_NS = os.environ.get("VARNELL_RELIABILITY_NS") == "1"
FULL = os.environ.get("VARNELL_SOAK") == "1"
SANITIZED = os.environ.get("VARNELL_SANITIZED") == "1"
IP = vpn.IP
VARNELL = DRIVER = None

# Full size as the issue gives it; CI runs about a tenth of the durations.
if FULL:
    SIZE = dict(held_conns=2000, held_seconds=600, churn_rate=300, churn_seconds=300, dns_queries=50000,
                vpn_held_conns=2000, vpn_held_seconds=600, vpn_churn_rate=300, vpn_churn_seconds=300)
else:
    SIZE = dict(held_conns=200, held_seconds=60, churn_rate=30, churn_seconds=30, dns_queries=5000,
                vpn_held_conns=100, vpn_held_seconds=30, vpn_churn_rate=20, vpn_churn_seconds=15)
# Behaviour bounds from the issue, with room for the sanitizers' slowness.
SLOW = 3 if SANITIZED else 1



def echo_sandbox(echo_port, faulty_port):
    """The e2e sandbox with the echo service behind gw1 as echo.corp.internal,
    and faulty.corp.internal behind gateway "faulty" at faulty_port (a relay
    in front of gw1, which sends that name to the echo service too)."""
    sb = vyr.sandbox(start=False)
    sb.destination("echo", "echo.corp.internal", "100.80.0.12", ["gw1"], "127.0.0.1:%d" % echo_port)
    sb.gateway("faulty", address="127.0.0.1:%d" % faulty_port)
    sb.destination("faulty", "faulty.corp.internal", "100.80.0.13", ["faulty"])
    sb.host("gw1", "faulty.corp.internal", "127.0.0.1:%d" % echo_port)
    sb.start()
    return sb


def figure(name, **values):
    print("figure %s %s" % (name, json.dumps(values)), flush=True)


def usage(pid):
    """(open descriptors, threads, resident kB) of a process."""
    fds = len(os.listdir("/proc/%d/fd" % pid))
    threads = rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return dict(fds=fds, threads=threads, rssKb=rss)


def settle(pid, base, what, timeout=60):
    """Waits until the process holds no more descriptors and threads than at
    `base` (with a little room for pool threads parked on timers) and returns
    its usage then; fails with the last reading when it does not."""
    last = {}

    def back():
        last.update(usage(pid))
        return last["fds"] <= base["fds"] + 4 and last["threads"] <= base["threads"] + 2

    try:
        wait_for(back, timeout, what=what, interval=0.5)
    except AssertionError:
        raise AssertionError("%s: %r after, %r before" % (what, last, base))
    return dict(last)


def memory_room(base, peak):
    """Resident kB a process may keep above `base` once a load that took it
    to `peak` is over."""
    return max(16 * 1024, (peak["rssKb"] - base["rssKb"]) // 4)


def memory_back(test, pid, base, peak, what):
    """At full size (a release build): waits until the process's resident
    memory is back near `base` (the client gives freed heap back every 30 s)
    and returns that reading. At CI size the sanitizer's allocator keeps
    what it frees, so this only reads."""
    last = usage(pid)
    if not FULL:
        return last
    room = memory_room(base, peak)

    def back():
        last.update(usage(pid))
        return last["rssKb"] - base["rssKb"] < room

    try:
        wait_for(back, 75, what=what, interval=1)
    except AssertionError:
        test.fail("%s: %d kB resident, %d kB before, %d kB at the peak" %
                  (what, last["rssKb"], base["rssKb"], peak["rssKb"]))
    return dict(last)


class Loadgen:
    """One loadgen.py process; result() waits for its JSON line. Its stderr
    is read all along (the last 16 KiB kept for failure messages): a pipe
    left to fill would stop the load in its first write there."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, LOADGEN] + list(args), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.lines = []
        self.err = b""
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read_err(self):
        try:
            for chunk in iter(lambda: self.proc.stderr.read1(4096), b""):
                self.err = (self.err + chunk)[-16384:]
        except (OSError, ValueError):  # closed by kill()
            pass

    def stderr(self):
        return self.err.decode(errors="replace")

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.decode().strip())
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def line(self, pred, timeout):
        end = time.time() + timeout
        with self.cond:
            while True:
                for l in self.lines:
                    if l is None:
                        self.proc.wait(10)
                        raise AssertionError("loadgen ended: %s" % self.stderr())
                    if pred(l):
                        return l
                left = end - time.time()
                if left <= 0:
                    raise AssertionError("loadgen said nothing matching; have %r" % self.lines)
                self.cond.wait(left)

    def result(self, timeout):
        line = self.line(lambda l: l.startswith("{"), timeout)
        self.proc.wait(10)
        return json.loads(line)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass


def start_echo():
    echo = Loadgen("echo")
    port = int(echo.line(lambda l: l.startswith("port "), 20).split()[1])
    return echo, port


def held(via, target, conns, seconds, on_open=None):
    """Runs a held load; on_open() is called at its peak. Returns (result, peak)."""
    lg = Loadgen("held", "--via", via, "--target", target, "--conns", str(conns), "--seconds", str(seconds),
                 "--batch", "100", "--batch-pause", "0.3" if SANITIZED else "0.1")
    try:
        lg.line(lambda l: l.startswith("open"), 120 + conns / 10)
        peak = on_open() if on_open else None
        return lg.result(seconds + 180), peak
    finally:
        lg.kill()


def churn(via, target, rate, seconds, pid=None, rss=None):
    """Runs a churn load, sampling pid's descriptors all along (and its
    resident kB into the list rss, when given). Returns (result, samples)."""
    lg = Loadgen("churn", "--via", via, "--target", target, "--rate", str(rate), "--seconds", str(seconds))
    samples = []
    end = time.time() + seconds + 180
    try:
        while lg.proc.poll() is None and pid and time.time() < end:
            u = usage(pid)
            samples.append(u["fds"])
            if rss is not None:
                rss.append(u["rssKb"])
            time.sleep(0.5)
        return lg.result(seconds + 120), samples
    finally:
        lg.kill()


def assert_flat(test, samples, base, rate, what):
    """Descriptors under churn: bounded all along by what a few seconds of
    connections hold (up to four descriptors each through the VPN), so that
    neither a leak nor an unbounded backlog passes; a leak that stays small
    shows when the count does not settle back to the start (settle())."""
    test.assertGreaterEqual(len(samples), 6, what)
    bound = base + 4 * rate * 5 + 32
    test.assertLessEqual(max(samples), bound, "%s: descriptors above %d: %r" % (what, bound, samples))


class Relay:
    """A TCP relay in front of a peer that the test can make misbehave:
    forward (the default), silent (accepts and never answers), reset (every
    open connection is reset now). With listening=False the port refuses."""

    def __init__(self):
        self.port = free_port()
        self.target = None
        self.mode = "forward"
        self.lock = threading.Lock()
        self.conns = []
        self.sock = None

    def listen(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.port))
        s.listen(128)
        self.sock = s
        threading.Thread(target=self._accept, args=(s,), daemon=True).start()

    def _accept(self, s):
        while True:
            try:
                c, _ = s.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(c)
            if self.mode == "forward":
                threading.Thread(target=self._pipe, args=(c,), daemon=True).start()

    def _pipe(self, c):
        try:
            up = socket.create_connection(("127.0.0.1", self.target), timeout=10)
        except OSError:
            c.close()
            return
        with self.lock:
            self.conns.append(up)
        pair = {c: up, up: c}
        try:
            while True:
                ready, _, _ = select.select(list(pair), [], [], 1)
                for r in ready:
                    data = r.recv(65536)
                    if not data:
                        return
                    pair[r].sendall(data)
        except OSError:
            pass
        finally:
            for s in pair:
                try:
                    s.close()
                except OSError:
                    pass

    def reset_all(self):
        with self.lock:
            conns, self.conns = self.conns, []
        for c in conns:
            try:
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                c.close()
            except OSError:
                pass

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None
        self.reset_all()


def socks_open(port, host, dport, timeout=30):
    """A SOCKS5 CONNECT through the client; (socket, reply code)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(b"\x05\x01\x00\x05\x01\x00\x03" + bytes([len(host)]) + host.encode() + dport.to_bytes(2, "big"))
    head = b""
    while len(head) < 12:
        chunk = s.recv(12 - len(head))
        if not chunk:
            return s, None
        head += chunk
    return s, head[3]


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# ---- L1, L2: through the SOCKS5 port -------------------------------------------------


class SocksLoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class cleanups run even when setUpClass fails half-way.
        cls.echo, cls.echo_port = start_echo()
        cls.addClassCleanup(cls.echo.kill)
        cls.sb = echo_sandbox(cls.echo_port, free_port())
        cls.addClassCleanup(cls.sb.close)

    def setUp(self):
        self.c, self.host, self.port = plugin_client(self.sb)
        self.via = "socks:127.0.0.1:%d" % self.port
        self.target = "echo.corp.internal:%d" % self.echo_port
        # One small round first, so that the pool, the TLS contexts and the
        # allocator's arenas exist before the baseline is taken.
        r, _ = held(self.via, self.target, 20, 2)
        self.assertEqual(r["failed"], 0, r)
        self.pid = self.c.proc.pid
        self.base = settle(self.pid, usage(self.pid), "warm-up")

    def tearDown(self):
        self.c.kill()

    def test_l1_held_connections_stream_both_ways_and_leave_nothing(self):
        n, secs = SIZE["held_conns"], SIZE["held_seconds"]
        r, peak = held(self.via, self.target, n, secs, lambda: usage(self.pid))
        settle(self.pid, self.base, "descriptors and threads back after the held load")
        after = memory_back(self, self.pid, self.base, peak, "memory back after the held load")
        # The same load again, shorter: a client that keeps what one round
        # used grows again; one that frees it stays where it was.
        r2, _ = held(self.via, self.target, n, max(5, secs // 10))
        settle(self.pid, self.base, "descriptors and threads back after the second round")
        again = memory_back(self, self.pid, self.base, peak, "memory back after the second round")
        figure("L1", connections=n, seconds=secs, held=r["completed"], failed=r["failed"], failures=r["failures"],
               bytesUp=r["bytesUp"], before=self.base, peak=peak, after=after, afterSecondRound=again)
        self.assertEqual((r["opened"], r["completed"], r["failed"]), (n, n, 0), r)
        self.assertEqual((r2["completed"], r2["failed"]), (n, 0), r2)
        self.assertGreater(peak["fds"], self.base["fds"] + n, "the connections were really open at once")
        grown = again["rssKb"] - after["rssKb"]
        self.assertLess(grown, memory_room(self.base, peak),
                        "memory grew by %d kB in a second round of the same load" % grown)
        self.check_still_serves()

    def test_l2_churn_has_no_failures_and_a_flat_descriptor_count(self):
        rate, secs = SIZE["churn_rate"], SIZE["churn_seconds"]
        rss = []
        r, samples = churn(self.via, self.target, rate, secs, self.pid, rss)
        after = settle(self.pid, self.base, "descriptors back after churn")
        figure("L2", rate=rate, seconds=secs, opened=r["opened"], completed=r["completed"], failed=r["failed"],
               failures=r["failures"], achievedRate=r["rate"], before=self.base, after=after,
               maxFds=max(samples) if samples else None, peakRssKb=max(rss) if rss else None)
        self.assertEqual(r["failed"], 0, r)
        self.assertEqual(r["completed"], int(rate * secs), r)
        assert_flat(self, samples, self.base["fds"], rate, "L2")
        self.check_still_serves()

    def check_still_serves(self):
        code, body, err = curl("--socks5-hostname", "127.0.0.1:%d" % self.port, "http://app.corp.internal/")
        self.assertIn("Hello from app", body, err)


# ---- faults ---------------------------------------------------------------------


class Faults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo, cls.echo_port = start_echo()
        cls.addClassCleanup(cls.echo.kill)
        cls.relay = Relay()
        cls.addClassCleanup(cls.relay.close)
        cls.sb = echo_sandbox(cls.echo_port, cls.relay.port)
        cls.addClassCleanup(cls.sb.close)
        cls.relay.target = cls.sb.gateways["gw1"].port
        cls.relay.listen()

    def setUp(self):
        self.relay.mode = "forward"

    def test_gateway_reset_mid_stream_closes_the_application_side_at_once(self):
        c, host, port = plugin_client(self.sb)
        try:
            streams = []
            for _ in range(5):
                s, rep = socks_open(port, "faulty.corp.internal", self.echo_port)
                self.assertEqual(rep, 0)
                s.sendall(b"x" * 1000)
                got = b""
                while len(got) < 1000:
                    got += s.recv(65536)
                streams.append(s)
            t0 = time.time()
            self.relay.reset_all()
            for s in streams:
                s.settimeout(3 * SLOW)
                try:
                    self.assertEqual(s.recv(65536), b"", "no bytes after the reset")
                except ConnectionResetError:
                    pass
                s.close()
            figure("fault-gateway-reset", closedAfterSeconds=round(time.time() - t0, 2))
            # The rest of the client is untouched.
            code, body, err = curl("--socks5-hostname", "127.0.0.1:%d" % port, "http://app.corp.internal/")
            self.assertIn("Hello from app", body, err)
        finally:
            c.kill()

    def test_silent_gateway_ends_the_connection_within_the_dial_bound(self):
        c, host, port = plugin_client(self.sb)
        try:
            self.relay.mode = "silent"
            t0 = time.time()
            s, rep = socks_open(port, "faulty.corp.internal", self.echo_port, timeout=60)
            if rep == 0:
                s.settimeout(60)
                try:
                    self.assertEqual(s.recv(65536), b"")
                except ConnectionResetError:
                    pass
            s.close()
            took = time.time() - t0
            figure("fault-gateway-silent", endedAfterSeconds=round(took, 1))
            # Connect and handshake are bounded at 10 s each.
            self.assertLess(took, 20 + 5 * SLOW)
        finally:
            self.relay.mode = "forward"
            self.relay.reset_all()
            c.kill()

    def test_unreachable_controller_at_start_leaves_the_port_serving(self):
        ctl = Relay()  # not listening yet: the controller's port refuses
        ctl.target = self.sb.controller_port
        c = Client(self.sb, "plugin", plugin_pipes=True, controller="127.0.0.1:%d" % ctl.port)
        host = PluginHost(c)
        try:
            port = c.wait_port()
            # Direct traffic needs no controller.
            code, body, err = curl("--socks5-hostname", "127.0.0.1:%d" % port,
                                       "http://127.0.0.1:%d/" % self.sb.direct_port)
            self.assertIn("Hello from direct", body, err)
            host.send_payload(START, json.dumps({"code": "e2e-code"}))
            self.assertEqual(host.next_state(timeout=60), {"status": 1003, "listenPort": 0,
                                                           "msg": "login failed please try again"})
            c.wait_record("failed to login")
            code, body, err = curl("-x", "http://127.0.0.1:%d" % port, "http://127.0.0.1:%d/" % self.sb.direct_port)
            self.assertIn("Hello from direct", body, err)
            # The controller comes up: the next Start signs in on the same
            # client at once, although the controller connection is in its
            # reconnect backoff.
            ctl.listen()
            host.send_payload(START, json.dumps({"code": "e2e-code"}))
            self.assertEqual(host.next_state(timeout=60), {"status": 1, "listenPort": port, "msg": "succeed"})
            wait_for(lambda: "Hello from app" in curl("--socks5-hostname", "127.0.0.1:%d" % port,
                                                              "http://app.corp.internal/")[1], what="traffic")
        finally:
            c.kill()
            ctl.close()

    def test_unauthenticated_mid_session_signs_out_locally(self):
        c, host, port = plugin_client(self.sb)
        conf = pathlib.Path(self.sb.conf)
        old = conf.read_text()
        try:
            wait_for(lambda: "Hello from app" in curl("--socks5-hostname", "127.0.0.1:%d" % port,
                                                              "http://app.corp.internal/")[1], what="traffic")
            # A new signing key: the controller no longer knows the session,
            # and its open destinations stream ends with UNAUTHENTICATED.
            key2 = os.path.join(self.sb.dir, "signing2.key")
            with open(key2, "w") as f:
                f.write(__import__("base64").b64encode(os.urandom(32)).decode() + "\n")
            tmp = str(conf) + ".tmp"
            with open(tmp, "w") as f:
                f.write(old.replace("signing_key_file = signing.key", "signing_key_file = signing2.key"))
            os.replace(tmp, conf)
            st = host.next_state(timeout=30)
            self.assertEqual(st, {"status": 1003, "listenPort": port, "msg": "token expired"})
            # Signed out: the managed name is no longer carried to the gateway.
            self.assertNotIn("Hello from app", curl("--socks5-hostname", "127.0.0.1:%d" % port,
                                                        "http://app.corp.internal/", timeout=5)[1])
            # Direct traffic goes on.
            code, body, err = curl("--socks5-hostname", "127.0.0.1:%d" % port,
                                       "http://127.0.0.1:%d/" % self.sb.direct_port)
            self.assertIn("Hello from direct", body, err)
        finally:
            tmp = str(conf) + ".tmp"
            with open(tmp, "w") as f:
                f.write(old)
            os.replace(tmp, conf)
            time.sleep(0.5)
            c.kill()

    def test_full_log_disk_keeps_serving_and_says_so_once(self):
        logs = tempfile.mkdtemp(prefix="full-", dir=self.sb.dir)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", logs], check=True)
        try:
            # Fill it up.
            fd = os.open(os.path.join(logs, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                while os.write(fd, b"\0" * 4096):
                    pass
            except OSError:
                pass
            finally:
                os.close(fd)
            c = Client(self.sb, "plugin", logs=logs, plugin_pipes=True)
            host = PluginHost(c)
            try:
                host.send_payload(START, json.dumps({"code": "e2e-code"}))
                st = host.next_state(timeout=30)
                self.assertEqual(st["status"], 1, st)
                port = st["listenPort"]
                for _ in range(5):
                    code, body, err = curl("--socks5-hostname", "127.0.0.1:%d" % port,
                                               "http://app.corp.internal/")
                    self.assertIn("Hello from app", body, err)
                host.send_payload(RESTART, json.dumps({"code": "e2e-code"}))
                self.assertEqual(host.next_state(timeout=30)["status"], 1)
                c.proc.stdin.close()
                code, _, err = c.finish()
                self.assertEqual(code, 0, err)
                complaints = [l for l in err.splitlines() if "No space left on device" in l]
                self.assertEqual(len(complaints), 1, err)
            finally:
                c.kill()
        finally:
            subprocess.run(["umount", "-l", logs])

    def test_stop_under_load_ends_in_order_and_leaves_nothing(self):
        for how in (signal.SIGTERM, "eof"):
            with self.subTest(how=str(how)):
                c, host, port = plugin_client(self.sb)
                lg = Loadgen("held", "--via", "socks:127.0.0.1:%d" % port, "--target",
                             "echo.corp.internal:%d" % self.echo_port, "--conns", "100", "--seconds", "600",
                             "--io-timeout", "60")
                try:
                    lg.line(lambda l: l.startswith("open"), 120)
                    churner = Loadgen("churn", "--via", "socks:127.0.0.1:%d" % port, "--target",
                                      "echo.corp.internal:%d" % self.echo_port, "--rate", "20", "--seconds", "600")
                    time.sleep(2)
                    t0 = time.time()
                    if how == "eof":
                        c.proc.stdin.close()
                    else:
                        c.proc.send_signal(how)
                    code, _, err = c.finish(timeout=60)
                    took = time.time() - t0
                    figure("fault-stop-under-load", how=str(how), seconds=round(took, 2))
                    self.assertEqual(code, 0, err)
                    self.assertLess(took, 5 * SLOW, "ended in %.1f s" % took)
                    msgs = [r["message"] for r in c.records()]
                    self.assertLess(msgs.index("stopping"), msgs.index("logged out"))
                    # Every held connection sees its end.
                    r = lg.result(90)
                    self.assertEqual(r["completed"], 0, r)
                    self.assertEqual(r["failed"], 100, r)
                    churner.kill()
                    # Nothing of it runs on.
                    self.assertEqual(children_of(c.proc.pid), [])
                finally:
                    lg.kill()
                    c.kill()


def children_of(pid):
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d) as f:
                    st = f.read()
                if int(st.rsplit(")", 1)[1].split()[1]) == pid:
                    out.append(int(d))
            except (OSError, ValueError, IndexError):
                pass
    return out


# ---- exposure ------------------------------------------------------------------


class Exposure(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.canary_plugin_code = "canary-plugin-" + os.urandom(6).hex()
        cls.sb = vyr.sandbox(start=False)
        cls.sb.add_user("carol", cls.canary_plugin_code)
        cls.sb.start()
        # A browser that only notes the URL: the sign-in stays pending and
        # the test plays the browser's part itself.
        cls.sb.browser_dir(follow=False)

    @classmethod
    def tearDownClass(cls):
        cls.sb.close()

    def pending_sign_in(self, c):
        """(callback base URL, state) of the sign-in the client started."""
        url = wait_for(lambda: [u for u in self.sb.opened() if "state=" in u and u not in self.seen],
                           what="the authorize url")[0]
        self.seen.add(url)
        q = urllib.parse.parse_qs(urllib.parse.urlparse(url).query)
        return q["redirect_uri"][0], q["state"][0]

    def setUp(self):
        self.seen = set(self.sb.opened())

    def test_socket_census_callback_table_and_log_canary(self):
        """Standalone with a sign-in pending, then plugin mode signed in: what
        listens is on loopback; the callback listener follows its table; and
        no secret the test chose shows in any log or console output."""
        canaries = {}
        outputs = {}

        def census(c, mode):
            for proto, addr, p in listening_sockets(c.proc.pid):
                self.assertIn(addr, ("127.0.0.1", "::1"), (mode, proto, addr, p))

        # 1. Wrong path, then a wrong state with a code: the page is served,
        # the sign-in ends and the listener closes.
        c = Client(self.sb, "standalone")
        try:
            c.wait_port()
            redirect, state = self.pending_sign_in(c)
            cb = urllib.parse.urlparse(redirect)
            base = "http://127.0.0.1:%d" % cb.port
            census(c, "standalone, sign-in pending")
            self.assertIn(("tcp", "127.0.0.1", cb.port), listening_sockets(c.proc.pid))
            code, body, err = curl(base + "/elsewhere?state=%s&code=x" % state)
            self.assertTrue(body.startswith("HTTP/1.1 404"), body)
            canaries["wrong-state code"] = "canary-oauth-" + os.urandom(6).hex()
            code, body, err = curl("%s%s?state=%s&code=%s" % (base, cb.path, "not" + state,
                                                                  canaries["wrong-state code"]))
            self.assertTrue(body.startswith("HTTP/1.1 200"), body)
            self.assertIn("请关闭本页面", body)
            rec = c.wait_record("oauth login callback error")
            self.assertIn("登录回调验证失败", rec["error"])
            wait_for(lambda: curl(redirect)[0] != 0, what="the callback listener to close")
            self.assertNotIn(cb.port, [p for _, _, p in listening_sockets(c.proc.pid)])
            outputs["standalone-1"] = self.finish(c)
        finally:
            c.kill()

        # 2. The right state with a code the controller refuses: the user
        # hears of it; a repeated callback and one after the end find nothing.
        c = Client(self.sb, "standalone")
        try:
            c.wait_port()
            redirect, state = self.pending_sign_in(c)
            code, body, err = curl(redirect + "?state=%s" % state)  # no code
            self.assertTrue(body.startswith("HTTP/1.1 200"), body)
            self.assertIn("登录回调验证失败", c.wait_record("oauth login callback error")["error"])
            outputs["standalone-2"] = self.finish(c)
        finally:
            c.kill()
        c = Client(self.sb, "standalone")
        try:
            c.wait_port()
            redirect, state = self.pending_sign_in(c)
            canaries["refused code"] = "canary-oauth-" + os.urandom(6).hex()
            code, body, err = curl(redirect + "?state=%s&code=%s" % (state, canaries["refused code"]))
            self.assertTrue(body.startswith("HTTP/1.1 200"), body)
            c.wait_record("failed to login")
            code, body, err = curl(redirect + "?state=%s&code=again" % state)
            self.assertNotEqual(code, 0, "a second callback finds the listener closed: " + body)
            outputs["standalone-3"] = self.finish(c)
        finally:
            c.kill()

        # 3. Plugin mode, signed in with a code the test chose; its session
        # token is the ticket the capture gateway is shown.
        c, host, port = plugin_client(self.sb, code=self.canary_plugin_code)
        try:
            canaries["plugin code"] = self.canary_plugin_code
            census(c, "plugin, signed in")
            curl("--socks5-hostname", "127.0.0.1:%d" % port, "http://capture.corp.internal/", timeout=5)
            canaries["token"] = wait_for(lambda: self.sb.capture.tickets and self.sb.capture.tickets[-1],
                                             what="the ticket")
            # A bad Start carries its code too.
            canaries["bad plugin code"] = "canary-bad-" + os.urandom(6).hex()
            host.send_payload(RESTART, json.dumps({"code": canaries["bad plugin code"]}))
            host.next_state()
            c.proc.stdin.close()
            code, out, err = c.finish()
            self.assertEqual(code, 0, err)
            outputs["plugin"] = (out.decode(errors="replace"), err, self.log_texts(c))
            self.check_log_files(c)
        finally:
            c.kill()

        token = canaries["token"]
        forms = dict(("%s" % k, v) for k, v in canaries.items())
        forms["token signature"] = token.rsplit(".", 1)[1]
        forms["token base64"] = __import__("base64").b64encode(token.encode()).decode().rstrip("=")
        for run, (out, err, logs) in outputs.items():
            texts = dict(logs, stdout=out, stderr=err)
            for name, text in texts.items():
                for what, value in forms.items():
                    self.assertNotIn(value, text, "%s in %s of %s" % (what, name, run))

    def finish(self, c):
        code, out, err = c.finish(signal.SIGTERM)
        self.assertEqual(code, 0, err)
        self.check_log_files(c)
        return out.decode(errors="replace"), err, self.log_texts(c)

    @staticmethod
    def log_texts(c):
        return {p.name: p.read_text(errors="replace") for p in pathlib.Path(c.logs).iterdir()}

    def check_log_files(self, c):
        files = list(pathlib.Path(c.logs).iterdir())
        self.assertTrue(files)
        for p in files:
            st = p.lstat()
            self.assertTrue(p.is_file() and not p.is_symlink(), p)
            self.assertEqual(st.st_uid, os.geteuid(), p)
            # The user's alone: the elevated child hands its files to the
            # user, so the parent appends to them as their owner.
            self.assertEqual(st.st_mode & 0o7777, 0o600, p)


# ---- L3, L4: the VPN (the e2e driver) -------------------------------------------------


DEAD_UPSTREAM, LIVE_UPSTREAM = "10.53.0.1", "10.53.0.2"
ECHO2_IP = "100.80.0.14"


class VpnLoad(unittest.TestCase):
    """L3 and L4 and the VPN's socket census, on one sandbox and one VPN."""

    @classmethod
    def setUpClass(cls):
        # Two upstream servers at addresses outside 127/8 (forwarding never
        # goes to a loopback address), on this namespace's own lo: the
        # first refuses, the second is dnsmasq.
        for a in (DEAD_UPSTREAM, LIVE_UPSTREAM):
            subprocess.run([IP, "addr", "add", a + "/32", "dev", "lo"], check=True)
        cls.dnsmasq = subprocess.Popen(["dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                                        "--bind-interfaces", "--listen-address=" + LIVE_UPSTREAM, "--port=53",
                                        "--address=/example.test/192.0.2.7", "--user=root", "--pid-file=",
                                        "--cache-size=0"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Class cleanups run even when setUpClass fails half-way.
        cls.addClassCleanup(lambda: (cls.dnsmasq.kill(), cls.dnsmasq.wait()))
        resolv = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
        resolv.write("nameserver %s\nnameserver %s\noptions timeout:2\n" % (DEAD_UPSTREAM, LIVE_UPSTREAM))
        resolv.close()
        cls.resolv = resolv.name
        for target in ("/etc/resolv.conf", "/run/systemd/resolve/resolv.conf"):
            if os.path.exists(target):
                subprocess.run(["mount", "--bind", resolv.name, target], check=True)
        cls.echo, cls.echo_port = start_echo()
        cls.addClassCleanup(cls.echo.kill)
        # A second destination served by the same echo service: the VPN
        # relays at most 1024 connections to one destination at once (its
        # guard against a capture loop), so the full load is spread over two.
        cls.sb = vpn.sandbox(start=False)
        cls.sb.destination("echo2", "echo2.corp.internal", ECHO2_IP, ["gw1"], "127.0.0.1")
        cls.sb.start()
        cls.addClassCleanup(cls.sb.close)
        cls.drv = Driver(cls.sb, DRIVER)
        cls.addClassCleanup(cls.drv.kill)
        assert cls.drv.ask("login e2e-code") == "status 1"
        # Started right after the sign-in's status: the router takes the
        # sign-in's settings when asked, not only when their news arrives.
        started = cls.drv.ask("start")
        assert started == "ok", started
        cls.dns_port = int(cls.drv.ask("dns").split()[1])
        wait_for(lambda: vpn.dig("app.corp.internal") == vpn.APP_IP, what="dig through the device")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.drv.ask("quit")
            cls.drv.proc.wait(30)
        except Exception:
            pass

    def dig(self, name):
        code, out = vpn.run(["dig", "+short", "+time=5", "+tries=1", "-p", str(self.dns_port), "@127.0.0.1", name],
                            timeout=15)
        return out.strip() if code == 0 else ""

    def test_l3_dns_with_the_first_upstream_dead(self):
        n = SIZE["dns_queries"]
        names = ["app.corp.internal A", "echo.corp.internal A"] + ["h%d.example.test A" % i for i in range(98)]
        qfile = os.path.join(self.sb.dir, "queries.txt")
        with open(qfile, "w") as f:
            f.write("\n".join(names) + "\n")
        pid = self.drv.proc.pid

        def dnsperf(rounds):
            r = subprocess.run(["dnsperf", "-s", "127.0.0.1", "-p", str(self.dns_port), "-d", qfile,
                                "-n", str(rounds), "-q", "100", "-t", "10"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=1800)
            return r.returncode, r.stdout.decode()

        # A tenth first, so that the baseline has the buffers and tasks a
        # query load keeps.
        dnsperf(max(1, n // len(names) // 10))
        before = usage(pid)
        # Managed names are answered all along, checked while the load runs.
        stop, misses, checks = threading.Event(), [], [0]

        def watch():
            while not stop.is_set():
                a = self.dig("app.corp.internal")
                checks[0] += 1
                if a != vpn.APP_IP:
                    misses.append(a)
                stop.wait(0.5)

        w = threading.Thread(target=watch)
        w.start()
        try:
            rc, out = dnsperf(n // len(names))
        finally:
            stop.set()
            w.join()
        after = usage(pid)
        sent = int(re.search(r"Queries sent:\s+(\d+)", out).group(1))
        done = int(re.search(r"Queries completed:\s+(\d+)", out).group(1))
        lost = int(re.search(r"Queries lost:\s+(\d+)", out).group(1))
        codes = re.search(r"Response codes:\s+(.*)", out).group(1)
        figure("L3", queries=sent, answered=done, lost=lost, responseCodes=codes, managedChecks=checks[0],
               managedMisses=len(misses), before=before, after=after)
        self.assertEqual(rc, 0, out)
        self.assertEqual(sent, n - n % len(names), out)
        self.assertEqual((done, lost), (sent, 0), out)
        self.assertTrue(codes.startswith("NOERROR %d " % sent), out)
        self.assertEqual(misses, [])
        self.assertGreater(checks[0], 0)
        # The answers came from the second upstream.
        self.assertEqual(self.dig("h1.example.test"), "192.0.2.7")
        self.assertLess(after["rssKb"] - before["rssKb"], 32 * 1024, (before, after))

    def test_l4_held_and_churn_through_the_device(self):
        pid = self.drv.proc.pid
        target = "%s:%d,%s:%d" % (vpn.ECHO_IP, self.echo_port, ECHO2_IP, self.echo_port)
        r, _ = held("plain", target, 10, 2)
        self.assertEqual(r["failed"], 0, r)
        base = settle(pid, usage(pid), "warm-up")
        n, secs = SIZE["vpn_held_conns"], SIZE["vpn_held_seconds"]
        r, peak = held("plain", target, n, secs, lambda: usage(pid))
        settle(pid, base, "descriptors and threads back after the held load through the device")
        after = memory_back(self, pid, base, peak, "memory back after the held load through the device")
        figure("L4-held", connections=n, seconds=secs, held=r["completed"], failed=r["failed"],
               failures=r["failures"], before=base, peak=peak, after=after,
               heap=json.loads(self.drv.ask("heap")[len("heap "):]))
        self.assertEqual((r["opened"], r["completed"], r["failed"]), (n, n, 0), r)
        rate, secs = SIZE["vpn_churn_rate"], SIZE["vpn_churn_seconds"]
        r, samples = churn("plain", target, rate, secs, pid)
        after = settle(pid, base, "descriptors back after churn through the device")
        figure("L4-churn", rate=rate, seconds=secs, opened=r["opened"], completed=r["completed"],
               failed=r["failed"], failures=r["failures"], achievedRate=r["rate"], before=base, after=after,
               stack=json.loads(self.drv.ask("stats")[len("stats "):]))
        self.assertEqual(r["failed"], 0, r)
        assert_flat(self, samples, base["fds"], rate, "L4")

    def test_l4_churn_counts_connections_reset_as_they_open(self):
        # Every connection through the device to a service that resets it
        # on accept: the application sees each one end (a reset or a close,
        # never a wait), and the load accounts for each. A load that let
        # such connections escape its counting once filled its stderr and
        # stopped for good.
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(512)
        port = srv.getsockname()[1]
        stop = threading.Event()

        def reset_all():
            srv.settimeout(0.2)
            while not stop.is_set():
                try:
                    c, _ = srv.accept()
                except OSError:
                    continue
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.close()

        t = threading.Thread(target=reset_all)
        t.start()
        try:
            rate, secs = 50, 4
            lg = Loadgen("churn", "--via", "plain", "--target", "%s:%d" % (ECHO2_IP, port), "--rate", str(rate),
                         "--seconds", str(secs), "--io-timeout", "20", "--open-timeout", "20")
            try:
                r = lg.result(secs + 120)
            finally:
                lg.kill()
        finally:
            stop.set()
            t.join()
            srv.close()
        stats = json.loads(self.drv.ask("stats")[len("stats "):])
        figure("L4-reset", rate=rate, seconds=secs, opened=r["opened"], failed=r["failed"], failures=r["failures"],
               stack=stats)
        self.assertEqual(r["completed"], 0, r)
        self.assertEqual(r["failed"], rate * secs, r)
        for kind in r["failures"]:
            self.assertNotIn(kind, ("hung", "io-timeout", "open-timeout"), r)
            self.assertFalse(kind.startswith("error-") or kind.startswith("open-OSError"), r)

    def test_vpn_socket_census(self):
        for proto, addr, p in listening_sockets(self.drv.proc.pid):
            self.assertIn(addr, ("127.0.0.1", "::1", "100.80.0.100"), (proto, addr, p))


def enter_namespaces():
    """Re-runs this script in a network and mount namespace of its own."""
    if IN_NS:
        return
    netns.needs(root="the reliability suite makes namespaces, a tmpfs and a TUN device, which needs root",
                tools=("unshare", "dig", "curl", "dnsperf", "dnsmasq"))
    netns.enter("VARNELL_RELIABILITY_NS", markers=["VARNELL_VPN_NETNS", "VARNELL_E2E_NETNS"], mount=True,
                required=netns.skip)


if __name__ == "__main__":
    enter_namespaces()
    raise_nofile()
    VARNELL, DRIVER, CONTROLLER, GATEWAY = [os.path.abspath(a) for a in sys.argv[1:5]]
    del sys.argv[1:5]
    vyr.VARNELL, vyr.CONTROLLER, vyr.GATEWAY = VARNELL, CONTROLLER, GATEWAY
    vpn.DRIVER, vpn.CONTROLLER, vpn.GATEWAY = DRIVER, CONTROLLER, GATEWAY
    vyr.IN_NETNS = True
    if SANITIZED:
        # A smaller quarantine, so that resident memory reaches its steady
        # state within a CI-sized load and "flat" can be told from "leaking".
        os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16"
    unittest.main(verbosity=2)
