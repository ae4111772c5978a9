"""The whole client against the sandbox, on loopback: the real varnell
executable, the sandbox controller and gateway, the sample web services, and
curl / python3-grpcio as the applications.

Usage: vyr_e2e_test.py VARNELL CONTROLLER GATEWAY SAMPLE_SERVICE [unittest args]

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
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

VARNELL = CONTROLLER = GATEWAY = SAMPLE = None
IN_NETNS = os.environ.get("VARNELL_E2E_NETNS") == "1"
PORT_RANGE = range(10800, 10821)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(cond, timeout=20, what="condition", interval=0.05):
    end = time.time() + timeout
    while time.time() < end:
        v = cond()
        if v:
            return v
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=kw.pop("timeout", 30), **kw)


def curl(*args, timeout=10):
    """(exit code, body, headers+stderr)"""
    r = run(["curl", "-sS", "-m", str(timeout), "-D", "-", "-o", "/dev/stdout", "--noproxy", ""] + list(args),
            timeout=timeout + 5)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


# ---- plugin frames (2-byte big-endian length + vyr.plugin.v1.Payload) ---------

START, RESTART, STOP, COMMAND, HEARTBEAT = 0, 1, 2, 3, 4


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def encode_payload(ptype, data):
    raw = data.encode()
    out = b""
    if ptype:
        out += b"\x08" + varint(ptype)
    if raw:
        out += b"\x12" + varint(len(raw)) + raw
    return out


def decode_payload(buf):
    ptype, data, i = 0, b"", 0
    while i < len(buf):
        key = buf[i]
        i += 1
        if key == 0x08:
            n, shift = 0, 0
            while True:
                b = buf[i]
                i += 1
                n |= (b & 0x7F) << shift
                shift += 7
                if not b & 0x80:
                    break
            ptype = n
        elif key == 0x12:
            n, shift = 0, 0
            while True:
                b = buf[i]
                i += 1
                n |= (b & 0x7F) << shift
                shift += 7
                if not b & 0x80:
                    break
            data = buf[i:i + n]
            i += n
        else:
            raise ValueError("unexpected field key %d" % key)
    return ptype, data.decode()


def frame(payload):
    return struct.pack(">H", len(payload)) + payload


# ---- the sandbox ---------------------------------------------------------------------------


class CaptureGateway:
    """A gateway that only notes the ticket it is shown, accepts it, and hangs up."""

    def __init__(self, cert, key):
        self.tickets = []
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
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


class Sandbox:
    """Certificates, a signing key, the sample services, the gateway and the controller."""

    def __init__(self, session_lifetime="8h", extra_hosts=(), extra_conf=""):
        """extra_hosts: more --host NAME=ADDR of the gateway; extra_conf: more
        sections of the controller's settings, which may name %(gw)d."""
        self.dir = tempfile.mkdtemp(prefix="varnell-e2e-vyr-")
        self.procs = []
        d = self.dir
        sh = lambda cmd: subprocess.run(cmd, shell=True, check=True, cwd=d, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=e2e-ca "
           "-keyout ca.key -out ca.pem")
        sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=e2e-gw "
           "-keyout gw.key -out gw.csr")
        with open(os.path.join(d, "gw.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:secure.corp.internal\n")
        sh("openssl x509 -req -in gw.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile gw.ext -out gw.pem")
        self.ca = os.path.join(d, "ca.pem")
        self.cert, self.key = os.path.join(d, "gw.pem"), os.path.join(d, "gw.key")
        with open(os.path.join(d, "signing.key"), "w") as f:
            f.write(base64.b64encode(os.urandom(32)).decode() + "\n")

        self.app_port = self._sample("app")
        self.direct_port = self._sample("direct")
        self.secure_port = self._sample("secure", tls=True)
        self.capture = CaptureGateway(self.cert, self.key)

        self.gw_port = free_port()
        self._start("gateway", [GATEWAY, "--listen", "127.0.0.1:%d" % self.gw_port, "--cert", self.cert,
                                "--key", self.key, "--signing-key-file", os.path.join(d, "signing.key"),
                                "--host", "app.corp.internal=127.0.0.1:%d" % self.app_port,
                                "--host", "secure.corp.internal=127.0.0.1:%d" % self.secure_port]
                      + [a for h in extra_hosts for a in ("--host", h)])
        wait_for(lambda: "gateway listening" in self._read("gateway"), what="the gateway")

        self.callback_ports = [free_port(), free_port()]
        conf = self.conf = os.path.join(d, "controller.conf")
        with open(conf, "w") as f:
            f.write((CONTROLLER_CONF + extra_conf) % dict(lifetime=session_lifetime,
                                                          cb=", ".join(map(str, self.callback_ports)),
                                                          gw=self.gw_port, capture=self.capture.port))
        self._start("controller", [CONTROLLER, "--config", conf])
        line = wait_for(lambda: [l for l in self._read("controller").splitlines() if l.startswith("grpc ")],
                        what="the controller")[0].split()
        self.grpc_port, self.authorize_port = int(line[1]), int(line[3])

        # The browser: notes each URL, follows the authorize page with curl.
        self.bin = os.path.join(d, "bin")
        os.mkdir(self.bin)
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\necho "$1" >> %s/opened.txt\n'
                    'case "$1" in http://127.0.0.1:%d/*) exec curl -s -L -o /dev/null "$1";; esac\n'
                    % (d, self.authorize_port))
        os.chmod(opener, 0o755)

    def _sample(self, name, tls=False):
        args = [sys.executable, SAMPLE, "--name", name, "--listen", "127.0.0.1:0"]
        if tls:
            args += ["--tls-cert", self.cert, "--tls-key", self.key]
        p = self._start("sample-" + name, args)
        line = wait_for(lambda: self._read("sample-" + name).strip(), what="sample " + name)
        return int(line.split()[1])

    def _start(self, name, args):
        with open(os.path.join(self.dir, name + ".out"), "w") as out:
            p = subprocess.Popen(args, stdout=out, stdin=subprocess.DEVNULL,
                                 stderr=subprocess.STDOUT if name != "controller" else subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def _read(self, name):
        try:
            with open(os.path.join(self.dir, name + ".out")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def opened(self):
        try:
            with open(os.path.join(self.dir, "opened.txt")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        self.capture.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)


CONTROLLER_CONF = """
listen = 127.0.0.1:0
signing_key_file = signing.key
session_lifetime = %(lifetime)s
fake_ip_subnet = 100.80.0.0/16
managed_domain = corp.internal
[oauth]
client_id = varnell-e2e
scopes = openid
callback_ports = %(cb)s
callback_path = /oauth/callback
authorize_listen = 127.0.0.1:0
default_user = alice
[user alice]
passport = alice@corp.internal
name = Alice
codes = e2e-code
[gateway gw1]
address = 127.0.0.1:%(gw)d
[gateway capture]
address = 127.0.0.1:%(capture)d
[destination app]
aliases = app.corp.internal, secure.corp.internal
fake_ip = 100.80.0.10
gateways = gw1
[destination capture]
aliases = capture.corp.internal
fake_ip = 100.80.0.11
gateways = capture
[device]
ownership = unknown
"""


class Client:
    """One varnell process against a sandbox."""

    def __init__(self, sandbox, mode, extra=(), plugin_pipes=False, logs=None):
        self.sandbox = sandbox
        self.logs = logs or tempfile.mkdtemp(prefix="logs-", dir=sandbox.dir)
        # Where the client leaves its API file (port and key) for the user's tools.
        self.runtime_dir = tempfile.mkdtemp(prefix="run-", dir=sandbox.dir)
        env = dict(os.environ, PATH=sandbox.bin + os.pathsep + os.environ.get("PATH", ""),
                   XDG_RUNTIME_DIR=self.runtime_dir)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        args = [VARNELL, mode, "--controllerAddr", "127.0.0.1:%d" % sandbox.grpc_port, "--insecure",
                "--logDir", self.logs, "--cfgDir", tempfile.mkdtemp(prefix="cfg-", dir=sandbox.dir)] + list(extra)
        self.proc = subprocess.Popen(args, cwd=sandbox.dir, env=env,
                                     stdin=subprocess.PIPE if plugin_pipes else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.port = None
        # Drained all along, so that a full pipe never holds the client up;
        # in plugin mode the host reads stdout itself.
        self.out, self.err = bytearray(), bytearray()
        self.readers = [threading.Thread(target=self._drain, args=(self.proc.stderr, self.err), daemon=True)]
        if not plugin_pipes:
            self.readers.append(threading.Thread(target=self._drain, args=(self.proc.stdout, self.out), daemon=True))
        for t in self.readers:
            t.start()

    @staticmethod
    def _drain(stream, into):
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                return
            into.extend(chunk)

    def records(self):
        out = []
        for p in sorted(pathlib.Path(self.logs).glob("*_service_proxy.log")):
            for line in p.read_text().splitlines():
                if line.strip():
                    out.append(json.loads(line))
        return out

    def record(self, message):
        for r in self.records():
            if r.get("message") == message:
                return r
        return None

    def wait_record(self, message, timeout=20):
        def find():
            if self.proc.poll() is not None:
                raise AssertionError("varnell exited (%s) before %r: %s" % (self.proc.returncode, message,
                                                                           self.err.decode(errors="replace")))
            return self.record(message)
        return wait_for(find, timeout, what=repr(message))

    def wait_port(self):
        self.port = self.wait_record("initialized")["port"]
        return self.port

    def api_file(self):
        return os.path.join(self.runtime_dir, "varnell", "api.json")

    def key(self):
        """The run's key of the local API, from the API file the client wrote."""
        with open(wait_for(lambda: os.path.exists(self.api_file()) and self.api_file(), what="the api file")) as f:
            return json.load(f)["secret"]

    def finish(self, sig=None, timeout=30):
        """(exit status, stdout bytes, stderr text) once the process has ended."""
        if sig is not None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("varnell did not end: %s" % self.err.decode(errors="replace"))
        for t in self.readers:
            t.join(10)
        return self.proc.returncode, bytes(self.out), self.err.decode(errors="replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for t in self.readers:
            t.join(5)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream:
                try:
                    stream.close()
                except OSError:
                    pass


def socket_inodes(pid):
    """The inode numbers (as /proc/net lists them) of the sockets pid holds open."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    return inodes


def listening_sockets(pid):
    """(protocol, local address, port) of every listening TCP and bound UDP socket of pid."""
    inodes = socket_inodes(pid)
    out = []
    for proto in ("tcp", "tcp6", "udp", "udp6"):
        with open("/proc/%d/net/%s" % (pid, proto)) as f:
            next(f)
            for line in f:
                cols = line.split()
                local, st, inode = cols[1], cols[3], cols[9]
                if inode not in inodes or (proto.startswith("tcp") and st != "0A"):
                    continue
                addr_hex, port_hex = local.split(":")
                raw = bytes.fromhex(addr_hex)
                if len(raw) == 4:
                    addr = socket.inet_ntop(socket.AF_INET, raw[::-1])
                else:
                    addr = socket.inet_ntop(socket.AF_INET6, b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4)))
                out.append((proto, addr, int(port_hex, 16)))
    return out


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
        cls.sb = Sandbox()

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


class PluginHost:
    def __init__(self, client):
        self.c = client
        self.frames = []
        self.cond = threading.Condition()
        self.raw = b""
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            chunk = self.c.proc.stdout.read1(65536)
            if not chunk:
                break
            with self.cond:
                self.raw += chunk
                while len(self.raw) >= 2:
                    n = struct.unpack(">H", self.raw[:2])[0]
                    if len(self.raw) < 2 + n:
                        break
                    self.frames.append(decode_payload(self.raw[2:2 + n]))
                    self.raw = self.raw[2 + n:]
                self.cond.notify_all()

    def send(self, data):
        self.c.proc.stdin.write(data)
        self.c.proc.stdin.flush()

    def send_payload(self, ptype, data=""):
        self.send(frame(encode_payload(ptype, data)))

    def next(self, pred=lambda f: True, timeout=20):
        end = time.time() + timeout
        with self.cond:
            while True:
                for i, f in enumerate(self.frames):
                    if pred(f):
                        return self.frames.pop(i)
                left = end - time.time()
                if left <= 0:
                    raise AssertionError("no such frame; have %r" % self.frames)
                self.cond.wait(left)

    def next_state(self, timeout=20):
        t, data = self.next(lambda f: f[0] == COMMAND and json.loads(f[1])["type"] == "state", timeout)
        return json.loads(json.loads(data)["data"])


class Plugin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sb = Sandbox()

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
        cls.sb = Sandbox()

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
        sb = Sandbox(session_lifetime="12s")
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
    """Re-runs this script in a network namespace of its own, with loopback up."""
    if IN_NETNS or os.environ.get("VARNELL_E2E_NO_NETNS") == "1" or not shutil.which("unshare"):
        return
    ip = shutil.which("ip") or next((p for p in ("/usr/sbin/ip", "/sbin/ip") if os.path.exists(p)), None)
    if not ip:
        return
    probe = subprocess.run(["unshare", "-n" if os.geteuid() == 0 else "-rn", ip, "link", "set", "lo", "up"],
                           stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        return
    env = dict(os.environ, VARNELL_E2E_NETNS="1")
    script = '"%s" link set lo up && exec "$@"' % ip
    # Root needs no user namespace of its own, and without one the tests can
    # still run a process as another account (setpriv).
    flags = "-n" if os.geteuid() == 0 else "-rn"
    os.execvpe("unshare", ["unshare", flags, "sh", "-c", script, "sh", sys.executable] + sys.argv, env)


if __name__ == "__main__":
    enter_private_netns()
    VARNELL, CONTROLLER, GATEWAY, SAMPLE = [os.path.abspath(a) for a in sys.argv[1:5]]
    del sys.argv[1:5]
    unittest.main(verbosity=2)
