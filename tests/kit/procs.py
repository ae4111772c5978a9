"""Processes a test or benchmark starts, each in a session of its own so
that it stops with everything it started, and what they cost (CPU, memory)
read from /proc."""
import os
import signal
import socket
import subprocess
import time

TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGESIZE")
_given = set()


def free_port():
    """A loopback port free for TCP and UDP alike (the tunnel's UDP relay
    takes the same number), never handed out twice in one run: the kernel
    may give the same ephemeral port twice in a row."""
    while True:
        with socket.socket() as s, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            try:
                u.bind(("127.0.0.1", port))
            except OSError:
                continue
        if port not in _given:
            _given.add(port)
            return port


class TimedOut(AssertionError, RuntimeError):
    """What never came: a failed check to a test, a failed run to a benchmark."""


def wait_port(port, timeout=10, host="127.0.0.1"):
    until = time.time() + timeout
    while time.time() < until:
        try:
            socket.create_connection((host, port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise TimedOut(f"port {port} never opened")


def wait_for(cond, timeout=20, what="condition", interval=0.05):
    """cond()'s first true value, asked every interval seconds until timeout seconds."""
    until = time.time() + timeout
    while time.time() < until:
        v = cond()
        if v:
            return v
        time.sleep(interval)
    raise TimedOut(f"timed out waiting for {what}")


def group_pids(pgid):
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                if os.getpgid(int(d)) == pgid:
                    out.append(int(d))
            except OSError:
                pass
    return out


def cpu_seconds(pgid):
    """User and system CPU of every process of a group started here."""
    total = 0
    for pid in group_pids(pgid):
        try:
            fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / TICK


def rss_bytes(pgid):
    total = 0
    for pid in group_pids(pgid):
        try:
            total += int(open(f"/proc/{pid}/statm").read().split()[1]) * PAGE
        except OSError:
            pass
    return total


class Procs:
    """Started processes, stopped by process group in reverse order."""

    def __init__(self):
        self.procs = []

    def start(self, args, **kw):
        for stream in ("stdout", "stderr", "stdin"):
            kw.setdefault(stream, subprocess.DEVNULL)
        p = subprocess.Popen(args, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def stop(self, p, timeout=10):
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                self.stop(p)
