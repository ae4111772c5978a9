"""The sandbox a test or benchmark runs the client against: certificates and
a signing key, gateways in front of local services, the controller whose
configuration lists them, the sign-in page's browser stand-in, and signed-in
clients. One place writes all of it, so that every suite and benchmark meets
the same sandbox.

    with Sandbox(build) as sb:
        gw = sb.gateway("gw1")
        sb.destination("echo", "echo.corp.internal", "100.80.0.11", ["gw1"], "127.0.0.1:%d" % echo_port)
        sb.start()                      # gateways and the controller
        client = sb.client(varnell)     # standalone, signed in, destinations in

Destinations name their upstream; each gateway that serves one maps the
destination's names and fake address to it. A failed run keeps its folder
(logs included) and says where it is.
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
MANAGED_DOMAIN = "corp.internal"
FAKE_SUBNET = "100.80.0.0/16"


def ticket(key, user="bench", session="s", lifetime=3600):
    """A session token the gateways accept, signed with the sandbox's key."""
    b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
    body = "v1." + b64(f"{user}|{session}|{int(time.time()) + lifetime}".encode())
    return body + "." + b64(hmac.new(key, body.encode(), hashlib.sha256).digest())


def records(logs):
    """Every JSON record of the client's service log in the folder logs."""
    out = []
    for name in sorted(os.listdir(logs)):
        if name.endswith("_service_proxy.log"):
            for line in open(os.path.join(logs, name)):
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
    return out


def record(logs, message):
    return next((r for r in records(logs) if r.get("message") == message), None)


class Gateway:
    def __init__(self, name, args):
        self.name, self.args = name, list(args)
        self.port = free_port()
        self.hosts = []
        self.proc = None

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"


class Sandbox:
    def __init__(self, build, prefix="varnell-sandbox-", user="bench", code="bench-code", procs=None,
                 gateway_bin=None):
        self.build = os.path.abspath(build)
        self.gateway_bin = os.path.abspath(gateway_bin or self.bin("sandbox/gateway/varnell-sandbox-gateway"))
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.procs = procs or Procs()
        self.user, self.code = user, code
        self.gateways, self.destinations = {}, []
        # The controller and the gateways sign and check tickets with the
        # file's text (trimmed) as the key.
        self.key = base64.b64encode(os.urandom(32))
        subprocess.run(["bash", os.path.join(ROOT, "sandbox/gateway/make_certs.sh"), self.dir], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.cert, self.cert_key, self.ca = (os.path.join(self.dir, n) for n in ("gateway.pem", "gateway.key", "ca.pem"))
        self.signing_key_file = os.path.join(self.dir, "signing.key")
        with open(self.signing_key_file, "w") as f:
            f.write(self.key.decode() + "\n")
        self.controller_port = self.authorize_port = None
        self.callback_port = free_port()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        self.close(failed=kind is not None)
        return False

    def close(self, failed=False):
        """Stops what the sandbox started; keeps the folder of a failed run."""
        self.procs.stop_all()
        if failed:
            print(f"sandbox: the failed run's folder (logs included) is kept in {self.dir}", file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    def bin(self, *path):
        return os.path.join(self.build, *path)

    def ticket(self, **kw):
        return ticket(self.key, **kw)

    # ------------------------------------------------------------ set-up

    def gateway(self, name, *args):
        """A gateway; args are extra flags (e.g. "--no-session-tickets")."""
        gw = Gateway(name, args)
        self.gateways[name] = gw
        return gw

    def destination(self, name, aliases, fake_ip, gateways, upstream=None):
        """A destination the controller hands out; upstream ("host:port")
        is where its gateways send it."""
        aliases = [aliases] if isinstance(aliases, str) else list(aliases)
        self.destinations.append(dict(name=name, aliases=aliases, fake_ip=fake_ip, gateways=list(gateways)))
        if upstream:
            for g in gateways:
                self.gateways[g].hosts += [f"{a}={upstream}" for a in aliases] + [f"{fake_ip}={upstream}"]

    def start_gateways(self):
        for gw in self.gateways.values():
            if gw.proc is None:
                self.start_gateway(gw)

    def start_gateway(self, gw):
        args = [self.gateway_bin, "--listen", gw.address, "--cert", self.cert,
                "--key", self.cert_key, "--signing-key-file", self.signing_key_file]
        for h in gw.hosts:
            args += ["--host", h]
        gw.proc = self.procs.start(args + gw.args)
        wait_port(gw.port)
        return gw

    def stop_gateway(self, gw):
        self.procs.stop(gw.proc)
        gw.proc = None

    def controller_conf(self):
        lines = [
            "listen = 127.0.0.1:0",
            "signing_key_file = signing.key",
            "session_lifetime = 8h",
            f"fake_ip_subnet = {FAKE_SUBNET}",
            f"managed_domain = {MANAGED_DOMAIN}",
            "[oauth]",
            "client_id = varnell",
            "scopes = openid",
            f"callback_ports = {self.callback_port}",
            "callback_path = /oauth/callback",
            "authorize_listen = 127.0.0.1:0",
            f"default_user = {self.user}",
            f"[user {self.user}]",
            f"passport = {self.user}@{MANAGED_DOMAIN}",
            f"name = {self.user.capitalize()}",
            f"codes = {self.code}",
        ]
        for gw in self.gateways.values():
            lines += [f"[gateway {gw.name}]", f"address = {gw.address}"]
        for d in self.destinations:
            lines += [f"[destination {d['name']}]", f"aliases = {','.join(d['aliases'])}",
                      f"fake_ip = {d['fake_ip']}", f"gateways = {','.join(d['gateways'])}"]
        lines += ["[device]", "ownership = unknown"]
        return "\n".join(lines) + "\n"

    def start_controller(self):
        with open(os.path.join(self.dir, "controller.conf"), "w") as f:
            f.write(self.controller_conf())
        out_path = os.path.join(self.dir, "controller.out")
        with open(out_path, "w") as out:
            self.procs.start([self.bin("sandbox/controller/varnell-sandbox-controller"), "--config",
                              os.path.join(self.dir, "controller.conf")], stdout=out, cwd=self.dir)
        line = wait_for(lambda: next((l for l in open(out_path) if l.startswith("grpc ")), ""), 10,
                        "the controller").split()
        self.controller_port, self.authorize_port = int(line[1]), int(line[3])
        return self.controller_port

    def start(self):
        self.start_gateways()
        return self.start_controller()

    @property
    def controller_addr(self):
        return f"127.0.0.1:{self.controller_port}"

    def browser_dir(self):
        """A folder for PATH whose xdg-open follows the sign-in page with curl
        and ignores everything else."""
        path = os.path.join(self.dir, "bin")
        if not os.path.isdir(path):
            os.mkdir(path)
            with open(os.path.join(path, "xdg-open"), "w") as f:
                f.write(f'#!/bin/sh\ncase "$1" in http://127.0.0.1:{self.authorize_port}/*) '
                        f'exec curl -s -L -o /dev/null "$1";; esac\n')
            os.chmod(os.path.join(path, "xdg-open"), 0o755)
        return path

    # ------------------------------------------------------------ clients

    def client(self, binary, ready=None, args=(), timeout=20, env=None):
        """varnell standalone against the controller, signed in through the
        browser stand-in; waits for its port, the sign-in and ready(port)
        (e.g. a destination that answers). env adds variables to the
        client's. The process carries .logs and .port."""
        logs = tempfile.mkdtemp(dir=self.dir, prefix="logs-")
        env = dict(os.environ, PATH=self.browser_dir() + os.pathsep + os.environ.get("PATH", ""), **(env or {}))
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        p = self.procs.start([binary, "standalone", "--controllerAddr", self.controller_addr, "--insecure",
                              "--logDir", logs, "--cfgDir", tempfile.mkdtemp(dir=self.dir, prefix="cfg-"), *args],
                             env=env, cwd=self.dir)
        p.logs = logs
        p.port = wait_for(lambda: (record(logs, "initialized") or {}).get("port"), timeout, "varnell's port")
        wait_for(lambda: record(logs, "logged in"), timeout, "the sign-in")
        if ready:
            wait_for(lambda: ready(p.port), timeout, "the destinations")
        return p
