"""The VPN end to end, in a network namespace this test makes itself: the
sandbox controller and gateway and the sample service on loopback, and the
service core (the test driver, which builds vyr::Service exactly as the
varnell executable does) elevated and signed in. Applications are dig, curl
and plain sockets, going through the TUN device as any program would.

Usage: vpn_e2e_test.py DRIVER CONTROLLER GATEWAY [unittest args]

Needs root and /dev/net/tun; without them it exits 77 with the reason.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from kit import netns  # noqa: E402
from kit.client import Driver, socket_inodes  # noqa: E402
from kit.procs import free_port, wait_for  # noqa: E402
from kit.sandbox import Sandbox  # noqa: E402

DRIVER = CONTROLLER = GATEWAY = None
IN_NETNS = os.environ.get("VARNELL_VPN_NETNS") == "1"
IP = netns.IP

FAKE_DNS = "100.80.0.1"
APP_IP = "100.80.0.10"
ECHO_IP = "100.80.0.12"
UNMANAGED = "10.77.0.5"


def run(cmd, timeout=30):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return r.returncode, r.stdout.decode(errors="replace")


def dig(name, server=FAKE_DNS):
    code, out = run(["dig", "+short", "+time=2", "+tries=1", "@" + server, name], timeout=10)
    return out.strip() if code == 0 else ""


def dig_full(port, name, qtype):
    """(status, answer addresses) of one question to 127.0.0.1:port."""
    r = subprocess.run(["dig", "-p", str(port), "+time=3", "+tries=1", "@127.0.0.1", name, qtype],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=15)
    out = r.stdout.decode(errors="replace")
    status = next((l.split("status: ")[1].split(",")[0] for l in out.splitlines() if "status: " in l), "")
    answers = []
    in_answer = False
    for line in out.splitlines():
        if line.startswith(";; ANSWER SECTION"):
            in_answer = True
        elif in_answer and line.strip() and not line.startswith(";"):
            cols = line.split()
            if cols[3] == qtype:
                answers.append(cols[4])
        elif in_answer and not line.strip():
            in_answer = False
    return status, answers


class CachingResolver:
    """dnsmasq or unbound on loopback with their default settings, apart from
    forwarding every question to the given server."""

    def __init__(self, kind, upstream, workdir):
        self.port = free_port()
        if kind == "dnsmasq":
            args = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                    "--listen-address=127.0.0.1", "--bind-interfaces", "--port=%d" % self.port,
                    "--server=%s#53" % upstream, "--user=root", "--pid-file="]
        else:
            conf = os.path.join(workdir, "unbound.conf")
            with open(conf, "w") as f:
                f.write("server:\n"
                        "  interface: 127.0.0.1@%d\n"
                        "  do-not-query-localhost: no\n"
                        "  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n  use-syslog: no\n"
                        "  directory: \"%s\"\n"
                        # No DNSSEC trust anchor: the organisation's names are not signed.
                        "  module-config: \"iterator\"\n"
                        "forward-zone:\n  name: \".\"\n  forward-addr: %s@53\n"
                        % (self.port, workdir, upstream))
            args = ["unbound", "-d", "-c", conf]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: dig_full(self.port, "ready.probe", "A")[0] != "", what=kind)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class UdpEcho:
    """Answers each datagram with its own bytes, on 127.0.0.1."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65536)
            except OSError:
                return
            self.sock.sendto(data, peer)


def sandbox(start=True, **kw):
    """The VPN sandbox: the sample service app and a UDP echo service behind
    gateway gw1. The gateway knows the organisation's names and, for captured
    connections that name no host, the fake addresses: from the command line
    and, for what is added while it runs, from the controller's settings.
    kw: more of kit.Sandbox's parameters; start=False leaves sb.start() to a
    test that adds more first."""
    sb = Sandbox(controller_bin=CONTROLLER, gateway_bin=GATEWAY, prefix="varnell-e2e-vpn-", user="alice",
                 code="e2e-code", client_id="varnell-e2e", **kw)
    sb.app_port = sb.sample("app")
    sb.echo = UdpEcho()
    sb.cleanups.append(sb.echo.sock.close)
    sb.gateway("gw1", learns=True)
    sb.destination("app", "app.corp.internal", APP_IP, ["gw1"], "127.0.0.1:%d" % sb.app_port)
    sb.destination("echo", "echo.corp.internal", ECHO_IP, ["gw1"], "127.0.0.1")
    if start:
        sb.start()
    return sb


def route(ip):
    return run([IP, "route", "show", ip])[1].strip()


def device_exists():
    return run([IP, "link", "show", "dev", "varnell"])[0] == 0


def curl_through_fake_dns(url):
    """curl with /etc/resolv.conf naming the fake DNS address, in a mount
    namespace of its own so that nothing else sees that file."""
    conf = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
    conf.write("nameserver %s\nsearch corp.internal\noptions timeout:2 attempts:2\n" % FAKE_DNS)
    conf.close()
    try:
        script = 'mount --bind "$1" /etc/resolv.conf && exec curl -sS -m 15 --noproxy "*" "$2"'
        return run(["unshare", "-m", "sh", "-c", script, "sh", conf.name, url], timeout=30)
    finally:
        os.unlink(conf.name)


class Vpn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sb = sandbox()

    @classmethod
    def tearDownClass(cls):
        cls.sb.close()

    def test_vpn_carries_names_tcp_udp_and_unmanaged_routes(self):
        sb = self.sb
        drv = Driver(sb, DRIVER)
        try:
            self.assertEqual(drv.ask("state"), "state 0")
            self.assertEqual(drv.ask("login e2e-code"), "status 1")
            self.assertEqual(drv.ask("start"), "ok")
            self.assertEqual(drv.ask("state"), "state 1")
            code, link = run([IP, "-o", "link", "show", "dev", "varnell"])
            self.assertEqual(code, 0, link)
            self.assertIn(",UP", link)
            self.assertIn("inet 100.80.0.100/16", run([IP, "-o", "addr", "show", "dev", "varnell"])[1])

            # The fake DNS address answers through the device with the fake
            # address (the destinations arrive just after the sign-in).
            self.assertEqual(wait_for(lambda: dig("app.corp.internal") == APP_IP and APP_IP, what="dig"), APP_IP)

            # A managed name through the system resolver and the device to
            # the sample service behind the gateway.
            code, body = curl_through_fake_dns("http://app.corp.internal/")
            self.assertEqual(code, 0, body)
            self.assertIn("Hello from app", body)

            # Names compare without case (resolvers that randomise the case
            # of their questions get the owner name back as they asked) and
            # never leave for an upstream server.
            code, out = run(["dig", "+noall", "+answer", "+time=2", "+tries=1", "@" + FAKE_DNS,
                             "aPp.CoRp.InTeRnAl", "A"], timeout=10)
            self.assertEqual(out.split(), ["aPp.CoRp.InTeRnAl.", "86400", "IN", "A", APP_IP], out)
            code, body = curl_through_fake_dns("http://APP.Corp.Internal./")
            self.assertEqual(code, 0, body)
            self.assertIn("Hello from app", body)
            asked_upstream = [r for r in drv.records() if r.get("message") == "failed to resolve"
                              and "corp.internal" in str(r.get("name", "")).lower()]
            self.assertEqual(asked_upstream, [])

            # UDP to a managed name goes through the gateway and back.
            self.assertEqual(dig("echo.corp.internal"), ECHO_IP)
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.settimeout(5)
            try:
                s.sendto(b"ping over the vpn", (ECHO_IP, sb.echo.port))
                data, peer = s.recvfrom(4096)
                self.assertEqual(data, b"ping over the vpn")
                self.assertEqual(peer, (ECHO_IP, sb.echo.port))
            finally:
                s.close()
            # The device's own address is no change of the network: nothing
            # was started over for it.
            self.assertNotIn("refreshing network state", drv.messages())

            # An unmanaged IP added in the settings gets a host route on the
            # adapter, carries traffic, and loses the route when removed.
            self.assertEqual(route(UNMANAGED), "")
            reloads = sb.output("gw1").count("settings reloaded")
            app = sb.destinations[0]
            app["aliases"].append(UNMANAGED)
            sb.write_conf()
            # The gateway learns the new address too; dialled without that,
            # it would go into the device.
            wait_for(lambda: sb.output("gw1").count("settings reloaded") > reloads, what="the gateway's reload")
            r = wait_for(lambda: route(UNMANAGED), what="the unmanaged ip's route")
            self.assertIn(UNMANAGED + " dev varnell", r)
            self.assertIn("metric 1", r)
            code, body = run(["curl", "-sS", "-m", "15", "--noproxy", "*", "http://%s/" % UNMANAGED])
            self.assertEqual(code, 0, body)
            self.assertIn("Hello from app", body)
            app["aliases"].remove(UNMANAGED)
            sb.write_conf()
            wait_for(lambda: route(UNMANAGED) == "", what="the route to go")

            # Stop removes the device; a new start brings it back.
            self.assertEqual(drv.ask("stop"), "ok")
            self.assertEqual(drv.ask("state"), "state 0")
            self.assertFalse(device_exists())
            self.assertEqual(dig("app.corp.internal"), "")
            self.assertEqual(drv.ask("start"), "ok")
            self.assertTrue(device_exists())
            self.assertEqual(wait_for(lambda: dig("app.corp.internal"), what="dig after restart"), APP_IP)

            # The process ends with the device gone: the VPN stops first,
            # the sign-out comes last.
            self.assertEqual(drv.ask("quit"), "stopped")
            self.assertEqual(drv.proc.wait(30), 0)
            self.assertFalse(device_exists())
            msgs = drv.messages()
            self.assertIn("vpn started", msgs)
            last_stop = len(msgs) - 1 - msgs[::-1].index("vpn stopped")
            self.assertLess(last_stop, msgs.index("logged out"))
        finally:
            drv.kill()

    def test_managed_names_survive_caching_resolvers(self):
        """The client answers a managed name's other types (AAAA, HTTPS...)
        with NXDOMAIN; a caching resolver in front of the fake DNS address that
        took that for "the name does not exist" would deny its A record too."""
        sb = self.sb
        drv = Driver(sb, DRIVER)
        missing = [t for t in ("dnsmasq", "unbound") if not shutil.which(t)]
        if missing:
            self.skipTest("%s missing" % ", ".join(missing))
        try:
            self.assertEqual(drv.ask("login e2e-code"), "status 1")
            self.assertEqual(drv.ask("start"), "ok")
            wait_for(lambda: dig("app.corp.internal") == APP_IP, what="dig")
            for kind in ("dnsmasq", "unbound"):
                with self.subTest(resolver=kind):
                    r = CachingResolver(kind, FAKE_DNS, tempfile.mkdtemp(prefix=kind + "-", dir=sb.dir))
                    try:
                        for name in ("app.corp.internal", "ECHO.corp.internal"):
                            ip = APP_IP if name.startswith("app") else ECHO_IP
                            self.assertEqual(dig_full(r.port, name, "AAAA"), ("NXDOMAIN", []), name)
                            self.assertEqual(dig_full(r.port, name, "HTTPS")[1], [], name)
                            self.assertEqual(dig_full(r.port, name, "A"), ("NOERROR", [ip]), name)
                            self.assertEqual(dig_full(r.port, name, "A"), ("NOERROR", [ip]), name + " again")
                    finally:
                        r.close()
            self.assertEqual(drv.ask("quit"), "stopped")
            self.assertEqual(drv.proc.wait(30), 0)
        finally:
            drv.kill()


DEMO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo.sh"))
# The controller's connection, the gateway's pooled ones and the API's: a
# loop through the device would hold hundreds.
HANDFUL = 8


def tcp_connections(pid):
    """(local, remote, state) of each TCP socket of pid that is not listening."""
    inodes = socket_inodes(pid)
    out = []
    for proto in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, proto)) as f:
            next(f)
            for line in f:
                cols = line.split()
                if cols[9] in inodes and cols[3] != "0A":
                    out.append((cols[1], cols[2], cols[3]))
    return out


class DemoRun:
    """scripts/demo.sh as a user starts it, its output collected."""

    def __init__(self, argv, env):
        self.lines = []
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.decode(errors="replace"))

    def output(self):
        return "".join(self.lines)

    def wait_ready(self):
        def ready():
            if self.proc.poll() is not None:
                raise AssertionError("the demo ended (%d):\n%s" % (self.proc.returncode, self.output()))
            return "Press Ctrl+C to stop everything." in self.output()
        wait_for(ready, timeout=600, what="the demo", interval=0.2)

    def command(self, start):
        """The printed command line that starts with `start`."""
        for line in self.output().splitlines():
            if line.strip().startswith(start):
                return line.strip()
        raise AssertionError("the demo printed no command starting %r:\n%s" % (start, self.output()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()  # the demo stops what it started, in reverse order
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                pass
        # Whatever is left of its session (the demo's own process group).
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.reader.join(10)
        self.proc.stdout.close()


class Demo(unittest.TestCase):
    """The demo's own settings and printed commands: global mode reaches the
    sample service by fake address and by name through the fake DNS address,
    and the gateways, which learn the fake addresses from the controller's
    settings, never dial one back into the device."""

    def setUp(self):
        self.build = os.environ.get("VARNELL_BUILD", "")
        if not os.path.exists(os.path.join(self.build, "build.ninja")):
            self.skipTest("VARNELL_BUILD names no build directory")
        self.varnell = os.path.join(self.build, "src", "varnell")
        self.dir = tempfile.mkdtemp(prefix="varnell-e2e-demo-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        runtime = os.path.join(self.dir, "run")
        os.mkdir(runtime, 0o700)
        # The system-proxy switch of global mode writes to a settings file of the test's own.
        self.env = dict(os.environ, XDG_RUNTIME_DIR=runtime, GSETTINGS_BACKEND="keyfile",
                        XDG_CONFIG_HOME=os.path.join(self.dir, "config"))
        for name in ("DBUS_SESSION_BUS_ADDRESS", "VARNELL_DEMO_NETNS"):
            self.env.pop(name, None)

    def start(self, argv):
        demo = DemoRun(argv, self.env)
        self.addCleanup(demo.stop)
        demo.wait_ready()
        return demo

    def global_mode(self, demo, shell=()):
        """The demo's global-mode commands, each run in `shell` as a user types them."""
        def sh(command, timeout=60):
            r = subprocess.run(list(shell) + ["sh", "-c", command], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=self.env, timeout=timeout)
            return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")

        code, out, err = sh(demo.command(self.varnell + " mode global"), timeout=120)
        self.assertEqual((code, out), (0, "mode: global\n"), err)
        self.assertEqual(device_exists(), not shell, "the device is in the demo's namespace")
        for start in ("curl http://100.80.0.10/", "curl --resolve"):
            code, out, err = sh(demo.command(start) + " -sS -m 20")
            self.assertEqual(code, 0, "%s: %s" % (start, err))
            self.assertIn("Hello from app", out, start)
        with open(os.path.join(self.env["XDG_RUNTIME_DIR"], "varnell", "api.json")) as f:
            pid = json.load(f)["pid"]
        held = tcp_connections(pid)
        self.assertLessEqual(len(held), HANDFUL, held)
        code, out, err = sh(demo.command(self.varnell + " mode off"))
        self.assertEqual((code, out), (0, "mode: off\n"), err)

    def test_global_mode_here_and_in_a_namespace_of_its_own_as_printed(self):
        demo = self.start(["bash", DEMO])
        self.global_mode(demo)
        unshare = demo.command("unshare -rn ")
        demo.stop()

        # The namespace of its own, made as the printed command makes it, and
        # entered as printed.
        demo = self.start(["sh", "-c", "exec " + unshare])
        enter = demo.command("nsenter ") if os.geteuid() != 0 else demo.command("sudo nsenter ")[len("sudo "):]
        self.global_mode(demo, shell=enter.split())


def enter_private_netns():
    """Re-runs this script in a network namespace of its own."""
    if IN_NETNS:
        return
    netns.needs(root="the VPN test makes a network namespace and a TUN device, which needs root", tun=True,
                tools=("unshare", "dig", "curl"))
    netns.enter("VARNELL_VPN_NETNS", required=netns.skip)


if __name__ == "__main__":
    enter_private_netns()
    DRIVER, CONTROLLER, GATEWAY = [os.path.abspath(a) for a in sys.argv[1:4]]
    del sys.argv[1:4]
    unittest.main(verbosity=2)
