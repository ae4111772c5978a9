"""The dashboard end to end: the real varnell executable signed in to the
sandbox controller, driven by independent gRPC-web clients (run by Node from
tests/e2e/grpcweb), curl and raw WebSocket upgrades.

Usage: dashboard_e2e_test.py VARNELL CONTROLLER GATEWAY NODE_DIR [unittest args]

NODE_DIR holds dashboard_clients.mjs with its node_modules (npm ci).
"""
import http.server
import io
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.request
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vyr_e2e_test as vyr  # noqa: E402

NODE_DIR = None
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
CLIENTS = ("improbable-http", "improbable-ws", "connect")
PROTO_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "proto")


def sandbox():
    sb = vyr.sandbox(start=False)
    # One visible service, so that its id's text form shows.
    sb.section("service intranet", hostname="intranet.corp.internal", port=443, action="accept")
    sb.section("policy antivirus", compliant="false", explanation="no antivirus running")
    sb.start()
    return sb


def descriptors(dest):
    subprocess.run(["protoc", "-I", PROTO_DIR, "--include_imports", "--descriptor_set_out=" + dest,
                    "dashboard/service.proto"], check=True)
    return dest


def node(port, desc, scenario, arg=None, timeout=150, key=""):
    """What the Node clients saw; every call carries `key` (none when empty)."""
    args = ["node", os.path.join(NODE_DIR, "dashboard_clients.mjs"), str(port), desc, scenario]
    if arg:
        args.append(arg)
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, cwd=NODE_DIR,
                       env=dict(os.environ, VARNELL_KEY=key))
    if r.returncode != 0:
        raise AssertionError("node %s failed (%d): %s" % (scenario, r.returncode, r.stderr.decode(errors="replace")))
    return json.loads(r.stdout)


def upgrade(port, host, origin):
    """Status code of a gRPC-web WebSocket upgrade (the key travels later, in the call's first message)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        req = ("GET /grpc.health.v1.Health/Check HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Protocol: grpc-websockets\r\n" % host)
        if origin:
            req += "Origin: %s\r\n" % origin
        s.sendall((req + "\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
        return int(head.split(b" ", 2)[1]), head
    finally:
        s.close()


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]


def dashboard_methods():
    with open(os.path.join(PROTO_DIR, "dashboard", "service.proto")) as f:
        return re.findall(r"^\s*rpc\s+(\w+)", f.read(), re.M)


def status_of(*args, prefix=(), data=None):
    """The HTTP status line's code of a curl request (run under `prefix`), or None."""
    r = subprocess.run(list(prefix) + ["curl", "-sS", "-m", "10", "-D", "-", "-o", "/dev/null", "--noproxy", ""] +
                       list(args), input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
    m = re.match(rb"HTTP/1\.1 (\d{3})", r.stdout)
    return int(m.group(1)) if m else None


class SlowServer:
    """An HTTP server whose one page trickles out over a few seconds."""

    def __init__(self, chunks=40, chunk=16384, pause=0.1):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(chunks * chunk))
                self.end_headers()
                for _ in range(chunks):
                    self.wfile.write(b"x" * chunk)
                    self.wfile.flush()
                    time.sleep(pause)

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def post_bundle(port, origin, host=None, method="POST", key=None):
    """(status, headers, body) of a request for the diagnostics bundle."""
    req = urllib.request.Request("http://127.0.0.1:%d/diagnostics" % port, method=method, data=b"" if method == "POST" else None)
    req.add_header("Host", host or "127.0.0.1:%d" % port)
    if origin:
        req.add_header("Origin", origin)
    if key:
        req.add_header("x-varnell-key", key)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=30) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sb = sandbox()
        # The system-proxy switch writes to a settings file of the test's own.
        os.environ["GSETTINGS_BACKEND"] = "keyfile"
        os.environ["XDG_CONFIG_HOME"] = os.path.join(cls.sb.dir, "config")
        cls.desc = descriptors(os.path.join(cls.sb.dir, "dashboard.pb"))

    @classmethod
    def tearDownClass(cls):
        cls.sb.close()

    def test_every_method_over_every_client(self):
        c = vyr.Client(self.sb, "standalone")
        try:
            port = c.wait_port()
            c.wait_record("logged in")
            out = node(port, self.desc, "all", key=c.key())
            for name in CLIENTS:
                with self.subTest(client=name):
                    self.check_client(out["clients"][name], port, out["hostname"])
            # Every stream ended with its client: as many goodbyes as
            # greetings, once the client has seen the last streams close
            # (their records may come a moment after the page's calls end).
            def ended():
                msgs = [r["message"] for r in c.records()]
                return (msgs.count("dashboard connected") == msgs.count("dashboard disconnected") and
                        msgs.count("dashboard get routes start") == msgs.count("dashboard get routes stop"))
            try:
                vyr.wait_for(ended, 10, what="every stream's goodbye", interval=0.2)
            except AssertionError:
                pass  # the counts below say which
            msgs = [r["message"] for r in c.records()]
            for m in ("dashboard connected", "dashboard disconnected", "dashboard get routes start",
                      "dashboard get routes stop", "dashboard list visible services"):
                self.assertIn(m, msgs)
            self.assertEqual(msgs.count("dashboard connected"), msgs.count("dashboard disconnected"))
            self.assertEqual(msgs.count("dashboard get routes start"), msgs.count("dashboard get routes stop"))
        finally:
            c.kill()

    def check_client(self, r, port, hostname):
        # Each resolved name reached every open GetRoutes, one Route a message.
        seen = [m["routes"] for m in r["routes"]]
        self.assertTrue(all(len(x) == 1 for x in seen), seen)
        app = [x[0] for x in seen if x[0]["hostname"] == "app.corp.internal"]
        self.assertEqual(len(app), 1, seen)
        self.assertTrue(app[0]["isProxy"])
        probes = [x[0] for x in seen if x[0]["hostname"].startswith("probe-")]
        self.assertTrue(probes and not any(p["isProxy"] for p in probes), seen)
        self.assertRegex(app[0]["createTime"], r"^\d{4}-\d\d-\d\dT")

        st = r["state"]
        first = st["received"][0]
        # The first State waits for the delay (a timer cannot fire early).
        self.assertGreaterEqual(first["at"], 90)
        s = first["state"]
        self.assertTrue(s["ok"])
        self.assertTrue(s["isAuthed"])
        self.assertEqual(s["port"], port)
        self.assertEqual(s["userName"], "Alice")
        # The clients take turns: each one's ToggleVpn below flips the VPN.
        self.assertIn(s["vpn"], ("VpnStateOff", "VpnStateOn"))
        self.assertEqual(s["sysProxy"], 0)
        self.assertTrue(s["version"])
        self.assertTrue(s["msg"])
        self.assertNotIn("message", s)
        # Nothing changed: nothing more came.
        self.assertEqual(st["beforeChange"], 1)
        self.assertEqual(st["toggle"]["code"], 0, st["toggle"])
        # One change, one State with the new value.
        self.assertEqual(st["afterChange"], 2)
        self.assertEqual(st["received"][1]["state"]["sysProxy"], 1)
        self.assertEqual(st["toggleBack"]["code"], 0)
        self.assertEqual(st["received"][-1]["state"]["sysProxy"], 0)

        lv = r["listVisibleServices"]
        self.assertEqual(lv["code"], 0, lv)
        items = lv["res"]["items"]
        self.assertEqual([i["hostname"] for i in items], ["intranet.corp.internal"])
        self.assertRegex(items[0]["id"], UUID)
        self.assertEqual(items[0]["port"], "443")

        # Elevated (CI runs as root, the test in a network namespace of its
        # own) the VPN starts or stops; otherwise the toggle is refused with a
        # clear status.
        tv = r["toggleVpn"]
        if os.geteuid() == 0:
            self.assertEqual(tv["code"], 0, tv)
        else:
            self.assertNotEqual(tv["code"], 0)
            self.assertTrue(tv["message"])

        self.assertEqual(r["login"]["code"], 0, r["login"])
        self.assertTrue(r["login"]["res"]["message"])

        ci = r["connectionInfo"]
        self.assertEqual(len(ci), 3)
        # One a second after the first, which came at once. Arrival times
        # jitter on a loaded machine, so the pace is judged over the span.
        self.assertGreaterEqual(ci[2]["at"] - ci[0]["at"], 1750)
        self.assertLess(ci[0]["at"], ci[1]["at"] - ci[0]["at"])
        for m in ci:
            self.assertEqual(set(m["info"]), {"Latency", "UploadSpeed", "DownloadSpeed"})

        ds = r["deviceStatus"]
        self.assertEqual(ds["code"], 0, ds)
        self.assertRegex(ds["res"]["id"], UUID)
        self.assertEqual(ds["res"]["hostname"], hostname)
        # The device panel names the controller in use and where it came from.
        self.assertEqual((ds["res"]["controllerAddr"], ds["res"]["controllerSource"]),
                         ("127.0.0.1:%d" % self.sb.controller_port, "command line"))
        self.assertEqual([p["name"] for p in ds["res"]["policies"]], ["antivirus"])
        self.assertEqual(r["registerDevice"]["code"], 0, r["registerDevice"])
        self.assertEqual(r["deviceStatusAfter"]["res"]["ownership"], "OwnershipPersonal")

    def test_page_icon_and_origin_rules(self):
        c = vyr.Client(self.sb, "standalone")
        try:
            port = c.wait_port()
            host = "127.0.0.1:%d" % port
            base = "http://" + host
            code, body, err = vyr.curl(base + "/")
            self.assertEqual(code, 0, err)
            head, page = body.split("\r\n\r\n", 1)
            self.assertTrue(head.startswith("HTTP/1.1 200"), head)
            self.assertIn("Content-Type: text/html; charset=utf-8", head)
            self.assertIn("<html", page)
            # The expiry toast's target is the page too.
            code, body, err = vyr.curl(base + "/?login")
            self.assertTrue(body.startswith("HTTP/1.1 200") and body.endswith(page), body[:200])
            code, body, err = vyr.curl(base + "/index.html")
            self.assertTrue(body.startswith("HTTP/1.1 404"), body)
            self.assertTrue(body.endswith("404 page not found\n"), body)
            code, body, err = vyr.curl("http://localhost:%d/favicon.ico" % port)
            self.assertTrue(body.startswith("HTTP/1.1 200"), body)
            self.assertIn("Content-Type: image/x-icon", body)

            # The health check over gRPC-web: an empty request, SERVING back.
            health = ["-X", "POST", "-H", "Content-Type: application/grpc-web+proto", "-H", "x-varnell-key: " + c.key(),
                      "--data-binary", "@" + os.path.join(self.sb.dir, "health.req"),
                      base + "/grpc.health.v1.Health/Check"]
            with open(os.path.join(self.sb.dir, "health.req"), "wb") as f:
                f.write(b"\x00\x00\x00\x00\x00")
            cases = [
                ("right host", [], True),
                ("right origin", ["-H", "Origin: " + base], True),
                ("localhost", ["-H", "Host: localhost:%d" % port, "-H", "Origin: http://localhost:%d" % port],
                 True),
                ("rebound name", ["-H", "Host: evil.example:%d" % port], False),
                ("foreign origin", ["-H", "Origin: http://evil.example"], False),
                ("origin of the other loopback name", ["-H", "Origin: http://localhost:%d" % port], False),
            ]
            for name, extra, allowed in cases:
                with self.subTest(case=name):
                    code, body, err = vyr.curl(*(extra + health))
                    self.assertEqual(code, 0, err)
                    if allowed:
                        self.assertTrue(body.startswith("HTTP/1.1 200"), body)
                        self.assertIn("\x00\x00\x00\x00\x02\x08\x01", body)  # SERVING
                        self.assertIn("grpc-status: 0", body)
                    else:
                        self.assertTrue(body.startswith("HTTP/1.1 403"), body)
            # The page itself is not served to another name either.
            code, body, err = vyr.curl("-H", "Host: evil.example:%d" % port, base + "/")
            self.assertTrue(body.startswith("HTTP/1.1 403"), body)

            for name, h, origin, status in [("own origin", host, base, 101), ("no origin", host, None, 403),
                                            ("foreign origin", host, "http://evil.example", 403),
                                            ("rebound name", "evil.example:%d" % port, "http://evil.example:%d" % port,
                                             403)]:
                with self.subTest(upgrade=name):
                    got, head = upgrade(port, h, origin)
                    self.assertEqual(got, status, head)
                    if status == 101:
                        self.assertIn(b"Sec-WebSocket-Protocol: grpc-websockets", head)
        finally:
            c.kill()

    def test_connection_table_follows_a_transfer_on_every_client(self):
        slow = SlowServer()
        c = vyr.Client(self.sb, "standalone")
        try:
            port = c.wait_port()
            c.wait_record("logged in")
            # The transfer starts once the streams are open: the clients'
            # start-up takes a varying share of a fixed-length transfer.
            watch = subprocess.Popen(["node", os.path.join(NODE_DIR, "dashboard_clients.mjs"), str(port), self.desc,
                                      "connections", str(slow.port)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     cwd=NODE_DIR, env=dict(os.environ, VARNELL_KEY=c.key()))
            curl = None
            try:
                first = watch.stderr.readline()
                if first != b"streams open\n":
                    self.fail("node did not open its streams: %r" % (first + watch.stderr.read()))
                curl = subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--noproxy", "", "--socks5-hostname",
                                         "127.0.0.1:%d" % port, "http://127.0.0.1:%d/big" % slow.port])
                stdout, stderr = watch.communicate(timeout=150)
                self.assertEqual(watch.returncode, 0, stderr)
                out = json.loads(stdout)
                self.assertEqual(curl.wait(30), 0)
            finally:
                watch.kill()
                if curl:
                    curl.kill()
            for name in CLIENTS:
                with self.subTest(client=name):
                    got = out["clients"][name]
                    rows = [[r for r in m["rows"] if r["port"] == slow.port] for m in got]
                    listed = [r[0] for r in rows if r]
                    self.assertGreaterEqual(len(listed), 2, got)
                    row = listed[0]
                    self.assertEqual(row["protocol"], "tcp")
                    self.assertEqual(row["host"], "127.0.0.1")
                    self.assertFalse(row["isProxy"])
                    self.assertGreater(row["clientPort"], 0)
                    down = [int(r["bytesDown"]) for r in listed]
                    self.assertEqual(down, sorted(down))
                    self.assertLess(down[0], down[-1], down)
                    self.assertTrue(all(int(r["bytesUp"]) > 0 for r in listed))
                    # Gone once curl has its page.
                    last = max(i for i, r in enumerate(rows) if r)
                    self.assertLess(last, len(rows) - 1)
                    # One message a second at most, judged over the span
                    # since single arrivals jitter under load.
                    span = got[-1]["at"] - got[0]["at"]
                    self.assertGreaterEqual(span, 1000 * (len(got) - 1) - 250, [m["at"] for m in got])
        finally:
            c.kill()
            slow.close()

    def test_diagnostics_bundle_goes_to_the_page_only_and_holds_no_secret(self):
        c = vyr.Client(self.sb, "standalone")
        try:
            port = c.wait_port()
            c.wait_record("logged in")
            own = "http://127.0.0.1:%d" % port
            # The session token, as the gateways see it (the ticket).
            vyr.curl("--socks5-hostname", "127.0.0.1:%d" % port, "http://capture.corp.internal/", timeout=5)
            token = vyr.wait_for(lambda: self.sb.capture.tickets and self.sb.capture.tickets[-1], what="the ticket")
            # Older records that carried secrets, as a log file of the day.
            planted = os.path.join(c.logs, "1_1_1_service_proxy.log")
            with open(planted, "w") as f:
                f.write(json.dumps({"message": "callback", "url": "http://127.0.0.1:1/cb?code=CANARY-CODE-7&state=s"}) + "\n")
                f.write(json.dumps({"message": "call", "authorization": "bearer " + token, "user": "Alice"}) + "\n")
                f.write(json.dumps({"message": "login", "credential": "CANARY-CRED-9|http://127.0.0.1:1/cb"}) + "\n")

            key = c.key()
            for origin, host, method, want in ((None, None, "POST", 403), ("http://evil.example", None, "POST", 403),
                                               (own, "evil.example:%d" % port, "POST", 403), (own, None, "GET", 405)):
                with self.subTest(origin=origin, host=host, method=method):
                    status, _, _ = post_bundle(port, origin, host, method, key=key)
                    self.assertEqual(status, want)

            status, headers, body = post_bundle(port, own, key=key)
            self.assertEqual(status, 200, body[:200])
            self.assertEqual(headers.get("Content-Type"), "application/zip")
            self.assertRegex(headers.get("Content-Disposition", ""), r'^attachment; filename="varnell-diagnostics-\d{8}-\d{6}\.zip"$')
            z = zipfile.ZipFile(io.BytesIO(body))
            self.assertIsNone(z.testzip())
            names = z.namelist()
            for n in ("state.json", "routes.json", "connections.json", "versions.json", "os.json",
                      "logs/1_1_1_service_proxy.log"):
                self.assertIn(n, names)
            self.assertTrue(any(n.startswith("logs/") and n != "logs/1_1_1_service_proxy.log" for n in names), names)
            state = json.loads(z.read("state.json"))
            self.assertTrue(state["isAuthed"])
            routes = json.loads(z.read("routes.json"))
            self.assertIn("app.corp.internal", json.dumps(routes["destinations"]))
            self.assertTrue(json.loads(z.read("versions.json"))["client"])
            self.assertEqual(json.loads(z.read("os.json"))["osType"], "linux")
            canaries = {"token": token, "token signature": token.rsplit(".", 1)[1], "code": "CANARY-CODE-7",
                        "api key": key,
                        "credential": "CANARY-CRED-9", "user name": "Alice", "passport": "alice@corp.internal"}
            for n in names:
                text = z.read(n).decode(errors="replace")
                for what, value in canaries.items():
                    self.assertNotIn(value, text, "%s in %s" % (what, n))
            self.assertIn("[redacted]", z.read("logs/1_1_1_service_proxy.log").decode())
        finally:
            c.kill()

    def test_the_api_answers_only_its_own_user_with_the_key(self):
        c = vyr.Client(self.sb, "standalone")
        try:
            port = c.wait_port()
            c.wait_record("logged in")
            key = c.key()
            base = "http://127.0.0.1:%d" % port
            # The client opened the page with the key, and left the key for
            # the user's tools in a file only the user can read.
            self.assertIn(base + "/#k=" + key, self.sb.opened())
            self.assertRegex(key, r"^[A-Za-z0-9_-]{43}$")
            api = c.api_file()
            self.assertEqual(os.stat(api).st_mode & 0o777, 0o600)
            self.assertEqual(os.stat(os.path.dirname(api)).st_mode & 0o777, 0o700)
            with open(api) as f:
                self.assertEqual(json.load(f), {"port": port, "secret": key, "pid": c.proc.pid})
            opened = len(self.sb.opened())

            # Without the key, or with a wrong one: every method on every
            # client refused before it runs (HTTP 401, grpc-status 16 on the
            # WebSocket), and no bundle.
            wrong = key[:-1] + ("A" if key[-1] != "A" else "B")
            for name, k in (("no key", ""), ("wrong key", wrong)):
                with self.subTest(key=name):
                    out = node(port, self.desc, "refused", key=k)
                    for client in CLIENTS:
                        self.assertEqual(set(out[client]), set(dashboard_methods()))
                        for method, r in out[client].items():
                            self.assertEqual(r["code"], 16, (client, method, r))
                            self.assertFalse(r.get("res"), (client, method, r))
                            self.assertEqual(r.get("messages", 0), 0, (client, method, r))
                    self.assertEqual(post_bundle(port, base, key=k or None)[0], 401)

            # Another account, even with the key: 403 for everything, the
            # page and the WebSocket upgrade too.
            if os.geteuid() != 0:
                print("another account: skipped, needs root to run curl as nobody (setpriv)", file=sys.stderr)
            else:
                call = ["-X", "POST", "-H", "Content-Type: application/grpc-web+proto", "-H", "x-varnell-key: " + key,
                        "--data-binary", "@-"]
                cases = [("page", [base + "/"], None),
                         ("bundle", ["-X", "POST", "-H", "Origin: " + base, "-H", "x-varnell-key: " + key,
                                     base + "/diagnostics"], None),
                         ("upgrade", ["-H", "Upgrade: websocket", "-H", "Connection: Upgrade", "-H",
                                      "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                      "-H", "Sec-WebSocket-Protocol: grpc-websockets", "-H", "Origin: " + base,
                                      base + "/vyr.dashboard.DashboardService/GetState"], None)]
                cases += [(m, call + [base + "/vyr.dashboard.DashboardService/" + m], b"\x00\x00\x00\x00\x00")
                          for m in dashboard_methods()]
                for name, args, data in cases:
                    with self.subTest(nobody=name):
                        self.assertEqual(status_of(*args, prefix=NOBODY, data=data), 403)
                # The same requests of our own account do get through.
                self.assertEqual(status_of(base + "/"), 200)
                self.assertEqual(status_of(*(call + [base + "/grpc.health.v1.Health/Check"]),
                                           data=b"\x00\x00\x00\x00\x00"), 200)

            # No handler ran: no stream opened, no VPN or proxy switch, no
            # sign-in page, no bundle.
            msgs = [r["message"] for r in c.records()]
            for m in ("dashboard connected", "dashboard get routes start", "dashboard list visible services",
                      "vpn start", "vpn stop", "sys proxy start", "sys proxy stop", "diagnostics bundle sent"):
                self.assertNotIn(m, msgs)
            self.assertEqual(len(self.sb.opened()), opened)

            # A clean exit takes the API file away.
            self.assertEqual(c.finish(signal.SIGTERM)[0], 0)
            self.assertFalse(os.path.exists(api))
        finally:
            c.kill()

    def test_the_proxies_refuse_the_clients_own_port(self):
        c = vyr.Client(self.sb, "standalone")
        try:
            port = c.wait_port()
            c.wait_record("logged in")
            socks, proxy = "127.0.0.1:%d" % port, "http://127.0.0.1:%d" % port
            targets = ["http://127.0.0.1:%d/" % port, "http://localhost:%d/" % port, "http://127.1.2.3:%d/" % port,
                       "http://0.0.0.0:%d/" % port, "http://[::1]:%d/" % port, "http://LOCALHOST.:%d/" % port]
            for target in targets:
                for how in (["--socks5", socks], ["--socks5-hostname", socks], ["-x", proxy], ["-p", "-x", proxy]):
                    if how[0] == "--socks5" and "LOCALHOST" in target:
                        continue  # curl itself resolves the name for plain --socks5
                    with self.subTest(target=target, via=" ".join(how)):
                        code, body, err = vyr.curl(*(how + [target]))
                        # Never the page: the SOCKS5 request is refused, the
                        # HTTP proxy answers 503.
                        self.assertNotIn("<html", body)
                        if how == ["-x", proxy]:
                            self.assertTrue(body.startswith("HTTP/1.1 503"), body[:300])
                        else:
                            self.assertNotEqual(code, 0, body[:300])
            # Another local port is still reached directly.
            code, body, err = vyr.curl("--socks5", socks, "http://127.0.0.1:%d/" % self.sb.direct_port)
            self.assertIn("Hello from direct", body)
        finally:
            c.kill()

    def test_plugin_mode_refuses_login(self):
        c = vyr.Client(self.sb, "plugin", plugin_pipes=True)
        host = vyr.PluginHost(c)
        try:
            port = c.wait_port()
            out = node(port, self.desc, "login", key=c.key())
            for name in CLIENTS:
                self.assertEqual(out[name]["code"], 14, out[name])
                self.assertEqual(out[name]["message"], "请在岚信中登录")
        finally:
            c.kill()
            del host

    def test_failed_sign_in_reaches_open_state_streams_at_once(self):
        # A browser that only notes the URLs: the sign-in waits for its callback.
        sb = self.sb
        quiet = os.path.join(sb.dir, "quiet-bin")
        os.makedirs(quiet, exist_ok=True)
        opened = os.path.join(sb.dir, "quiet-opened.txt")
        with open(os.path.join(quiet, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\necho "$1" >> %s\n' % opened)
        os.chmod(os.path.join(quiet, "xdg-open"), 0o755)
        c = vyr.Client(sb, "standalone", env={"PATH": quiet + os.pathsep + os.environ.get("PATH", "")})
        try:
            port = c.wait_port()
            def authorize_noted():
                if not os.path.exists(opened):
                    return False
                with open(opened) as f:
                    return "redirect_uri" in f.read()
            vyr.wait_for(authorize_noted, what="the authorize url")
            out = node(port, self.desc, "critical", opened, key=c.key())
            for name in CLIENTS:
                with self.subTest(client=name):
                    got = out["clients"][name]
                    with_message = [m for m in got if m.get("message")]
                    self.assertEqual(len(with_message), 1, got)
                    self.assertEqual(with_message[0]["message"]["type"], "critical")
                    self.assertTrue(with_message[0]["message"]["message"])
                    self.assertFalse(with_message[0]["isAuthed"])
        finally:
            c.kill()


if __name__ == "__main__":
    vyr.enter_private_netns()
    vyr.VARNELL, vyr.CONTROLLER, vyr.GATEWAY = [os.path.abspath(a) for a in sys.argv[1:4]]
    NODE_DIR = os.path.abspath(sys.argv[4])
    del sys.argv[1:5]
    unittest.main(verbosity=2)
