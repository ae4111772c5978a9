"""A destination served by two gateways, end to end: the real varnell
executable signed in to the sandbox controller, two sandbox gateways for one
destination, curl and raw SOCKS5 as the applications, the dashboard's
gRPC-web API, and a desktop notification service on a private session bus.

Usage: failover_e2e_test.py VARNELL CONTROLLER GATEWAY NOTIFICATION_SERVER [unittest args]
"""
import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import vyr_e2e_test as vyr  # noqa: E402
from kit.client import Client, run  # noqa: E402
from kit.desktop import Desktop  # noqa: E402
from kit.procs import wait_for  # noqa: E402
from kit.standin import Listener  # noqa: E402
from kit.wire import fields  # noqa: E402

NOTIFICATION_SERVER = None
HOST = "failover.corp.internal"
# The client's first back-off; a gateway that comes back is found within
# the back-off it has reached, at most two minutes, plus a handshake.
MAX_BACKOFF = 120

# ---- the dashboard API -------------------------------------------------------------------
# Every call goes through dashboard_first, so that how the local API is
# reached (headers, a per-run secret) is changed here alone.

def dashboard_first(client, method):
    """The first message of a DashboardService call made with gRPC-web, as bytes."""
    port = client.port
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", "/vyr.dashboard.DashboardService/" + method, body=b"\x00\x00\x00\x00\x00",
                     headers={"Content-Type": "application/grpc-web+proto", "X-Grpc-Web": "1",
                              "Origin": "http://127.0.0.1:%d" % port, "x-varnell-key": client.key()})
        r = conn.getresponse()
        if r.status != 200:
            raise AssertionError("%s: HTTP %d %r" % (method, r.status, r.read()))
        head = r.read(5)
        if len(head) < 5:
            raise AssertionError("%s: no message (%r)" % (method, dict(r.getheaders())))
        body = r.read(struct.unpack(">I", head[1:5])[0])
        if head[0] & 0x80:
            raise AssertionError("%s ended without a message: %r" % (method, body))
        return body
    finally:
        conn.close()


def connections(client):
    """GetConnections: [{host, clientPort, gateway}]"""
    rows = []
    for raw in fields(dashboard_first(client, "GetConnections")).get(1, []):
        f = fields(raw)
        rows.append({"clientPort": f.get(2, [0])[0], "host": f.get(3, [b""])[0].decode(),
                     "gateway": f.get(6, [b""])[0].decode()})
    return rows


def down_gateways(client):
    """GetState's downGateways."""
    return sorted(v.decode() for v in fields(dashboard_first(client, "GetState")).get(11, []))


# ---- peers --------------------------------------------------------------------------------

class FailingGateway(Listener):
    """Stands on a stopped gateway's port: takes each connection and hangs up
    at once, noting when it came."""

    def __init__(self, port):
        self.times = []
        super().__init__(port)

    def serve(self, conn):
        self.times.append(time.monotonic())
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()


def socks_hold(port):
    """A SOCKS5 connection to HOST:80 through the client, left open: (socket, reply)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"\x05\x01\x00\x05\x01\x00\x03" + bytes([len(HOST)]) + HOST.encode() + struct.pack(">H", 80))
    got = b""
    while len(got) < 12:
        chunk = s.recv(12 - len(got))
        if not chunk:
            break
        got += chunk
    return s, got


def fetch(port):
    """(curl's exit code, body) of http://HOST/ through the client's SOCKS5."""
    r = run(["curl", "-sS", "-m", "30", "--noproxy", "", "--socks5-hostname", "127.0.0.1:%d" % port,
                 "http://%s/" % HOST], timeout=40)
    return r.returncode, r.stdout.decode(errors="replace")


class Failover(unittest.TestCase):
    def setUp(self):
        # The desktop: a session bus and a notification service that notes toasts.
        desktop = Desktop(with_watcher=False)
        self.addCleanup(desktop.close)
        self.dir = desktop.dir
        bus_address = desktop.bus_address
        self.toasts = os.path.join(self.dir, "toasts.jsonl")
        notify = subprocess.Popen(["/usr/bin/python3", NOTIFICATION_SERVER, self.toasts], env=desktop.env(),
                                  stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        desktop.procs.append(notify)
        self.assertEqual(notify.stdout.readline().strip(), b"ready")

        self.sb = vyr.sandbox(start=False)
        self.addCleanup(self.sb.close)
        self.gateways = [self.sb.gateway("gwa"), self.sb.gateway("gwb")]
        self.sb.destination("failover", HOST, "100.80.0.20", ["gwa", "gwb"], "127.0.0.1:%d" % self.sb.app_port)
        self.sb.start()
        self.ports = [g.port for g in self.gateways]
        self.addrs = [g.address for g in self.gateways]

        # The client sees the private session bus.
        self.client = Client(self.sb, "standalone", env={"DBUS_SESSION_BUS_ADDRESS": bus_address})
        self.addCleanup(self.client.kill)
        self.port = self.client.signed_in()
        wait_for(lambda: "Hello from app" in fetch(self.port)[1], what=HOST + " through the client")

    def start_gateway(self, i):
        self.sb.start_gateway(self.gateways[i])

    def stop_gateway(self, i):
        self.sb.stop_gateway(self.gateways[i])

    def carrier(self):
        """The gateway GetConnections names for a new connection held open."""
        s, reply = socks_hold(self.port)
        try:
            self.assertEqual(reply, b"\x05\x00\x05\x00\x00\x01" + b"\x00" * 6)
            mine = [r for r in connections(self.client) if r["clientPort"] == s.getsockname()[1]]
            self.assertEqual(len(mine), 1, mine)
            self.assertEqual(mine[0]["host"], HOST)
            return mine[0]["gateway"]
        finally:
            s.close()

    def records(self, message):
        return [r for r in self.client.records() if r.get("message") == message]

    def toast_lines(self):
        try:
            with open(self.toasts, encoding="utf-8") as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def test_second_gateway_carries_while_the_first_is_down(self):
        a, b = self.addrs
        self.assertEqual(self.carrier(), a)  # the preferred one while it works
        self.assertEqual(down_gateways(self.client), [])

        # The first stops; a stand-in on its port hangs up on everyone.
        self.stop_gateway(0)
        failing = FailingGateway(self.ports[0])
        try:
            start = time.monotonic()
            for i in range(5):
                code, body = fetch(self.port)
                self.assertEqual(code, 0, "connection %d" % i)
                self.assertIn("Hello from app", body)
            # Background checks come only once the 5 s back-off ran out: what
            # reached the stand-in before was a connection, and only the
            # first paid for the stopped gateway.
            early = [t for t in failing.times if t < start + 5]
            self.assertEqual(len(early), 1, failing.times)
            self.assertEqual(self.carrier(), b)
            self.assertEqual(down_gateways(self.client), [a])
            down = self.records("gateway down")
            self.assertEqual([r["gateway"] for r in down], [a])
            self.assertEqual(down[0]["level"], "info")
            self.assertEqual(self.records("no gateway answered"), [])
        finally:
            failing.close()

        # The first comes back: within the back-off it reached, a check finds
        # it and new connections go to it again.
        self.start_gateway(0)
        wait_for(lambda: self.records("gateway up"), timeout=MAX_BACKOFF + 30, what="the first gateway back up",
                     interval=0.5)
        self.assertEqual(self.carrier(), a)
        self.assertEqual(down_gateways(self.client), [])
        self.assertEqual([r["gateway"] for r in self.records("gateway up")], [a])
        self.assertEqual(self.toast_lines(), [])  # the destination always had a gateway

        # Both stop: the application fails at once (refused twice), the log
        # names both gateways, and the user gets one toast for the outage.
        self.stop_gateway(0)
        self.stop_gateway(1)
        for i in range(3):
            code, body = fetch(self.port)
            self.assertNotEqual(code, 0, body)
        failed = wait_for(lambda: len(self.records("no gateway answered")) >= 3 and
                              self.records("no gateway answered"), what="the failure records")
        for r in failed:
            self.assertIn(a + ": ", r["error"])
            self.assertIn(b + ": ", r["error"])
            self.assertEqual(r["target"], HOST + ":80")
        toasts = wait_for(self.toast_lines, what="the toast")
        self.assertEqual(len(self.records("every gateway down")), 1)
        self.assertEqual(len(toasts), 1, toasts)
        self.assertEqual(toasts[0]["app"], "翎渡")
        self.assertEqual(toasts[0]["summary"], "翎渡网关连接提醒")
        self.assertEqual(toasts[0]["body"], HOST + " 的网关暂时都无法连接，请稍后再试")
        self.assertEqual(down_gateways(self.client), sorted([a, b]))


if __name__ == "__main__":
    vyr.enter_private_netns()
    vyr.VARNELL, vyr.CONTROLLER, vyr.GATEWAY = [os.path.abspath(a) for a in sys.argv[1:4]]
    NOTIFICATION_SERVER = os.path.abspath(sys.argv[4])
    del sys.argv[1:5]
    unittest.main(verbosity=2)
