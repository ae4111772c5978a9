"""The sandbox a test, a benchmark or the demo runs the client against:
certificates and a signing key, sample services, gateways in front of them,
the controller whose settings list them, the sign-in page's browser
stand-in, and signed-in clients. The controller's settings are written here
alone, so that every suite meets the same sandbox.

    with Sandbox(build) as sb:
        sb.gateway("gw1")
        sb.destination("echo", "echo.corp.internal", "100.80.0.11", ["gw1"], "127.0.0.1:%d" % echo_port)
        sb.start()                      # gateways and the controller
        client = sb.client(varnell)     # standalone, signed in, destinations in

Destinations name their upstream; each gateway that serves one maps the
destination's names and fake address to it, on its command line or, for a
gateway that learns its routes from the controller's settings, there. What
the sandbox starts writes its output to NAME.out in its folder; a failed run
keeps that folder and says where it is.
"""
import base64
import hashlib
import hmac
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from .procs import Procs, free_port, wait_for, wait_port

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(ROOT, "sandbox", "sample", "sample_service.py")
MANAGED_DOMAIN = "corp.internal"
FAKE_SUBNET = "100.80.0.0/16"


def ticket(key, user="bench", session="s", lifetime=3600):
    """A session token the gateways accept, signed with the sandbox's key."""
    b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
    body = "v1." + b64(f"{user}|{session}|{int(time.time()) + lifetime}".encode())
    return body + "." + b64(hmac.new(key, body.encode(), hashlib.sha256).digest())


def records(logs, mode=None):
    """Every JSON record of the client's service log in the folder logs
    (of one mode of the executable when mode is given). A line that is no
    record fails; one still being written (no line end yet) waits for the
    next read. None before the client made the folder."""
    out = []
    for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else ():
        if name.endswith("_service_proxy.log"):
            with open(os.path.join(logs, name), encoding="utf-8") as f:
                lines = f.readlines()
            for line in lines:
                if not line.endswith("\n") or not line.strip():
                    continue
                r = json.loads(line)
                if mode is None or r.get("mode") == mode:
                    out.append(r)
    return out


def record(logs, message):
    return next((r for r in records(logs) if r.get("message") == message), None)


class Gateway:
    def __init__(self, name, args, address=None, key=None, learns=False):
        self.name, self.args = name, list(args)
        # An address of its own: a stand-in the test runs, or nothing at all.
        self.runs = address is None
        self.port = free_port() if self.runs else int(address.rsplit(":", 1)[1])
        self.host = "127.0.0.1" if self.runs else address.rsplit(":", 1)[0]
        self.key, self.learns = key, learns
        self.hosts = []
        self.proc = None

    @property
    def address(self):
        return f"{self.host}:{self.port}"


class Sandbox:
    """build: a build folder to find the sandbox's programs in; or name them
    (controller_bin, gateway_bin). user and code: who signs in and with which
    plugin code; callback_ports: how many (or which) ports the sign-in may
    come back to; cert_names: more DNS names of the gateways' certificate;
    settings: more top-level settings of the controller; folder: the run's
    folder (made afresh) instead of a temporary one."""

    def __init__(self, build=None, prefix="varnell-sandbox-", user="bench", code="bench-code", procs=None,
                 gateway_bin=None, controller_bin=None, varnell=None, client_id="varnell", session_lifetime="8h",
                 callback_ports=1, cert_names=(), settings=None, folder=None, scopes="openid"):
        self.build = build and os.path.abspath(build)
        self.gateway_bin = os.path.abspath(gateway_bin or self.bin("sandbox/gateway/varnell-sandbox-gateway"))
        self.controller_bin = os.path.abspath(controller_bin or self.bin("sandbox/controller/varnell-sandbox-controller"))
        self.varnell = varnell and os.path.abspath(varnell)
        if folder:
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            self.dir = folder
        else:
            self.dir = tempfile.mkdtemp(prefix=prefix)
        self.procs = procs or Procs()
        self.cleanups = []  # for what a test adds that is no process (a stand-in's socket)
        self.user, self.code, self.client_id, self.session_lifetime = user, code, client_id, session_lifetime
        self.settings = dict(settings or {})
        self.users = {}
        self.add_user(user, code)
        self.gateways, self.destinations, self.sections = {}, [], []
        self.device = {"ownership": "unknown"}
        self.scopes = scopes
        # The controller and the gateways sign and check tickets with the
        # file's text (trimmed) as the key.
        self.key = base64.b64encode(os.urandom(32))
        subprocess.run(["bash", os.path.join(ROOT, "sandbox/gateway/make_certs.sh"), self.dir, "sandbox",
                        *cert_names], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.cert, self.cert_key, self.ca = (os.path.join(self.dir, n) for n in ("gateway.pem", "gateway.key", "ca.pem"))
        self.signing_key_file = self.write("signing.key", self.key.decode() + "\n", 0o600)
        self.conf = os.path.join(self.dir, "controller.conf")
        self.controller_port = self.authorize_port = self.controller_proc = None
        self.callback_ports = (list(callback_ports) if not isinstance(callback_ports, int)
                               else [free_port() for _ in range(callback_ports)])
        self.callback_port = self.callback_ports[0]

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        self.close(failed=kind is not None)
        return False

    def close(self, failed=False, keep=False):
        """Stops what the sandbox started; keeps the folder of a failed run
        (and, with keep, of any run)."""
        self.procs.stop_all()
        for f in reversed(self.cleanups):
            f()
        if failed:
            print(f"sandbox: the failed run's folder (logs included) is kept in {self.dir}", file=sys.stderr)
        elif not keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def bin(self, *path):
        return os.path.join(self.build or "", *path)

    def ticket(self, **kw):
        return ticket(self.key, **kw)

    def write(self, name, text, mode=None):
        """A file of the sandbox's folder, replaced whole (a reader never sees half)."""
        path = os.path.join(self.dir, name)
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            f.write(text)
        if mode is not None:
            os.chmod(path + ".tmp", mode)
        os.replace(path + ".tmp", path)
        return path

    def run(self, name, args, **kw):
        """A process of the sandbox, its output (both streams) in NAME.out."""
        with open(os.path.join(self.dir, name + ".out"), "a") as out:
            kw.setdefault("stdout", out)
            kw.setdefault("stderr", subprocess.STDOUT)
            return self.procs.start(args, cwd=self.dir, **kw)

    def output(self, name):
        try:
            with open(os.path.join(self.dir, name + ".out"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # ------------------------------------------------------------ set-up

    def add_user(self, name, code=None, **fields):
        """A user who may sign in; fields are more of its settings (avatar, disabled...)."""
        self.users[name] = dict(passport=f"{name}@{MANAGED_DOMAIN}", name=name.capitalize(), **fields)
        if code:
            self.users[name]["codes"] = code

    def gateway(self, name, *args, address=None, key=None, learns=False):
        """A gateway. args: extra flags (e.g. "--no-session-tickets");
        address: one the sandbox does not start (a stand-in, or a closed port);
        key: a signing key other than the controller's (it refuses its tickets);
        learns: it takes the destinations from the controller's settings (and
        follows them while it runs) instead of its command line."""
        gw = Gateway(name, args, address, key, learns)
        self.gateways[name] = gw
        return gw

    def host(self, gateway, name, upstream):
        """One more name (or address) the gateway sends to upstream."""
        self.gateways[gateway].hosts.append(f"{name}={upstream}")

    def destination(self, name, aliases, fake_ip, gateways, upstream=None):
        """A destination the controller hands out; upstream ("host" or
        "host:port") is where its gateways send it."""
        aliases = [aliases] if isinstance(aliases, str) else list(aliases)
        self.destinations.append(dict(name=name, aliases=aliases, fake_ip=fake_ip, gateways=list(gateways),
                                      upstream=upstream))
        for g in gateways if upstream else ():
            if not self.gateways[g].learns:
                self.gateways[g].hosts += [f"{a}={upstream}" for a in aliases] + [f"{fake_ip}={upstream}"]

    def section(self, header, **fields):
        """One more section of the controller's settings ("service app",
        "policy antivirus"...); a list value repeats its key."""
        self.sections.append((header, fields))

    def sample(self, name, tls=False):
        """The sample web service answering "Hello from NAME"; its port."""
        args = [sys.executable, SAMPLE, "--name", name, "--listen", "127.0.0.1:0"]
        if tls:
            args += ["--tls-cert", self.cert, "--tls-key", self.cert_key]
        self.run("sample-" + name, args, stderr=subprocess.DEVNULL)
        line = wait_for(lambda: self.output("sample-" + name).strip(), 10, "sample " + name)
        return int(line.split()[1])

    def start_gateways(self):
        for gw in self.gateways.values():
            if gw.runs and gw.proc is None:
                self.start_gateway(gw)

    def start_gateway(self, gw):
        key_file = self.signing_key_file
        if gw.key:
            key_file = self.write(f"{gw.name}-signing.key", gw.key + "\n", 0o600)
        args = [self.gateway_bin, "--listen", gw.address, "--cert", self.cert,
                "--key", self.cert_key, "--signing-key-file", key_file]
        if gw.learns:
            args += ["--config", self.conf]
        for h in gw.hosts:
            args += ["--host", h]
        gw.proc = self.run(gw.name, args + gw.args)
        wait_port(gw.port)
        return gw

    def stop_gateway(self, gw):
        self.procs.stop(gw.proc)
        gw.proc = None

    def controller_conf(self):
        def section(header, fields):
            out = [f"[{header}]"]
            for k, v in fields.items():
                out += [f"{k} = {x}" for x in (v if isinstance(v, list) else [v])]
            return out

        lines = [
            "listen = 127.0.0.1:0",
            "signing_key_file = signing.key",
            f"session_lifetime = {self.session_lifetime}",
            f"fake_ip_subnet = {FAKE_SUBNET}",
            f"managed_domain = {MANAGED_DOMAIN}",
        ] + [f"{k} = {v}" for k, v in self.settings.items()]
        lines += section("oauth", {"client_id": self.client_id, "scopes": self.scopes,
                                   "callback_ports": ", ".join(map(str, self.callback_ports)),
                                   "callback_path": "/oauth/callback", "authorize_listen": "127.0.0.1:0",
                                   "default_user": self.user})
        for name, fields in self.users.items():
            lines += section(f"user {name}", fields)
        for gw in self.gateways.values():
            lines += section(f"gateway {gw.name}", {"address": gw.address})
        for d in self.destinations:
            fields = {"aliases": ", ".join(d["aliases"]), "fake_ip": d["fake_ip"], "gateways": ", ".join(d["gateways"])}
            if d["upstream"]:
                fields["address"] = d["upstream"]  # for the gateways that learn it; never sent to clients
            lines += section(f"destination {d['name']}", fields)
        lines += section("device", self.device)
        for header, fields in self.sections:
            lines += section(header, fields)
        return "\n".join(lines) + "\n"

    def write_conf(self):
        """The controller's settings as they stand; the controller and the
        gateways that learn from them follow the file while they run."""
        return self.write("controller.conf", self.controller_conf())

    def start_controller(self):
        self.write_conf()
        out_path = os.path.join(self.dir, "controller.out")
        with open(out_path, "w") as out, open(os.path.join(self.dir, "controller.err"), "a") as err:
            self.controller_proc = self.procs.start([self.controller_bin, "--config", self.conf], stdout=out,
                                                    stderr=err, cwd=self.dir)
        line = wait_for(lambda: next((l for l in self.output("controller").splitlines() if l.startswith("grpc ")), ""),
                        10, "the controller").split()
        self.controller_port, self.authorize_port = int(line[1]), int(line[3])
        return self.controller_port

    def stop_controller(self):
        self.procs.stop(self.controller_proc)

    def start(self):
        self.write_conf()
        self.start_gateways()
        return self.start_controller()

    @property
    def controller_addr(self):
        return f"127.0.0.1:{self.controller_port}"

    def describe(self):
        """What a program in another language needs of a started sandbox."""
        return dict(dir=self.dir, conf=self.conf, controllerPort=self.controller_port,
                    authorizePort=self.authorize_port, bin=self.browser_dir(follow=False), opened=self.opened_file,
                    controllerLog=os.path.join(self.dir, "controller.err"),
                    gateways={g.name: g.address for g in self.gateways.values()})

    # ------------------------------------------------------------ the browser

    @property
    def opened_file(self):
        return os.path.join(self.dir, "opened.txt")

    def browser_dir(self, follow=True, rest=""):
        """A folder for PATH whose xdg-open notes each address in opened.txt,
        follows the sign-in page with curl (unless follow is false: a real
        browser goes there) and runs rest (shell) for every other address."""
        path = os.path.join(self.dir, "bin")
        if not os.path.isdir(path):
            os.mkdir(path)
            page = (f'case "$1" in http://127.0.0.1:{self.authorize_port}/*) '
                    f'exec curl -s -L -o /dev/null "$1";; esac\n') if follow else ""
            self.write("bin/xdg-open", f'#!/bin/sh\necho "$1" >> "{self.opened_file}"\n{page}{rest}\n', 0o755)
        return path

    def opened(self):
        """The addresses the clients opened in the browser, in order."""
        try:
            with open(self.opened_file) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def authorize_urls(self):
        return [u for u in self.opened() if u.startswith(f"http://127.0.0.1:{self.authorize_port}/")]

    # ------------------------------------------------------------ clients

    def client(self, binary=None, ready=None, args=(), timeout=20, logs=None, cfg=None, desktop=False, env=None):
        """varnell standalone against the controller, signed in through the
        browser stand-in; waits for its port, the sign-in and ready(port)
        (e.g. a destination that answers). desktop keeps the caller's
        session bus (a real desktop's tray and notifications); env adds
        variables to the client's. Its output goes to client.out; the
        process carries .logs and .port."""
        logs = logs or tempfile.mkdtemp(dir=self.dir, prefix="logs-")
        env = dict(os.environ, PATH=self.browser_dir() + os.pathsep + os.environ.get("PATH", ""), **(env or {}))
        if not desktop:
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        p = self.run("client", [binary or self.varnell, "standalone", "--controllerAddr", self.controller_addr,
                                "--insecure", "--logDir", logs,
                                "--cfgDir", cfg or tempfile.mkdtemp(dir=self.dir, prefix="cfg-"), *args], env=env)
        p.logs = logs

        def running(cond):
            if p.poll() is not None:
                raise RuntimeError(f"varnell exited ({p.returncode}); see {self.dir}/client.out")
            return cond()

        p.port = wait_for(lambda: running(lambda: (record(logs, "initialized") or {}).get("port")), timeout,
                          "varnell's port")
        wait_for(lambda: running(lambda: record(logs, "logged in")), timeout, "the sign-in")
        if ready:
            wait_for(lambda: running(lambda: ready(p.port)), timeout, "the destinations")
        return p
