"""The whole client against the sandbox, on loopback: the real varnell
executable, the sandbox controller and gateway, the sample web services, and
curl / python3-grpcio as the applications.

Usage: vyr_e2e_test.py VARNELL CONTROLLER GATEWAY [unittest args]

Each run moves into a network namespace of its own when the system allows it
(unshare -rn), so the client's port range 10800-10820 is ours alone and runs
in parallel do not meet; otherwise it runs on the host's loopback and reads
the port the client actually took.
"""
import base64
import fcntl
import json
import os
import pathlib
import signal
import socket
import ssl
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from kit import netns  # noqa: E402
from kit.client import Client, PluginHost, curl, listening_sockets  # noqa: E402
from kit.procs import free_port, wait_for  # noqa: E402
from kit.sandbox import Sandbox  # noqa: E402
from kit.standin import Listener  # noqa: E402
from kit.wire import COMMAND, HEARTBEAT, RESTART, START, STOP, encode_payload, frame  # noqa: E402

VARNELL = CONTROLLER = GATEWAY = None
IN_NETNS = os.environ.get("VARNELL_E2E_NETNS") == "1"
PORT_RANGE = range(10800, 10821)
APP_IP = "100.80.0.10"


class CaptureGateway(Listener):
    """A gateway that only notes the ticket it is shown, accepts it, and hangs up."""

    def __init__(self, cert, key):
        self.tickets = []
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        super().__init__()

    def serve(self, conn):
        try:
            with self.ctx.wrap_socket(conn, server_side=True) as tls:
                tls.settimeout(5)
                head = self._read(tls, 2)
                self.tickets.append(self._read(tls, head[1]).decode())
                tls.sendall(b"\x05\x01")
        except (OSError, ssl.SSLError, IndexError):
            pass

    @staticmethod
    def _read(s, n):
        buf = b""
        while len(buf) < n:
            chunk = s.recv(n - len(buf))
            if not chunk:
                raise OSError("closed")
            buf += chunk
        return buf


def sandbox(start=True, **kw):
    """The e2e sandbox: the sample services app (also behind the name
    secure.corp.internal, over TLS) and direct (reached directly), gateway gw1
    for app, and a capture gateway that notes the tickets it is shown. kw:
    more of kit.Sandbox's parameters. start=False leaves the starting (sb.start())
    to a test that adds more first."""
    sb = Sandbox(controller_bin=CONTROLLER, gateway_bin=GATEWAY, varnell=VARNELL, prefix="varnell-e2e-vyr-",
                 user="alice", code="e2e-code", client_id="varnell-e2e", callback_ports=2,
                 cert_names=["secure.corp.internal"], **kw)
    sb.app_port = sb.sample("app")
    sb.direct_port = sb.sample("direct")
    sb.secure_port = sb.sample("secure", tls=True)
    sb.capture = CaptureGateway(sb.cert, sb.cert_key)
    sb.cleanups.append(sb.capture.close)
    sb.gateway("gw1")
    sb.gateway("capture", address="127.0.0.1:%d" % sb.capture.port)
    sb.destination("app", ["app.corp.internal", "secure.corp.internal"], APP_IP, ["gw1"])
    sb.host("gw1", "app.corp.internal", "127.0.0.1:%d" % sb.app_port)
    sb.host("gw1", "secure.corp.internal", "127.0.0.1:%d" % sb.secure_port)
    sb.destination("capture", "capture.corp.internal", "100.80.0.11", ["capture"])
    if start:
        sb.start()
    return sb



def raw_exchange(port, data, wait=3.0):
    """Sends data and returns what comes back before the peer closes, or what came
    before `wait` passed (None when nothing came and the connection stays open)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=wait)
    try:
        s.sendall(data)
        buf = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return buf
            buf += chunk
    except socket.timeout:
        return buf or None
    except ConnectionResetError:
        return buf  # closed with our bytes unread
    finally:
        s.close()


class Standalone(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sb = sandbox()

    @classmethod
    def tearDownClass(cls):
        cls.sb.close()

    def test_signed_in_client_carries_traffic_and_leaves_no_trace_of_the_token(self):
        sb = self.sb
        c = Client(sb, "standalone")
        try:
            port = c.wait_port()
            if IN_NETNS:
                self.assertEqual(port, 10800)
            # The dashboard address and the sign-in page, both in the browser.
            dashboard_url = "http://127.0.0.1:%d/#k=%s" % (port, c.key())
            wait_for(lambda: dashboard_url in sb.opened(), what="the dashboard url")
            wait_for(lambda: any(u.startswith("http://127.0.0.1:%d/" % sb.authorize_port) for u in sb.opened()),
                     what="the authorize url")
            c.wait_record("logged in")
            proxy = "http://127.0.0.1:%d" % port
            socks = "127.0.0.1:%d" % port

            # A managed name through SOCKS5 reaches the service behind the gateway
            # (the name is known only to the gateway); the destinations arrive
            # just after the sign-in.
            wait_for(lambda: "Hello from app" in curl("--socks5-hostname", socks, "http://app.corp.internal/")[1],
                     what="app.corp.internal through socks5")
            # An unmanaged target is connected directly.
            code, body, err = curl("--socks5-hostname", socks, "http://127.0.0.1:%d/" % sb.direct_port)
            self.assertEqual(code, 0, err)
            self.assertIn("Hello from direct", body)

            # HTTP proxy: an absolute URL, a redirect passed back as it is.
            code, body, err = curl("-x", proxy, "http://app.corp.internal/redirect")
            self.assertEqual(code, 0, err)
            self.assertTrue(body.startswith("HTTP/1.1 302"), body)
            self.assertIn("\r\nLocation: /\r\n", body)
            code, body, err = curl("-x", proxy, "http://127.0.0.1:%d/" % sb.direct_port)
            self.assertIn("Hello from direct", body)
            # Names compare as DNS compares them: any case, and the fully
            # qualified form with its trailing dot.
            for name in ("APP.CORP.INTERNAL", "App.Corp.Internal", "app.corp.internal."):
                code, body, err = curl("--socks5-hostname", socks, "http://%s/" % name)
                self.assertIn("Hello from app", body, "%s through socks5: %s" % (name, err))
                code, body, err = curl("-x", proxy, "http://%s/" % name)
                self.assertIn("Hello from app", body, "%s through the http proxy: %s" % (name, err))
            # CONNECT to https targets, managed and not, verified end to end.
            code, body, err = curl("--cacert", sb.ca, "-x", proxy, "https://localhost:%d/" % sb.secure_port)
            self.assertEqual(code, 0, err)
            self.assertIn("Hello from secure", body)
            code, body, err = curl("--cacert", sb.ca, "-x", proxy, "https://secure.corp.internal/")
            self.assertEqual(code, 0, err)
            self.assertIn("Hello from secure", body)

            # Unreachable targets: 503 with the error text.
            closed = free_port()
            code, body, err = curl("-x", proxy, "http://127.0.0.1:%d/" % closed)
            self.assertTrue(body.startswith("HTTP/1.1 503"), body)
            self.assertGreater(len(body.split("\r\n\r\n", 1)[1].strip()), 0, body)
            code, body, err = curl("-x", proxy, "https://127.0.0.1:%d/" % closed)
            self.assertNotEqual(code, 0)
            self.assertIn("503", body + err)

            # The other protocols on the shared port.
            self.check_first_bytes(port)
            self.check_abuse_survives(port)

            # Whatever listens is on loopback.
            socks_seen = listening_sockets(c.proc.pid)
            self.assertIn(("tcp", "127.0.0.1", port), socks_seen)
            for proto, addr, p in socks_seen:
                self.assertIn(addr, ("127.0.0.1", "::1"), (proto, addr, p))

            # The ticket the gateways see is the session token.
            curl("--socks5-hostname", socks, "http://capture.corp.internal/", timeout=5)
            token = wait_for(lambda: sb.capture.tickets and sb.capture.tickets[-1], what="the captured ticket")
            self.assertTrue(token.startswith("v1."), token)

            code, out, err = c.finish(signal.SIGINT)
            self.assertEqual(code, 0, err)
            msgs = [r["message"] for r in c.records()]
            # Stopped in order: the mode body, then the sign-out last.
            self.assertIn("stopping", msgs)
            self.assertIn("logged out", msgs)
            self.assertLess(msgs.index("stopping"), msgs.index("logged out"))
            self.assertLess(msgs.index("initialized"), msgs.index("logged in"))

            forms = {
                "plain": token,
                "base64": base64.b64encode(token.encode()).decode().rstrip("="),
                "base64url": base64.urlsafe_b64encode(token.encode()).decode().rstrip("="),
                "url-encoded": urllib.parse.quote(token, safe=""),
                "signature": token.rsplit(".", 1)[1],
            }
            texts = {"stdout": out.decode(errors="replace"), "stderr": err}
            for p in pathlib.Path(c.logs).iterdir():
                texts[p.name] = p.read_text(errors="replace")
            for name, text in texts.items():
                for form, value in forms.items():
                    self.assertNotIn(value, text, "%s of the token in %s" % (form, name))
        finally:
            c.kill()

    def check_first_bytes(self, port):
        # A path-only request is not the proxy's but the dashboard's, which
        # answers only its own origin.
        reply = raw_exchange(port, b"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                             % port)
        self.assertTrue(reply and reply.startswith(b"HTTP/1.1 404"), reply)
        self.assertIn(b"404 page not found", reply)
        reply = raw_exchange(port, b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(reply and reply.startswith(b"HTTP/1.1 403"), reply)
        # A method the multiplexer does not know: closed without a word.
        self.assertEqual(raw_exchange(port, b"PATCH / HTTP/1.1\r\nHost: x\r\n\r\n"), b"")
        self.assertEqual(raw_exchange(port, b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + os.urandom(32)), b"")
        # SOCKS5: the greeting is answered (no authentication).
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(b"\x05\x01\x00")
        self.assertEqual(s.recv(2), b"\x05\x00")
        s.close()
        # HTTP/2 preface: the gRPC server, with the standard health service.
        import grpc
        ch = grpc.insecure_channel("127.0.0.1:%d" % port, options=[("grpc.enable_http_proxy", 0)])
        check = ch.unary_unary("/grpc.health.v1.Health/Check", request_serializer=lambda b: b,
                               response_deserializer=lambda b: b)
        self.assertEqual(check(b"", timeout=10), b"\x08\x01")  # status: SERVING
        with self.assertRaises(grpc.RpcError) as cm:
            ch.unary_unary("/vyr.ipc.IpcService/Nothing", request_serializer=lambda b: b,
                           response_deserializer=lambda b: b)(b"", timeout=10)
        self.assertEqual(cm.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
        ch.close()

    def check_abuse_survives(self, port):
        held = []
        for data in (b"", b"\x05", b"GE", b"CONNECT", b"PRI * HTTP/2.0\r\n", b"\x05\x01\x00\x05\x01\x00\x03"):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(data)
            held.append(s)
        for data in (os.urandom(4096), b"\x05\xff" + os.urandom(64), b"\x05\x01\x00\x05\x09\x00\x01AAAA\x00\x50",
                     b"CONNECT nohost HTTP/1.1\r\n\r\n", b"GET http://[::1/ HTTP/1.1\r\nHost: x\r\n\r\n",
                     b"GET http://x/ HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
                     b"POST http://127.0.0.1:1/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                     b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + os.urandom(256)):
            reply = raw_exchange(port, data, wait=2)
            if data.startswith(b"CONNECT nohost") or data.startswith(b"GET http://[::1/"):
                self.assertTrue(reply and reply.startswith(b"HTTP/1.1 4"), (data, reply))
        # Half-open connections hold nothing up: the port still serves.
        code, body, err = curl("--socks5-hostname", "127.0.0.1:%d" % port, "http://app.corp.internal/")
        self.assertIn("Hello from app", body, err)
        code, body, err = curl("-x", "http://127.0.0.1:%d" % port, "http://app.corp.internal/")
        self.assertIn("Hello from app", body, err)
        for s in held:
            s.close()

    def test_termination_signal_stops_in_order(self):
        c = Client(self.sb, "standalone")
        try:
            c.wait_port()
            c.wait_record("logged in")
            code, _, err = c.finish(signal.SIGTERM)
            self.assertEqual(code, 0, err)
            recs = c.records()
            msgs = [r["message"] for r in recs]
            self.assertLess(msgs.index("stopping"), msgs.index("logged out"))
            # Every record names the device, the very first one included.
            self.assertEqual(recs[0]["deviceOsType"], "linux")
            self.assertEqual(recs[0]["deviceHostname"], socket.gethostname())
        finally:
            c.kill()


class Plugin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sb = sandbox()

    @classmethod
    def tearDownClass(cls):
        cls.sb.close()

    def test_host_drives_the_client_over_its_pipes(self):
        c = Client(self.sb, "plugin", plugin_pipes=True)
        host = PluginHost(c)
        try:
            port = c.wait_port()
            # Garbage and an empty frame (a Start without a body) are skipped.
            host.send(frame(b"\xff\xff\xff"))
            host.send(b"\x00\x00")
            host.send_payload(HEARTBEAT)
            self.assertEqual(host.next(lambda f: f[0] == HEARTBEAT), (HEARTBEAT, "succeed"))
            host.send_payload(COMMAND, json.dumps({"type": "appIdReq", "data": ""}))
            _, data = host.next(lambda f: f[0] == COMMAND and json.loads(f[1])["type"] == "appIdRes")
            self.assertEqual(json.loads(json.loads(data)["data"]), {"appId": "varnell-e2e"})
            host.send_payload(COMMAND, json.dumps({"type": "whatever", "data": ""}))

            host.send_payload(START, json.dumps({"code": "wrong-code"}))
            self.assertEqual(host.next_state(), {"status": 1003, "listenPort": 0,
                                                 "msg": "login failed please try again"})
            host.send_payload(START, json.dumps({"CODE": "e2e-code"}))  # member names match in any case
            self.assertEqual(host.next_state(), {"status": 1, "listenPort": port, "msg": "succeed"})
            # Signed in for real: the tunnel carries the managed name.
            wait_for(lambda: "Hello from app" in curl("--socks5-hostname", "127.0.0.1:%d" % port,
                                                      "http://app.corp.internal/")[1], what="traffic")
            host.send_payload(HEARTBEAT)
            host.next(lambda f: f[0] == HEARTBEAT)
            with host.cond:
                self.assertEqual(host.frames, [], "nothing else was pushed")

            host.send_payload(STOP)
            code, _, err = c.finish()
            self.assertEqual(code, 0, err)
            self.assertIn("exit code: 0", err)
            host.thread.join(5)
            self.assertEqual(host.raw, b"", "stdout holds whole frames only")
            msgs = [r["message"] for r in c.records()]
            self.assertIn("receive stop payload", msgs)
            self.assertLess(msgs.index("stopping"), msgs.index("logged out"))
        finally:
            c.kill()

    def test_input_cut_inside_a_frame_ends_plugin_mode(self):
        c = Client(self.sb, "plugin", plugin_pipes=True)
        host = PluginHost(c)
        try:
            c.wait_port()
            host.send(b"\x00\x09part")
            c.proc.stdin.close()
            code, _, err = c.finish(timeout=10)
            self.assertEqual(code, 0, err)
            errors = [r for r in c.records() if r["message"] == "receive msg error"]
            self.assertEqual([r["error"] for r in errors], ["unexpected EOF", "EOF"])
        finally:
            c.kill()

    def test_a_host_that_never_reads_does_not_stop_the_traffic(self):
        c = Client(self.sb, "plugin", plugin_pipes=True)  # nobody reads its stdout
        try:
            port = c.wait_port()
            fcntl.fcntl(c.proc.stdout.fileno(), 1031, 4096)  # F_SETPIPE_SZ: fill it sooner
            # Answers to more heartbeats than the pipe holds: from now on every
            # write to the host waits.
            c.proc.stdin.write(frame(encode_payload(HEARTBEAT, "")) * 400)
            c.proc.stdin.flush()
            time.sleep(0.5)
            # Each sign-in pushes its status from a pool task: more of them
            # than the pool has threads.
            sign_ins = 6
            for i in range(sign_ins):
                c.proc.stdin.write(frame(encode_payload(START if i == 0 else RESTART, json.dumps({"code": "e2e-code"}))))
            c.proc.stdin.flush()
            wait_for(lambda: sum(r["message"] == "logged in" for r in c.records()) == sign_ins, what="sign-ins")
            for _ in range(3):
                self.assertIn("Hello from app", curl("--socks5-hostname", "127.0.0.1:%d" % port,
                                                     "http://app.corp.internal/")[1])
        finally:
            c.kill()

    def test_end_of_input_and_signals_end_with_status_zero(self):
        for how in ("eof", signal.SIGINT, signal.SIGTERM):
            with self.subTest(how=str(how)):
                c = Client(self.sb, "plugin", plugin_pipes=True)
                host = PluginHost(c)
                try:
                    c.wait_port()
                    host.send_payload(START, json.dumps({"code": "e2e-code"}))
                    self.assertEqual(host.next_state()["status"], 1)
                    if how == "eof":
                        c.proc.stdin.close()
                        code, _, err = c.finish()
                    else:
                        code, _, err = c.finish(how)
                    self.assertEqual(code, 0, err)
                    msgs = [r["message"] for r in c.records()]
                    self.assertLess(msgs.index("stopping"), msgs.index("logged out"))
                finally:
                    c.kill()


class Ports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sb = sandbox()

    @classmethod
    def tearDownClass(cls):
        cls.sb.close()

    def hold(self, ports):
        held = []
        for p in ports:
            s = socket.socket()
            # Connections of earlier clients may linger in TIME_WAIT.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", p))
                s.listen(1)
                held.append(s)
            except OSError:
                s.close()  # someone else's: taken all the same
        return held

    def test_taken_ports_are_skipped(self):
        held = self.hold([PORT_RANGE[0]])
        try:
            c = Client(self.sb, "plugin", plugin_pipes=True)
            try:
                port = c.wait_port()
                self.assertNotEqual(port, PORT_RANGE[0])
                self.assertIn(port, PORT_RANGE)
                if IN_NETNS:
                    self.assertEqual(port, PORT_RANGE[1])
                c.proc.stdin.close()
                self.assertEqual(c.finish()[0], 0)
            finally:
                c.kill()
        finally:
            for s in held:
                s.close()

    def test_a_full_range_fails_with_1000_and_status_one(self):
        held = self.hold(PORT_RANGE)
        try:
            c = Client(self.sb, "plugin", plugin_pipes=True)
            host = PluginHost(c)
            try:
                code, _, err = c.finish(timeout=60)
                self.assertEqual(code, 1, err)
                self.assertEqual(host.next_state(timeout=5), {"status": 1000, "listenPort": 0,
                                                              "msg": "local listen error"})
                rec = c.record("get listener failed")
                self.assertIsNotNone(rec)
                self.assertIn("no free port in range to listen", rec["error"])
            finally:
                c.kill()
            c = Client(self.sb, "standalone")
            try:
                code, _, err = c.finish(timeout=60)
                self.assertEqual(code, 1, err)
                self.assertIn("no free port in range to listen", err)
            finally:
                c.kill()
        finally:
            for s in held:
                s.close()


class Expiry(unittest.TestCase):
    """A session of 12 s: the client's 10 s check signs it out before the end."""

    def test_short_session_is_signed_out_by_the_expiry_check(self):
        sb = sandbox(session_lifetime="12s")
        c = Client(sb, "plugin", plugin_pipes=True)
        host = PluginHost(c)
        try:
            port = c.wait_port()
            host.send_payload(START, json.dumps({"code": "e2e-code"}))
            self.assertEqual(host.next_state(), {"status": 1, "listenPort": port, "msg": "succeed"})
            signed_in = time.time()
            st = host.next_state(timeout=20)
            self.assertEqual(st, {"status": 1003, "listenPort": port, "msg": "token expired"})
            # Before the controller's end of the session.
            self.assertLess(time.time() - signed_in, 12)
            # Signed out: the managed name is no longer routed to the gateway.
            self.assertNotIn("Hello from app", curl("--socks5-hostname", "127.0.0.1:%d" % port,
                                                    "http://app.corp.internal/", timeout=5)[1])
            c.proc.stdin.close()
            self.assertEqual(c.finish()[0], 0)
        finally:
            c.kill()
            sb.close()


def enter_private_netns():
    """Re-runs this script in a network namespace of its own, where one can be made."""
    if os.environ.get("VARNELL_E2E_NO_NETNS") != "1":
        netns.enter("VARNELL_E2E_NETNS")


if __name__ == "__main__":
    enter_private_netns()
    VARNELL, CONTROLLER, GATEWAY = [os.path.abspath(a) for a in sys.argv[1:4]]
    del sys.argv[1:4]
    unittest.main(verbosity=2)
