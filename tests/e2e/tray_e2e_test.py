"""The tray of the real varnell executable in standalone mode, on a private
session bus with a StatusNotifierWatcher stand-in that plays the panel
(src/tray/testdata/status_notifier_watcher.py) and an xdg-open stand-in that
notes every URL the client opens.

Usage: tray_e2e_test.py VARNELL [unittest args]
"""
import os
import signal
import socket
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
from kit.desktop import Desktop  # noqa: E402
from kit.procs import wait_for  # noqa: E402
from kit.sandbox import records  # noqa: E402
from vyr_e2e_test import IN_NETNS, enter_private_netns  # noqa: E402

VARNELL = None
NO_HOST = "no tray host, running without a tray icon"

def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Standalone:
    """varnell in standalone mode on that desktop, against a controller that is not there."""

    def __init__(self, desktop):
        self.logs = os.path.join(desktop.dir, "logs")
        env = desktop.env()
        env["PATH"] = desktop.bin + os.pathsep + env.get("PATH", "")
        self.proc = subprocess.Popen([VARNELL, "--controllerAddr", "127.0.0.1:%d" % closed_port(), "--insecure",
                                      "--logDir", self.logs, "--cfgDir", desktop.dir], cwd=desktop.dir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.err = bytearray()
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            self.err.extend(chunk)

    def records(self):
        return records(self.logs)

    def wait_record(self, message):
        def find():
            if self.proc.poll() is not None:
                raise AssertionError("varnell exited before %r: %s" % (message, self.err.decode(errors="replace")))
            return next((r for r in self.records() if r.get("message") == message), None)
        return wait_for(find, 30, what=repr(message))

    def finish(self, sig=None):
        if sig is not None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("varnell did not end: %s" % self.err.decode(errors="replace"))
        self.reader.join(10)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(10)
        self.proc.stderr.close()


class Tray(unittest.TestCase):
    def test_menu_opens_the_dashboard_and_quits_in_order(self):
        desk = Desktop()
        c = Standalone(desk)
        try:
            port = c.wait_record("initialized")["port"]
            if IN_NETNS:
                self.assertEqual(port, 10800)
            ev = desk.event()
            self.assertEqual(ev["event"], "registered", ev)
            self.assertEqual(ev["service"], "org.kde.StatusNotifierItem-%d-1" % c.proc.pid)
            self.assertEqual(ev["props"]["ToolTip"], ["", [], "翎渡\n端口: %d" % port, ""])
            self.assertEqual([w for w, h, _ in ev["props"]["IconPixmap"]], [16, 24, 32, 48, 64])
            root_id, root_props, children = ev["layout"]
            self.assertEqual((root_id, root_props), (0, {"children-display": "submenu"}))
            self.assertEqual([(i, p.get("type"), p.get("label")) for i, p, _ in children],
                             [(1, "standard", "打开控制台"), (2, "separator", None), (3, "standard", "退出")])

            # Opened once at start, then once per click, each time with the
            # run's key in the fragment.
            wait_for(lambda: len(desk.opened()) == 1, what="the dashboard opened at start")
            url = desk.opened()[0]
            self.assertRegex(url, r"^http://127\.0\.0\.1:%d/#k=[A-Za-z0-9_-]{43}$" % port)
            # A click while the same item's last one still waits adds nothing:
            # the second comes once the first has acted.
            desk.click(1)
            wait_for(lambda: desk.opened().count(url) == 2, what="the dashboard opened by the first click")
            desk.click(1)
            wait_for(lambda: desk.opened().count(url) == 3, what="the dashboard opened by the second click")

            desk.click(3)
            self.assertEqual(c.finish(), 0, c.err.decode(errors="replace"))
            self.assertEqual(desk.event(), {"event": "unregistered", "service": ev["service"]})
            msgs = [r["message"] for r in c.records()]
            self.assertIn("stopping", msgs)
            self.assertNotIn(NO_HOST, msgs)
            self.assertEqual(desk.opened().count(url), 3)
        finally:
            c.kill()
            desk.close()

    def test_without_a_tray_host_it_says_so_once_and_runs_until_stopped(self):
        for with_bus in (False, True):
            with self.subTest(session_bus=with_bus):
                desk = Desktop(with_bus=with_bus, with_watcher=False)
                c = Standalone(desk)
                try:
                    url = "http://127.0.0.1:%d/#k=" % c.wait_record("initialized")["port"]
                    c.wait_record(NO_HOST)
                    # Still the desktop client: the dashboard opened, the mode waits for its stop.
                    wait_for(lambda: len(desk.opened()) == 1 and desk.opened()[0].startswith(url),
                             what="the dashboard opened at start")
                    self.assertIsNone(c.proc.poll())
                    self.assertEqual(c.finish(signal.SIGTERM), 0, c.err.decode(errors="replace"))
                    msgs = [r["message"] for r in c.records()]
                    self.assertEqual(msgs.count(NO_HOST), 1)
                    self.assertIn("stopping", msgs)
                finally:
                    c.kill()
                    desk.close()


if __name__ == "__main__":
    enter_private_netns()
    VARNELL = os.path.abspath(sys.argv[1])
    del sys.argv[1:2]
    unittest.main(verbosity=2)
