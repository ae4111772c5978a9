"""The clients a test runs against a sandbox: the varnell executable in any
mode (Client, with PluginHost for the plugin mode's pipes) and the VPN test
driver (Driver), which builds the service core as the executable does and
answers a line protocol. Also what the tests ask of them from outside: curl,
and the sockets a process holds."""
import json
import os
import queue
import socket
import struct
import subprocess
import tempfile
import threading
import time

from .procs import wait_for
from .sandbox import records
from .wire import COMMAND, START, decode_payload, encode_payload, frame


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=kw.pop("timeout", 30), **kw)


def curl(*args, timeout=10):
    """(exit code, body, headers+stderr)"""
    r = run(["curl", "-sS", "-m", str(timeout), "-D", "-", "-o", "/dev/stdout", "--noproxy", ""] + list(args),
            timeout=timeout + 5)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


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


class Client:
    """One varnell process against a sandbox. controller: another address
    than the sandbox's controller (a relay in front of it); env: more of
    the process's environment (e.g. a session bus)."""

    def __init__(self, sandbox, mode, extra=(), plugin_pipes=False, logs=None, controller=None, env=None):
        self.sandbox = sandbox
        self.logs = logs or tempfile.mkdtemp(prefix="logs-", dir=sandbox.dir)
        # Where the client leaves its API file (port and key) for the user's tools.
        self.runtime_dir = tempfile.mkdtemp(prefix="run-", dir=sandbox.dir)
        full_env = dict(os.environ, PATH=sandbox.browser_dir() + os.pathsep + os.environ.get("PATH", ""),
                        XDG_RUNTIME_DIR=self.runtime_dir)
        full_env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        full_env.update(env or {})
        args = [sandbox.varnell, mode, "--controllerAddr", controller or sandbox.controller_addr, "--insecure",
                "--logDir", self.logs, "--cfgDir", tempfile.mkdtemp(prefix="cfg-", dir=sandbox.dir)] + list(extra)
        self.proc = subprocess.Popen(args, cwd=sandbox.dir, env=full_env,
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
        return records(self.logs)

    def record(self, message):
        return next((r for r in self.records() if r.get("message") == message), None)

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

    def signed_in(self):
        """Waits for the port and the sign-in the browser stand-in completes; the port."""
        self.wait_port()
        self.wait_record("logged in")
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


class PluginHost:
    """The host side of a plugin-mode client's pipes: frames in and out."""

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


def plugin_client(sandbox, code=None, extra=()):
    """A plugin-mode client signed in with a code (the sandbox's user's by
    default): (client, host, port)."""
    c = Client(sandbox, "plugin", extra=extra, plugin_pipes=True)
    host = PluginHost(c)
    host.send_payload(START, json.dumps({"code": code or sandbox.code}))
    st = host.next_state(timeout=30)
    if st["status"] != 1:
        c.kill()
        raise AssertionError("sign-in failed: %r" % st)
    return c, host, st["listenPort"]


class Driver:
    """The service core with its VPN, over the test driver's line protocol:
    a command a line in, answers as "@ " lines out. prefix: what runs the
    driver (e.g. setpriv as another user); args: more of its arguments."""

    def __init__(self, sandbox, binary, args=(), prefix=(), logs=None, name="driver", env=None):
        self.logs = logs or tempfile.mkdtemp(prefix="logs-", dir=sandbox.dir)
        self.err = open(os.path.join(sandbox.dir, name + ".err"), "a")
        # In the sandbox's processes, so that the sandbox stops it too and
        # its process group is its own (a benchmark measures it).
        self.proc = sandbox.procs.start([*prefix, binary, sandbox.controller_addr, self.logs, *args],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                                        cwd=sandbox.dir, env=env)
        # Standard output carries the console log too, read all along so that
        # a full pipe never holds the driver up.
        self.answers = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.answer()
        if not first.startswith("port "):
            raise AssertionError("driver did not start: %r" % first)
        self.port = int(first.split()[1])

    def _read(self):
        for line in self.proc.stdout:
            line = line.decode(errors="replace")
            if line.startswith("@ "):
                self.answers.put(line[2:].strip())
        self.answers.put("(driver ended)")

    def answer(self, timeout=60):
        return self.answers.get(timeout=timeout)

    def ask(self, command, timeout=60):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()
        return self.answer(timeout)

    def records(self, mode=None):
        return records(self.logs, mode)

    def messages(self, mode=None):
        return [r.get("message") for r in self.records(mode)]

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.err):
            try:
                stream.close()
            except OSError:
                pass
