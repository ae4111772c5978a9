"""Fresh routes after a network change: the real varnell signed in to the
sandbox controller through a TCP path that the test cuts (every connection
stays open but carries nothing, as after a move to another network) and then
restores for new connections only. A destination added while the path is cut
reaches the client only over a new controller connection and a new
destinations stream, which the address change injected here must bring at
once (without it: the next keepalive, 15 minutes away).

Usage: netfresh_e2e_test.py VARNELL CONTROLLER GATEWAY [unittest args]

Runs in a network namespace of its own (the address change must not touch
the machine); exits 77 where none can be made.
"""
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import vyr_e2e_test as vyr  # noqa: E402
from kit.standin import Listener  # noqa: E402



class Path(Listener):
    """A TCP forwarder to the controller standing for the network path."""

    def __init__(self, target_port):
        self.target = target_port
        self.generation = 0
        self.cut = False
        super().__init__(backlog=16)

    def serve(self, a):
        b = socket.create_connection(("127.0.0.1", self.target))
        gen = self.generation
        for src, dst in ((a, b), (b, a)):
            threading.Thread(target=self._pump, args=(src, dst, gen), daemon=True).start()

    def _pump(self, src, dst, gen):
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                return
            if not data:
                return
            # A cut path swallows everything, both ways, for good.
            if self.cut or gen != self.generation:
                continue
            try:
                dst.sendall(data)
            except OSError:
                return

    def cut_off(self):
        self.cut = True

    def restore(self):
        """New connections go through; the ones cut stay silent."""
        self.generation += 1
        self.cut = False


def routed_to_capture(sb, port):
    before = len(sb.capture.tickets)
    vyr.curl("--socks5-hostname", "127.0.0.1:%d" % port, "http://late.corp.internal/", timeout=2)
    return len(sb.capture.tickets) > before


class NetworkChange(unittest.TestCase):
    def test_address_change_brings_fresh_routes(self):
        if not vyr.IN_NETNS:
            self.skipTest("needs a network namespace of its own")
        sb = vyr.sandbox()
        try:
            path = Path(sb.controller_port)
            c = vyr.Client(sb, "standalone", controller="127.0.0.1:%d" % path.port)
            try:
                port = c.wait_port()
                c.wait_record("logged in")
                c.wait_record("destinations updated")
                self.assertFalse(routed_to_capture(sb, port))

                path.cut_off()
                sb.destination("late", "late.corp.internal", "100.80.0.12", ["capture"])
                sb.write_conf()
                time.sleep(1.0)  # the controller reads its settings every 200 ms
                path.restore()
                # The path is back, but the client's stream rides the dead
                # connection: the new destination does not arrive by itself.
                time.sleep(1.5)
                self.assertFalse(routed_to_capture(sb, port))
                updates = len([r for r in c.records() if r.get("message") == "destinations updated"])

                t0 = time.time()
                subprocess.run(["ip", "addr", "add", "10.99.0.1/32", "dev", "lo"], check=True)
                try:
                    vyr.wait_for(lambda: routed_to_capture(sb, port), 20, "late.corp.internal through its gateway",
                                 interval=0.05)
                except AssertionError:
                    # What the client did after the change tells a lost
                    # notification from a refresh that went wrong.
                    tail = [(r.get("message"), r.get("error") or r.get("reason")) for r in c.records()[-25:]]
                    raise AssertionError("late.corp.internal not routed; last records: %r" % tail)
                elapsed = time.time() - t0
                sys.stderr.write("fresh routes %.2f s after the address change (goal: 2 s)\n" % elapsed)

                recs = c.records()
                msgs = [r.get("message") for r in recs]
                self.assertGreater(msgs.count("destinations updated"), updates)
                refresh = [r for r in recs if r.get("message") == "refreshing network state"]
                self.assertTrue(refresh and refresh[0].get("reason") == "network changed", refresh)
                self.assertIn("refreshing destinations", msgs)
                # The status stays what it was: signed in, nothing to report.
                self.assertNotIn("failed to get destinations", msgs)
            finally:
                c.kill()
        finally:
            sb.close()


if __name__ == "__main__":
    vyr.enter_private_netns()
    if not vyr.IN_NETNS:
        print("netfresh: no network namespace can be made here", file=sys.stderr)
        sys.exit(77)
    vyr.VARNELL, vyr.CONTROLLER, vyr.GATEWAY = [os.path.abspath(a) for a in sys.argv[1:4]]
    del sys.argv[1:4]
    unittest.main(verbosity=2)
