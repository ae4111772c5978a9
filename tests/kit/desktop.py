"""A desktop session of the test's own for the client's tray and toasts: a
private session bus, optionally the panel's StatusNotifierWatcher stand-in
on it (src/tray/testdata/status_notifier_watcher.py), and a browser that
notes the addresses it is given."""
import json
import os
import shutil
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WATCHER = os.path.join(ROOT, "src", "tray", "testdata", "status_notifier_watcher.py")

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
</policy></busconfig>"""


class Desktop:
    """A session bus, optionally a watcher on it, and a browser that notes URLs.
    Without a bus, the bus address names nothing."""

    def __init__(self, with_bus=True, with_watcher=True):
        self.dir = tempfile.mkdtemp(prefix="varnell-desktop-")
        self.procs = []
        try:
            self._start(with_bus, with_watcher)
        except BaseException:
            self.close()
            raise

    def _start(self, with_bus, with_watcher):
        self.bus_address = "unix:path=/nonexistent/varnell-bus"
        if with_bus:
            conf = os.path.join(self.dir, "session.conf")
            with open(conf, "w") as f:
                f.write(BUS_CONF % self.dir)
            bus = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile", "--print-address=1",
                                    "--config-file=" + conf], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
            self.procs.append(bus)
            self.bus_address = bus.stdout.readline().decode().strip()
            bus.stdout.close()
        self.watcher = None
        if with_watcher:
            self.watcher = subprocess.Popen(["/usr/bin/python3", WATCHER], env=self.env(), stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE)
            self.procs.append(self.watcher)
            assert self.event() == {"event": "ready"}

        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        with open(os.path.join(self.bin, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\necho "$1" >> %s/opened.txt\n' % self.dir)
        os.chmod(os.path.join(self.bin, "xdg-open"), 0o755)

    def env(self):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.bus_address, XDG_RUNTIME_DIR=self.dir)
        return env

    def event(self):
        line = self.watcher.stdout.readline()
        if not line:
            raise AssertionError("the watcher ended")
        return json.loads(line)

    def click(self, item_id):
        self.watcher.stdin.write(b"click %d\n" % item_id)
        self.watcher.stdin.flush()
        ev = self.event()
        assert ev == {"event": "clicked", "id": item_id, "error": None}, ev

    def opened(self):
        try:
            with open(os.path.join(self.dir, "opened.txt")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def close(self):
        for p in reversed(self.procs):
            if p.stdin:
                p.stdin.close()
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            if p.stdout and not p.stdout.closed:
                p.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)
