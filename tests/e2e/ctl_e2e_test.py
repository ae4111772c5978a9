"""The command line for a running client end to end: the real varnell
executable twice, once as the client (standalone, signed in to the sandbox)
and once per command, finding it through the API file as a user's shell would.

Usage: ctl_e2e_test.py VARNELL CONTROLLER GATEWAY [unittest args]

Runs in a network namespace of its own where allowed (see vyr_e2e_test.py).
`mode global` needs root and /dev/net/tun (the client then is elevated and
brings the device up itself); without them that test is skipped.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unicodedata
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vyr_e2e_test as vyr  # noqa: E402

HINT = 'Start it with "varnell"'



def sandbox(**kw):
    """The e2e sandbox with services to list and a device policy that fails."""
    sb = vyr.sandbox(start=False, **kw)
    sb.section("service app", hostname="app.corp.internal", port=80, action="accept")
    sb.section("service intranet", hostname="intranet.corp.internal", port=443, action="accept")
    sb.section("service 财务系统", hostname="finance.corp.internal", port=8443, action="accept")
    sb.section("policy antivirus", compliant="false", explanation="no antivirus running")
    sb.start()
    return sb


def ctl(runtime_dir, *args, cwd=None, timeout=90):
    """(exit status, stdout, stderr) of `varnell ARGS` for the user whose API file is under runtime_dir."""
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime_dir)
    r = subprocess.run([vyr.VARNELL] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                       cwd=cwd, timeout=timeout)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def socks_open(port, host, dport):
    """A connection through the client's SOCKS5 entry, left open."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x03" + bytes([len(host)]) + host.encode() + dport.to_bytes(2, "big"))
    reply = s.recv(10)
    assert reply[:2] == b"\x05\x00", reply
    return s


def cells(text):
    """Terminal cells of text: East Asian wide and full-width characters take two."""
    return sum(2 if unicodedata.east_asian_width(ch) in "WF" else 1 for ch in text)


def proxy_mode_setting():
    r = subprocess.run(["gsettings", "get", "org.gnome.system.proxy", "mode"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    return r.stdout.decode().strip()


class Commands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sb = sandbox()
        # The system-proxy switch writes to a settings file of the test's own.
        os.environ["GSETTINGS_BACKEND"] = "keyfile"
        os.environ["XDG_CONFIG_HOME"] = os.path.join(cls.sb.dir, "config")
        cls.c = vyr.Client(cls.sb, "standalone")
        cls.c.wait_port()
        cls.c.wait_record("logged in")
        cls.c.key()
        cls.run_dir = cls.c.runtime_dir

    @classmethod
    def tearDownClass(cls):
        cls.c.kill()
        cls.sb.close()

    def ok(self, *args, **kw):
        code, out, err = ctl(self.run_dir, *args, **kw)
        self.assertEqual(code, 0, "varnell %s: %s%s" % (" ".join(args), out, err))
        return out, err

    def json(self, *args):
        return json.loads(self.ok(*args, "--json")[0])

    def test_1_status_services_and_connections_in_both_forms(self):
        out, _ = self.ok("status")
        self.assertRegex(out, r"Client:\s+running, port %d, pid %d\n" % (self.c.port, self.c.proc.pid))
        self.assertRegex(out, r"Signed in:\s+as Alice until \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\n")
        self.assertRegex(out, r"Controller:\s+127\.0\.0\.1:%d \(command line\)\n" % self.sb.controller_port)
        self.assertRegex(out, r"Mode:\s+off\n")
        self.assertRegex(out, r"Compliance:\s+not compliant: antivirus \(no antivirus running\)")
        self.assertRegex(out, r"Gateways down:\s+none\n")
        st = self.json("status")
        self.assertEqual((st["running"], st["port"], st["pid"], st["mode"], st["signedIn"], st["user"]),
                         (True, self.c.port, self.c.proc.pid, "off", True, "Alice"))
        self.assertEqual((st["vpn"], st["sysProxy"], st["device"]["compliant"]), ("off", False, False))
        self.assertEqual(st["controller"], {"address": "127.0.0.1:%d" % self.sb.controller_port, "source": "command line"})
        self.assertGreater(st["signedInUntil"], time.time())
        self.assertEqual(st["downGateways"], [])

        out, _ = self.ok("services")
        lines = out.splitlines()
        self.assertEqual(lines[0].split(), ["NAME", "HOST", "PORT", "ACTION", "UNTIL"])
        # The Chinese name takes eight cells: the host column starts at the same cell in every line.
        starts = {cells(line[:re.search(r"\S+\.corp\.internal", line).start()]) for line in lines[1:]}
        self.assertEqual(len(starts), 1, out)
        by_name = {s["name"]: s for s in self.json("services")}
        self.assertEqual(by_name["intranet"]["hostname"], "intranet.corp.internal")
        self.assertEqual(by_name["财务系统"]["port"], "8443")
        self.assertEqual(by_name["intranet"]["action"], "accept")

        s = socks_open(self.c.port, "app.corp.internal", 80)
        try:
            rows = [r for r in self.json("connections") if r["host"] == "app.corp.internal"]
            self.assertEqual(len(rows), 1, rows)
            self.assertEqual((rows[0]["protocol"], rows[0]["port"], rows[0]["proxied"], rows[0]["gateway"]),
                             ("tcp", 80, True, "127.0.0.1:%d" % self.sb.gateways["gw1"].port))
            out, _ = self.ok("connections")
            self.assertRegex(out, r"tcp\s+%d\s+app\.corp\.internal:80\s+127\.0\.0\.1:%d\s"
                             % (rows[0]["clientPort"], self.sb.gateways["gw1"].port))
            # Watching: one JSON table per line as the client sends them.
            env = dict(os.environ, XDG_RUNTIME_DIR=self.run_dir)
            p = subprocess.Popen([vyr.VARNELL, "connections", "--watch", "--json"], stdout=subprocess.PIPE,
                                 env=env)
            try:
                tables = [json.loads(p.stdout.readline()) for _ in range(2)]
            finally:
                p.kill()
                p.wait()
            for t in tables:
                self.assertIn("app.corp.internal", [r["host"] for r in t])
        finally:
            s.close()

    def test_2_diag_writes_the_bundle(self):
        d = tempfile.mkdtemp(dir=self.sb.dir)
        out, err = self.ok("diag", cwd=d)
        names = os.listdir(d)
        self.assertEqual(len(names), 1)
        self.assertRegex(names[0], r"^varnell-diag-\d{8}-\d{6}\.zip$")
        self.assertIn("diagnostics: ", err)
        self.assertIn("wrote " + names[0], out)
        with zipfile.ZipFile(os.path.join(d, names[0])) as z:
            self.assertTrue(z.namelist())
        target = os.path.join(d, "bundle.zip")
        res = self.json("diag", "-o", target)
        self.assertEqual((res["file"], res["bytes"]), (target, os.path.getsize(target)))
        self.assertTrue(zipfile.is_zipfile(target))

    def test_3_modes_proxy_and_off(self):
        out, _ = self.ok("mode", "proxy")
        self.assertEqual(out, "mode: proxy\n")
        self.assertEqual(proxy_mode_setting(), "'manual'")
        st = self.json("status")
        self.assertEqual((st["mode"], st["sysProxy"]), ("proxy", True))
        self.assertEqual(self.ok("mode", "proxy")[0], "mode: proxy (unchanged)\n")
        out, _ = self.ok("doctor")
        self.assertRegex(out, r"\n✓ system proxy\s+points at localhost:%d\n" % self.c.port)
        # As an application would: a service's managed name to the proxy port, which carries it to the gateway.
        self.assertRegex(out, r"\n✓ proxy port\s+app\.corp\.internal:80 connects through the proxy port \(\d+ ms\)\n")

        self.assertEqual(self.ok("mode", "off")[0], "mode: off\n")
        self.assertEqual(proxy_mode_setting(), "'none'")
        res = self.json("mode", "proxy", "--no-wait")
        self.assertEqual((res["requested"], res["changed"], res["waited"]), ("proxy", True, False))
        vyr.wait_for(lambda: self.json("status")["mode"] == "proxy", what="proxy mode")
        self.assertEqual(self.json("mode", "off")["mode"], "off")

    def test_4_doctor_on_a_healthy_client(self):
        out, _ = self.ok("doctor")
        lines = out.splitlines()
        marks = [line.split()[0] for line in lines]
        self.assertNotIn("✗", marks, out)
        self.assertRegex(lines[0], r"^✓ client\s+runs on port %d \(pid %d\)" % (self.c.port, self.c.proc.pid))
        self.assertRegex(lines[1], r"^✓ session\s+signed in as Alice until .* left\)$")
        self.assertRegex(lines[2], r"^✓ controller 127\.0\.0\.1:%d\s+answers \(\d+ ms\) \(command line\)$"
                         % self.sb.controller_port)
        # The demo runs insecure: the handshake works, the name is not verified.
        self.assertRegex(out, r"\n! gateway 127\.0\.0\.1:%d\s+TLS full handshake \d+ ms.*names are not verified"
                         % self.sb.gateways["gw1"].port)
        self.assertRegex(out, r"\n- system proxy\s+proxy mode is off\n")
        self.assertRegex(out, r"\n- proxy port\s+proxy mode is off\n")
        # The sandbox controller's answers carry its Date; this machine's clock is its clock.
        self.assertRegex(lines[-1], r"^✓ clock\s+(agrees with the controller's to a second|1s (ahead of|behind) the "
                         r"controller's) \(a session allows 10s either way\)$")
        res = self.json("doctor")
        self.assertTrue(res["ok"])
        self.assertEqual([c["check"] for c in res["checks"]][:3],
                         ["client", "session", "controller 127.0.0.1:%d" % self.sb.controller_port])

    def test_5_logout_and_both_sign_ins(self):
        self.assertEqual(self.ok("logout")[0], "signed out\n")
        self.assertRegex(self.ok("status")[0], r"Signed in:\s+no\n")
        code, out, _ = ctl(self.run_dir, "doctor")
        self.assertEqual(code, 1, out)
        self.assertRegex(out, r"\n✗ session\s+not signed in — sign in: varnell login\n")

        code, out, err = ctl(self.run_dir, "login", "--code", "wrong-code")
        self.assertEqual(code, 1, out + err)
        self.assertTrue(err.startswith("Error: "), err)
        self.assertEqual(self.ok("login", "--code", "e2e-code")[0], "signed in as Alice\n")
        self.assertTrue(self.json("status")["signedIn"])

        self.ok("logout")
        out, _ = self.ok("login")  # the browser flow: the stand-in browser follows the page
        self.assertIn("http", out)
        vyr.wait_for(lambda: self.json("status")["signedIn"], what="the browser sign-in")

    def test_6_port_and_key_by_hand(self):
        empty = tempfile.mkdtemp(dir=self.sb.dir)
        os.chmod(empty, 0o700)
        code, out, err = ctl(empty, "status", "--port", str(self.c.port), "--key", self.c.key())
        self.assertEqual(code, 0, err)
        self.assertIn("Signed in:", out)
        code, out, err = ctl(empty, "status", "--port", str(self.c.port), "--key", "not-the-key")
        self.assertEqual(code, 1)
        self.assertIn("401", err)


class NoClient(unittest.TestCase):
    def test_every_command_exits_3_with_a_hint_and_usage_errors_exit_1(self):
        d = tempfile.mkdtemp(prefix="varnell-e2e-ctl-")
        try:
            os.chmod(d, 0o700)
            for args in (["status"], ["mode", "off"], ["login"], ["logout"], ["services"], ["connections"],
                         ["diag", "-o", os.path.join(d, "x.zip")], ["doctor"]):
                with self.subTest(args=args):
                    code, out, err = ctl(d, *args)
                    self.assertEqual(code, 3, out + err)
                    self.assertIn(HINT, err)
            code, out, _ = ctl(d, "status", "--json")
            self.assertEqual((code, json.loads(out)), (3, {"running": False}))
            # A port nothing listens on.
            code, out, err = ctl(d, "status", "--port", str(vyr.free_port()), "--key", "k")
            self.assertEqual(code, 3, err)
            self.assertIn(HINT, err)
            for args in (["mode", "fast"], ["mode"], ["status", "extra"], ["status", "--port", "0"]):
                with self.subTest(args=args):
                    code, out, err = ctl(d, *args)
                    self.assertEqual(code, 1, out + err)
                    self.assertTrue(err.startswith("Error: "), err)
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_help_and_completion_know_the_commands(self):
        d = tempfile.mkdtemp(prefix="varnell-e2e-ctl-")
        try:
            code, out, _ = ctl(d, "mode", "--help")
            self.assertEqual(code, 0)
            for word in ("off, proxy or global", "--no-wait", "--json", "--port", "Exit status"):
                self.assertIn(word, out)
            code, out, _ = ctl(d, "completion", "bash")
            self.assertEqual(code, 0)
            self.assertRegex(out, r"mode\) words=\"off proxy global [^\"]*--no-wait")
            for cmd in ("status", "login", "logout", "services", "connections", "diag", "doctor"):
                self.assertRegex(out, r"\n    %s\) words=\"[^\"]*--json" % cmd)
            # bash itself completes with it.
            script = os.path.join(d, "c.sh")
            with open(script, "w") as f:
                f.write(out + '\nCOMP_WORDS=(varnell mode gl); COMP_CWORD=2; _varnell; echo "${COMPREPLY[@]}"\n')
            r = subprocess.run(["bash", script], stdout=subprocess.PIPE)
            self.assertEqual(r.stdout.decode().strip(), "global")
        finally:
            shutil.rmtree(d, ignore_errors=True)


class Outages(unittest.TestCase):
    def test_doctor_names_the_stopped_gateway_then_the_controller(self):
        sb = sandbox()
        os.environ["GSETTINGS_BACKEND"] = "keyfile"
        os.environ["XDG_CONFIG_HOME"] = os.path.join(sb.dir, "config")
        c = vyr.Client(sb, "standalone")
        try:
            c.wait_port()
            c.wait_record("logged in")
            c.key()
            self.assertEqual(ctl(c.runtime_dir, "mode", "proxy")[0], 0)
            code, out, _ = ctl(c.runtime_dir, "doctor")
            self.assertEqual(code, 0, out)

            sb.stop_gateway(sb.gateways["gw1"])
            code, out, _ = ctl(c.runtime_dir, "doctor")
            self.assertEqual(code, 1, out)
            self.assertRegex(out, r"\n✗ gateway 127\.0\.0\.1:%d\s+connect: Connection refused — check that the "
                             r"gateway runs" % sb.gateways["gw1"].port)
            self.assertRegex(out, r"\n✓ controller ")
            self.assertRegex(out, r"\n✗ proxy port\s+socks connect tcp 127\.0\.0\.1:%d->app\.corp\.internal:80: "
                             r"unexpected EOF — no gateway carried it" % c.port)
            # That connection found the gateway down, and the client says so.
            out = ctl(c.runtime_dir, "status")[1]
            self.assertRegex(out, r"\nGateways down:\s+127\.0\.0\.1:%d\n" % sb.gateways["gw1"].port)
            self.assertEqual(json.loads(ctl(c.runtime_dir, "status", "--json")[1])["downGateways"],
                             ["127.0.0.1:%d" % sb.gateways["gw1"].port])

            sb.stop_controller()
            code, out, _ = ctl(c.runtime_dir, "doctor", "--json")
            self.assertEqual(code, 1, out)
            checks = {ch["check"]: ch for ch in json.loads(out)["checks"]}
            ctrl = checks["controller 127.0.0.1:%d" % sb.controller_port]
            self.assertEqual(ctrl["result"], "fail")
            self.assertIn("check that the controller runs", ctrl["fix"])
            self.assertEqual((checks["clock"]["result"], checks["clock"]["detail"]),
                             ("n/a", "the controller does not answer"))
            code, out, _ = ctl(c.runtime_dir, "doctor")
            self.assertRegex(out, r"\n✗ controller 127\.0\.0\.1:%d\s+.* — check that the controller runs"
                             % sb.controller_port)
        finally:
            c.kill()
            sb.close()

    def test_doctor_finds_a_clock_off_from_the_controllers(self):
        sb = sandbox(settings={"clock_skew": "-2m"})  # the controller's clock two minutes behind
        c = vyr.Client(sb, "standalone")
        try:
            c.wait_port()
            c.wait_record("logged in")
            c.key()
            code, out, _ = ctl(c.runtime_dir, "doctor")
            self.assertEqual(code, 1, out)
            self.assertRegex(out, r"\n✗ clock\s+(1m59|2m0[01])s ahead of the controller's \(a session allows 10s either "
                             r"way\); sessions end early by as much — set this machine's clock right")
            self.assertEqual([line.split()[0] for line in out.splitlines()].count("✗"), 1, out)
        finally:
            c.kill()
            sb.close()


class GlobalMode(unittest.TestCase):
    def test_mode_global_brings_the_device_up_and_off_takes_it_down(self):
        if os.geteuid() != 0 or not os.path.exists("/dev/net/tun") or not vyr.IN_NETNS:
            self.skipTest("needs root, /dev/net/tun and a network namespace of its own")
        sb = sandbox()
        c = vyr.Client(sb, "standalone")
        ip = shutil.which("ip") or "/usr/sbin/ip"
        try:
            c.wait_port()
            c.wait_record("logged in")
            c.key()
            code, out, err = ctl(c.runtime_dir, "mode", "global")
            self.assertEqual(code, 0, out + err)
            self.assertEqual(out, "mode: global\n")
            link = subprocess.run([ip, "link", "show", "varnell"], stdout=subprocess.PIPE).stdout.decode()
            self.assertIn(",UP", link)
            # Without systemd-resolved here the system's resolver does not ask the
            # VPN's DNS server, which doctor reports; the device itself is checked.
            code, out, err = ctl(c.runtime_dir, "doctor")
            self.assertRegex(out, r"\n✓ vpn device\s+varnell is up with route 100\.80\.0\.0/16\n", out)
            self.assertRegex(out, r"\n✓ system proxy\s+points at localhost:%d\n" % c.port)

            code, out, err = ctl(c.runtime_dir, "mode", "off")
            self.assertEqual((code, out), (0, "mode: off\n"), err)
            self.assertNotEqual(subprocess.run([ip, "link", "show", "varnell"], stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL).returncode, 0)
        finally:
            c.kill()
            sb.close()


if __name__ == "__main__":
    vyr.enter_private_netns()
    vyr.VARNELL, vyr.CONTROLLER, vyr.GATEWAY = [os.path.abspath(a) for a in sys.argv[1:4]]
    del sys.argv[1:4]
    unittest.main(verbosity=2)
