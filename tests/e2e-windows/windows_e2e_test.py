"""The cross-built varnell.exe end to end under Wine, against the Linux
sandbox controller, gateway and sample services on loopback: a host
stand-in signs in with a code over the plugin pipes, curl goes through the
exe's SOCKS5 port and HTTP proxy, dig asks its DNS server, and the
dashboard is fetched and called over gRPC-web (and opened in headless
Chromium when it is installed).

Standalone mode (the tray, the sign-in in the browser) runs when Xvfb is
installed or DISPLAY is set, and is skipped otherwise.

Usage: windows_e2e_test.py VARNELL_EXE CONTROLLER GATEWAY [unittest args]

VARNELL_EXE is a Linux path or a Windows one (C:\\Program Files\\Varnell\\
varnell.exe, where the MSI installs it).

WINEPREFIX names a prefix made beforehand (wineboot -u) whose server is no
longer running: the suite starts the server itself, inside the network
namespace it moves into, because Wine's server is what opens the sockets of
every Windows process (a server outside would put their ports on the host's
loopback). scripts/test-windows.sh does all of this.

The suite's tools call the local API the way a tool of the user does: with
the run's key from the API file the exe leaves in %LOCALAPPDATA%\Varnell.
Wine 8 keeps no owners of sockets, so there the key alone admits a caller;
calls without it are refused.

Not here, because Wine cannot show it: the VPN itself (no Wintun driver; the
suite checks the clear error instead), real elevation (runas just runs),
named pipe access control, the refusal of another account's process by the
socket's owner, SO_EXCLUSIVEADDRUSE and SIO_UDP_CONNRESET (Wine maps them
onto Linux sockets). docs/WINDOWS.md lists how to check those on a Windows
machine.
"""
import getpass
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import dashboard_e2e_test as dash  # noqa: E402  (its sandbox lists a visible service)
import vyr_e2e_test as vyr  # noqa: E402
from kit.client import Client, PluginHost, curl, run  # noqa: E402
from kit.procs import free_port, wait_for  # noqa: E402
from kit.wire import COMMAND, HEARTBEAT, START, STOP  # noqa: E402

EXE = None
SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
WINE_BIN = "/usr/lib/wine"
APP_IP = "100.80.0.10"  # the controller's fake address of app.corp.internal
DASHBOARD = "/vyr.dashboard.DashboardService/"


def wine_env():
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    if WINE_BIN not in env.get("PATH", "").split(os.pathsep):
        env["PATH"] = env.get("PATH", "") + os.pathsep + WINE_BIN
    return env


def start_wine_server():
    """A persistent server for the prefix, in this network namespace."""
    if not os.environ.get("WINEPREFIX"):
        raise SystemExit("WINEPREFIX must name a prefix made with wineboot -u")
    os.environ.update(wine_env())
    # The server prints what is still open when it is stopped: not ours to read.
    subprocess.run(["wineserver", "-p"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    # The first program of a server starts Wine's own background services,
    # which inherit its standard handles: started here with none, they hold
    # no test's pipes open after the test's process has ended.
    subprocess.run(["wine64", "cmd", "/c", "exit"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True, timeout=120)


def start_xvfb():
    """A virtual display for the tray of standalone mode; None without Xvfb."""
    if os.environ.get("DISPLAY") or not shutil.which("Xvfb"):
        return None
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp"], pass_fds=(w,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        proc.kill()
        return None
    os.environ["DISPLAY"] = ":" + number
    return proc


def stop_wine_server():
    subprocess.run(["wineserver", "-k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def launcher(directory):
    """A program that runs the exe under Wine with its arguments, so that the
    Linux suite's client helpers drive it as they drive the Linux build."""
    path = os.path.join(directory, "varnell-wine")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nexec wine64 %s "$@"\n' % shlex.quote(EXE))
    os.chmod(path, 0o755)
    return path


def run_key(port):
    """The run's key of the client on `port`, from the API file in the prefix's
    %LOCALAPPDATA% (every client of the prefix writes the same file)."""
    path = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", getpass.getuser(), "AppData", "Local",
                        "Varnell", "api.json")

    def read():
        try:
            with open(path) as f:
                info = json.load(f)
        except (OSError, ValueError):
            return None
        return info["secret"] if info.get("port") == port else None
    return wait_for(read, what="the API file of the client on port %d" % port)


def grpc_web(port, method, body=b"", headers=()):
    """(curl exit code, response head and body) of one gRPC-web call."""
    req = os.path.join(tempfile.mkdtemp(prefix="grpcweb-"), "req")
    with open(req, "wb") as f:
        f.write(b"\x00" + len(body).to_bytes(4, "big") + body)
    args = ["-X", "POST", "-H", "Content-Type: application/grpc-web+proto", "--data-binary", "@" + req]
    for h in headers:
        args += ["-H", h]
    code, out, err = curl(*args, "http://127.0.0.1:%d%s" % (port, method), timeout=30)
    shutil.rmtree(os.path.dirname(req), ignore_errors=True)
    return code, out, err


def grpc_status(reply):
    for line in reply.split("\r\n"):
        if line.lower().startswith("grpc-status:"):
            return int(line.split(":", 1)[1])
    # The trailers frame of a gRPC-web body: "grpc-status:N" inside it.
    i = reply.find("grpc-status:")
    return int(reply[i + 12:].split("\r\n")[0]) if i >= 0 else None


def loopback_udp_ports():
    """Ports of the UDP sockets bound to 127.0.0.1 in this network namespace
    (under Wine the server process holds a program's sockets, not the program)."""
    ports = set()
    with open("/proc/self/net/udp") as f:
        next(f)
        for line in f:
            addr, port = line.split()[1].split(":")
            if addr == "0100007F":
                ports.add(int(port, 16))
    return ports


def dig(port, name):
    r = run(["dig", "+short", "+time=5", "+tries=1", "-p", str(port), "@127.0.0.1", name], timeout=20)
    return r.stdout.decode().strip() if r.returncode == 0 else ""


class CommandLine(unittest.TestCase):
    def test_help_and_an_unknown_command(self):
        r = run([vyr.VARNELL, "--help"], env=wine_env(), timeout=60)
        out = r.stdout.decode(errors="replace")
        self.assertEqual(r.returncode, 0, r.stderr)
        for word in ("plugin", "standalone", "--logDir"):
            self.assertIn(word, out)
        self.assertNotIn("child", out.split("Subcommands:")[-1], "the elevated child is not offered")
        r = run([vyr.VARNELL, "nonsense"], env=wine_env(), timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Error:", r.stderr.decode(errors="replace"))


class Plugin(unittest.TestCase):
    """One signed-in client in plugin mode, driven by a host stand-in over its
    stdin and stdout, shared by the checks of what it serves."""

    @classmethod
    def setUpClass(cls):
        cls.sb = dash.sandbox()
        cls.client = Client(cls.sb, "plugin", plugin_pipes=True)
        cls.host = PluginHost(cls.client)
        try:
            cls.port = cls.client.wait_record("initialized", timeout=60)["port"]
            cls.key = run_key(cls.port)
            cls.host.send_payload(START, json.dumps({"code": "wrong-code"}))
            cls.wrong = cls.host.next_state(timeout=60)
            cls.host.send_payload(START, json.dumps({"code": "e2e-code"}))
            cls.right = cls.host.next_state(timeout=60)
        except Exception:
            cls.client.kill()
            cls.sb.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.client.kill()
        cls.sb.close()

    def test_1_sign_in_with_a_code(self):
        self.assertEqual(self.wrong, {"status": 1003, "listenPort": 0, "msg": "login failed please try again"})
        self.assertEqual(self.right, {"status": 1, "listenPort": self.port, "msg": "succeed"})
        self.assertIn(self.port, vyr.PORT_RANGE)
        if vyr.IN_NETNS:
            self.assertEqual(self.port, vyr.PORT_RANGE[0])
        self.host.send_payload(HEARTBEAT)
        self.assertEqual(self.host.next(lambda f: f[0] == HEARTBEAT), (HEARTBEAT, "succeed"))
        self.host.send_payload(COMMAND, json.dumps({"type": "appIdReq", "data": ""}))
        _, data = self.host.next(lambda f: f[0] == COMMAND and json.loads(f[1])["type"] == "appIdRes")
        self.assertEqual(json.loads(json.loads(data)["data"]), {"appId": "varnell-e2e"})
        recs = self.client.records()
        self.assertEqual(recs[0]["deviceOsType"], "windows")
        # The prefix is set to Windows 10 (scripts/test-windows.sh).
        self.assertRegex(recs[0]["deviceOsName"], r"^Microsoft Windows 10\b")
        self.assertRegex(recs[0]["deviceOsVersion"], r"^10\.0\.\d+")
        self.assertIn("logged in", [r["message"] for r in recs])

    def test_2_socks5_and_http_proxy_reach_a_managed_name(self):
        socks, proxy = "127.0.0.1:%d" % self.port, "http://127.0.0.1:%d" % self.port
        wait_for(lambda: "Hello from app" in curl("--socks5-hostname", socks, "http://app.corp.internal/")[1],
                     timeout=30, what="app.corp.internal through socks5")
        code, body, err = curl("-x", proxy, "http://app.corp.internal/redirect")
        self.assertEqual(code, 0, err)
        self.assertTrue(body.startswith("HTTP/1.1 302"), body)
        # CONNECT, verified end to end against the gateway's service.
        code, body, err = curl("--cacert", self.sb.ca, "-x", proxy, "https://secure.corp.internal/")
        self.assertEqual(code, 0, err)
        self.assertIn("Hello from secure", body)
        # Unmanaged targets are connected directly.
        code, body, err = curl("--socks5-hostname", socks, "http://127.0.0.1:%d/" % self.sb.direct_port)
        self.assertIn("Hello from direct", body, err)
        code, body, err = curl("-x", proxy, "http://127.0.0.1:%d/" % free_port())
        self.assertTrue(body.startswith("HTTP/1.1 503"), body)
        # The ticket the gateway sees is the session token.
        curl("--socks5-hostname", socks, "http://capture.corp.internal/", timeout=5)
        token = wait_for(lambda: self.sb.capture.tickets and self.sb.capture.tickets[-1], what="the ticket")
        self.assertTrue(token.startswith("v1."), token)

    def test_3_dashboard_page_and_grpc_web(self):
        base = "http://127.0.0.1:%d" % self.port
        code, body, err = curl(base + "/")
        self.assertEqual(code, 0, err)
        head, page = body.split("\r\n\r\n", 1)
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        self.assertIn("<html", page)
        code, body, err = curl("-H", "Host: evil.example:%d" % self.port, base + "/")
        self.assertTrue(body.startswith("HTTP/1.1 403"), body)

        keyed = "x-varnell-key: " + self.key
        code, reply, err = grpc_web(self.port, "/grpc.health.v1.Health/Check", headers=[keyed])
        self.assertTrue(reply.startswith("HTTP/1.1 200"), reply)
        self.assertIn("\x00\x00\x00\x00\x02\x08\x01", reply)  # SERVING
        code, reply, err = grpc_web(self.port, DASHBOARD + "ListVisibleServices", headers=["Origin: " + base, keyed])
        self.assertEqual(grpc_status(reply), 0, reply)
        self.assertIn("intranet.corp.internal", reply)
        code, reply, err = grpc_web(self.port, DASHBOARD + "ListVisibleServices",
                                    headers=["Origin: http://evil.example", keyed])
        self.assertTrue(reply.startswith("HTTP/1.1 403"), reply)
        # Wine names no socket's owner, so the key is all that lets a call in.
        wrong = self.key[:-1] + ("A" if self.key[-1] != "A" else "B")
        for name, headers in (("no key", []), ("wrong key", ["x-varnell-key: " + wrong])):
            with self.subTest(key=name):
                code, reply, err = grpc_web(self.port, DASHBOARD + "ListVisibleServices",
                                            headers=["Origin: " + base] + headers)
                self.assertTrue(reply.startswith("HTTP/1.1 401"), reply)
                code, reply, err = curl(*(["-H", headers[0]] if headers else []), base + "/diagnostics")
                self.assertTrue(reply.startswith("HTTP/1.1 401"), reply)
        got, head = dash.upgrade(self.port, "127.0.0.1:%d" % self.port, base)
        self.assertEqual(got, 101, head)
        # In plugin mode the host signs in, not the page.
        code, reply, err = grpc_web(self.port, DASHBOARD + "Login", headers=["Origin: " + base, keyed])
        self.assertEqual(grpc_status(reply), 14, reply)

    def test_3_dashboard_page_in_chromium(self):
        if not (shutil.which("node") and os.path.exists("/usr/bin/chromium")
                and os.path.isdir(os.path.join(SOURCE, "web", "node_modules", "playwright-core"))):
            self.skipTest("needs node, /usr/bin/chromium and web/node_modules (the page's build installs them)")
        r = subprocess.run(["node", os.path.join(os.path.dirname(os.path.abspath(__file__)), "page_check.mjs"),
                            SOURCE, "http://127.0.0.1:%d/#k=%s" % (self.port, self.key), "Alice"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace"))

    def test_4_dns_server_answers_managed_names(self):
        base = "http://127.0.0.1:%d" % self.port
        before = loopback_udp_ports()
        # Turning the VPN on opens the DNS server first; without the Wintun
        # driver the VPN itself then fails with the clear error.
        code, reply, err = grpc_web(self.port, DASHBOARD + "ToggleVpn",
                                    headers=["Origin: " + base, "x-varnell-key: " + self.key])
        self.assertNotEqual(grpc_status(reply), 0, reply)
        self.assertIn("wintun.dll", reply)
        after = wait_for(lambda: loopback_udp_ports() - before, what="the dns port")
        answers = {p: dig(p, "app.corp.internal") for p in after}
        self.assertIn(APP_IP, answers.values(), answers)

    def test_5_stop_from_the_host_ends_in_order(self):
        c = Client(self.sb, "plugin", plugin_pipes=True)
        host = PluginHost(c)
        try:
            c.wait_record("initialized", timeout=60)
            host.send_payload(START, json.dumps({"code": "e2e-code"}))
            self.assertEqual(host.next_state(timeout=60)["status"], 1)
            host.send_payload(STOP)
            code, _, err = c.finish(timeout=60)
            self.assertEqual(code, 0, err)
            host.thread.join(10)
            self.assertEqual(host.raw, b"", "stdout holds whole frames only")
            msgs = [r["message"] for r in c.records()]
            self.assertIn("receive stop payload", msgs)
            self.assertLess(msgs.index("stopping"), msgs.index("logged out"))
        finally:
            c.kill()


class Standalone(unittest.TestCase):
    """Standalone mode: the tray on a virtual display, the dashboard and the
    sign-in page opened through Wine's browser launcher (which runs the
    sandbox's stand-in xdg-open), the sign-in completed by its callback."""

    def test_browser_sign_in_and_traffic(self):
        if not os.environ.get("DISPLAY"):
            self.skipTest("needs a display for the tray (Xvfb)")
        sb = dash.sandbox()
        c = Client(sb, "standalone")
        try:
            port = c.wait_record("initialized", timeout=60)["port"]
            c.wait_record("logged in", timeout=60)
            self.assertTrue(any(u.startswith("http://127.0.0.1:%d/authorize?" % sb.authorize_port)
                                for u in sb.opened()), sb.opened())
            # Each launch is a process of its own: the dashboard's may come last.
            wait_for(lambda: any(u.startswith("http://127.0.0.1:%d/#k=" % port) for u in sb.opened()), timeout=30,
                         what="the dashboard url with the run's key")
            wait_for(lambda: "Hello from app" in curl("--socks5-hostname", "127.0.0.1:%d" % port,
                                                              "http://app.corp.internal/")[1],
                         timeout=30, what="app.corp.internal through socks5")
        finally:
            c.kill()
            sb.close()


def main():
    global EXE
    vyr.enter_private_netns()
    vyr.CONTROLLER, vyr.GATEWAY = [os.path.abspath(a) for a in sys.argv[2:4]]
    EXE = sys.argv[1] if re.match(r"^[A-Za-z]:\\", sys.argv[1]) else os.path.abspath(sys.argv[1])
    del sys.argv[1:4]
    tools = tempfile.mkdtemp(prefix="varnell-wine-")
    vyr.VARNELL = launcher(tools)
    xvfb = start_xvfb()
    start_wine_server()
    try:
        ok = unittest.main(verbosity=2, exit=False).result.wasSuccessful()
    finally:
        stop_wine_server()
        if xvfb:
            xvfb.kill()
        shutil.rmtree(tools, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
