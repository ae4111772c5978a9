"""The privilege split end to end, with real processes in a network
namespace (and a private /run/varnell) that this test makes itself: the
sandbox controller and gateway and the sample service on loopback; the
service core unelevated (the VPN test driver, which builds vyr::Service as
the varnell executable does, run as an ordinary user); and the real varnell
executable launched by it in child mode through pkexec, here a stand-in
that the test makes set-user-ID root.

Usage: ipc_e2e_test.py DRIVER VARNELL PKEXEC CONTROLLER GATEWAY [unittest args]

Needs root and /dev/net/tun; without them it exits 77 with the reason.
"""
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import vpn_e2e_test as vpn  # noqa: E402
from kit import netns  # noqa: E402
from kit.client import Driver  # noqa: E402
from kit.procs import wait_for  # noqa: E402
from kit.sandbox import records  # noqa: E402

DRIVER = VARNELL = PKEXEC = None
IN_NETNS = os.environ.get("VARNELL_IPC_NETNS") == "1"
USER = 65534
SOCKET_DIR = "/run/varnell"
IDLE_PORT = 10899


def messages(logs, mode=None):
    return [r.get("message") for r in records(logs, mode)]


def child_pids(port):
    """Processes of the varnell executable in child mode for this port."""
    pids = []
    for d in pathlib.Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            argv = (d / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if argv[:4] == [VARNELL.encode(), b"child", b"--port", str(port).encode()]:
            pids.append(int(d.name))
    return pids


def start_parent(sb, bindir):
    """The unelevated service core, run as USER, over the driver's lines."""
    logs = tempfile.mkdtemp(prefix="logs-", dir=sb.dir)
    os.chown(logs, USER, USER)
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
    return Driver(sb, DRIVER, args=[VARNELL], logs=logs, name="parent", env=env,
                  prefix=["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER, "--clear-groups", "--"])


class Ipc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sb = vpn.sandbox()
        os.chmod(cls.sb.dir, 0o755)
        # The stand-in pkexec: set-user-ID root, alone in its directory.
        cls.bindir = tempfile.mkdtemp(prefix="varnell-e2e-pkexec-")
        os.chmod(cls.bindir, 0o755)
        cls.pkexec = os.path.join(cls.bindir, "pkexec")
        shutil.copy(PKEXEC, cls.pkexec)
        os.chown(cls.pkexec, 0, 0)
        os.chmod(cls.pkexec, 0o4755)

    @classmethod
    def tearDownClass(cls):
        cls.sb.close()
        shutil.rmtree(cls.bindir, ignore_errors=True)

    def launches(self):
        try:
            text = pathlib.Path(self.bindir, "launches").read_text()
        except FileNotFoundError:
            return []
        return [call.strip("\n").split("\n") for call in text.split("--\n") if call.strip()]

    def test_unelevated_client_runs_the_vpn_in_an_elevated_child(self):
        sb = self.sb
        # A child that no parent ever connects to ends by itself.
        idle_logs = tempfile.mkdtemp(prefix="idle-", dir=sb.dir)
        idle = subprocess.Popen([VARNELL, "child", "--port", str(IDLE_PORT), "--logDir", idle_logs, "--cfgDir", idle_logs],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        parent = start_parent(sb, self.bindir)
        try:
            self.assertEqual(parent.ask("login e2e-code"), "status 1")
            # Before any start: no child, and nothing launched to learn that.
            self.assertEqual(parent.ask("state"), "state 0")
            self.assertEqual(parent.ask("stop"), "error child not connected")
            self.assertEqual(self.launches(), [])

            # A refused elevation is the start's error, with no wait.
            pathlib.Path(self.bindir, "refuse").touch()
            answer = parent.ask("start")
            self.assertEqual(answer, "error pkexec: the elevation was refused or cancelled (status 126)")
            os.unlink(os.path.join(self.bindir, "refuse"))
            self.assertEqual(len(self.launches()), 1)
            self.assertEqual(parent.ask("state"), "state 0")

            # The first start launches the child with the exact arguments,
            # connects, and the device comes up.
            self.assertEqual(parent.ask("start"), "ok")
            want = [VARNELL, "child", "--port", str(parent.port), "--logDir", parent.logs, "--cfgDir", parent.logs,
                    "--controllerAddr", sb.controller_addr, "--insecure", "true"]
            self.assertEqual(self.launches()[-1], want)
            self.assertEqual(parent.ask("state"), "state 1")
            self.assertTrue(vpn.device_exists())
            self.assertIn("child connected", messages(parent.logs, "standalone"))
            child_msgs = messages(parent.logs, "child")
            self.assertIn("parent connected", child_msgs)
            self.assertIn("vpn started", child_msgs)
            # Every log file, the child's included, is the user's alone.
            for log in pathlib.Path(parent.logs).glob("*_service_proxy.log"):
                st = os.lstat(log)
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (USER, 0o600), log)

            # The pipe: a root-owned directory, the socket the parent user's
            # alone.
            path = "%s/qz-varnell-%d" % (SOCKET_DIR, parent.port)
            listening = [r for r in records(parent.logs, "child") if r.get("message") == "listening ipc socket"]
            self.assertEqual(listening[0]["path"], path)
            st = os.lstat(path)
            self.assertTrue(stat.S_ISSOCK(st.st_mode))
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (USER, 0o600))
            st = os.lstat(SOCKET_DIR)
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode) & 0o022), (0, 0))

            # A managed name through the device reaches the sample service;
            # the local DNS server stayed in the parent.
            self.assertEqual(wait_for(lambda: vpn.dig("app.corp.internal") == vpn.APP_IP and vpn.APP_IP,
                                          what="dig"), vpn.APP_IP)
            code, body = vpn.curl_through_fake_dns("http://app.corp.internal/")
            self.assertEqual(code, 0, body)
            self.assertIn("Hello from app", body)

            # The child killed: the parent notices and shows off; its socket
            # file stays behind, and the next start launches a new child at
            # once instead of waiting for the dead one.
            first = child_pids(parent.port)
            self.assertEqual(len(first), 1)
            os.kill(first[0], signal.SIGKILL)
            wait_for(lambda: "child disconnected" in messages(parent.logs, "standalone"),
                         what="child disconnected")
            self.assertEqual(parent.ask("state"), "state 0")
            self.assertTrue(os.path.exists(path), "a killed child leaves its socket")
            wait_for(lambda: not vpn.device_exists(), what="the device to go with the child")
            self.assertEqual(parent.ask("start"), "ok")
            self.assertEqual(len(self.launches()), 3)
            self.assertEqual(parent.ask("state"), "state 1")
            self.assertNotIn("timed out waiting for connect to child process", messages(parent.logs))
            second = child_pids(parent.port)
            self.assertEqual(len(second), 1)
            self.assertNotEqual(second, first)

            # The parent killed: the child ends its VPN and itself.
            parent.kill()
            wait_for(lambda: "parent disconnected, exit" in messages(parent.logs, "child"),
                         what="parent disconnected")
            wait_for(lambda: not child_pids(parent.port), what="the child to exit")
            self.assertFalse(vpn.device_exists())
            msgs = messages(parent.logs, "child")
            self.assertLess(len(msgs) - 1 - msgs[::-1].index("parent disconnected, exit"),
                            len(msgs) - 1 - msgs[::-1].index("vpn stopped"))
            self.assertFalse(os.path.exists(path), "the child removes its socket on the way out")

            # The child nobody connected to: gone after its idle timeout.
            self.assertEqual(idle.wait(60), 0)
            self.assertIn("idle timeout, exit", messages(idle_logs))
        finally:
            parent.kill()
            if idle.poll() is None:
                idle.kill()
            for pid in child_pids(parent.port):
                os.kill(pid, signal.SIGKILL)


def enter_private_namespaces():
    """Re-runs this script in a network namespace of its own, with a private /run/varnell."""
    if IN_NETNS:
        return
    netns.needs(root="the IPC test makes a network namespace, a TUN device and a set-user-ID helper, which needs root",
                tun=True, tools=("unshare", "setpriv", "dig", "curl"))
    netns.enter("VARNELL_IPC_NETNS", markers=["VARNELL_VPN_NETNS"], mount=True, required=netns.skip,
                then="mkdir -p %s && mount -t tmpfs -o mode=0755 tmpfs %s" % (SOCKET_DIR, SOCKET_DIR))


if __name__ == "__main__":
    enter_private_namespaces()
    DRIVER, VARNELL, PKEXEC, vpn.CONTROLLER, vpn.GATEWAY = [os.path.abspath(a) for a in sys.argv[1:6]]
    del sys.argv[1:6]
    unittest.main(verbosity=2)
