"""The demo's sandbox and client, started by scripts/demo.sh once the build
is done: the test kit's sandbox (tests/kit), so that the demo meets the same
controller settings as every test. Keeps its folder (BUILD/demo) with the
logs when it stops.

Usage: demo.py BUILD
"""
import os
import shutil
import signal
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from kit.sandbox import Sandbox  # noqa: E402


def say(text):
    print("\033[1;34mdemo:\033[0m " + text, flush=True)


def reaches_app(port):
    r = subprocess.run(["curl", "-s", "-m", "3", "--socks5-hostname", f"127.0.0.1:{port}", "http://app.corp.internal/"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return b"Hello from app" in r.stdout


def netns_hint(build, state):
    """Global mode changes routes, so the demo also says how to try it in a
    network namespace of its own; run that way (VARNELL_DEMO_NETNS=1), it
    says how to open a shell there. A user namespace made by a user (uid_map
    "0 <uid> 1") is entered without sudo."""
    if os.environ.get("VARNELL_DEMO_NETNS") == "1":
        _, outer_uid, count = open("/proc/self/uid_map").read().split()[:3]
        if count == "4294967295":
            enter = f"sudo nsenter --target {os.getpid()} --net"
        else:
            enter = f"nsenter --target {os.getpid()} --user --net --preserve-credentials"
            if outer_uid == "0":
                enter = "sudo " + enter
        return ("Here, in this namespace, that changes no route of the machine:",
                f"""  This demo runs in a network namespace of its own: type the commands
  above in a shell there, which this opens from another terminal:

    {enter}""")
    where = "On this machine that changes its routes:"
    if os.geteuid() != 0:
        where = """On this machine that changes its routes, and the client asks for the
  administrator's password:"""
    return (where, f"""  Or leave this machine's network as it is: stop this demo and start it
  in a network namespace of its own (where users may not make user
  namespaces, put sudo in front, and afterwards sudo rm -rf {state}):

    unshare -rn sh -c 'ip link set lo up && VARNELL_DEMO_NETNS=1 VARNELL_BUILD={build} GSETTINGS_BACKEND=keyfile \
XDG_CONFIG_HOME={state}/config exec bash {ROOT}/scripts/demo.sh'""")


def main():
    build = os.path.abspath(sys.argv[1])
    state = os.path.join(build, "demo")
    varnell = os.path.join(build, "src", "varnell")
    # Stopped as by Ctrl+C: the sandbox stops what it started, in reverse order.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    say(f"making a sandbox CA, a gateway certificate and a signing key in {state}")
    sb = Sandbox(build, folder=state, user="alice", code="demo-plugin-code", client_id="varnell-demo",
                 callback_ports=2, scopes="openid, profile")
    try:
        run(sb, build, state, varnell)
    except KeyboardInterrupt:
        pass
    finally:
        say("stopping")
        sb.close(keep=True)


def run(sb, build, state, varnell):
    app_port = sb.sample("app")
    say(f'sample service "app" on 127.0.0.1:{app_port}')
    # Two gateways for the one destination, preferred in order: the client
    # moves to the second while the first is down. As an organisation's
    # gateways learn from their controller, they take the destination (its
    # names, its fake address and where it is served) from the controller's
    # settings.
    gw1, gw2 = sb.gateway("gw1", learns=True), sb.gateway("gw2", learns=True)
    sb.destination("app", "app.corp.internal", "100.80.0.10", ["gw1", "gw2"], f"127.0.0.1:{app_port}")
    sb.section("service app", hostname="app.corp.internal", port=80, action="accept")
    sb.start()
    say(f"gateways gw1 on {gw1.address} and gw2 on {gw2.address} "
        f"(app.corp.internal and 100.80.0.10 -> 127.0.0.1:{app_port})")
    say(f"controller on {sb.controller_addr} (authorize page on 127.0.0.1:{sb.authorize_port})")

    # The client opens URLs with xdg-open: the stand-in follows the sandbox's
    # authorize page with curl (which lands on the client's OAuth callback,
    # signing the demo user in). Everything else (the dashboard, from the
    # start and from the tray's 打开控制台) goes to the real browser when
    # this session has a display and a browser to show it.
    browser = (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")) and shutil.which("xdg-open")
    sb.browser_dir(rest=f'exec "{browser}" "$1"' if browser else "")
    for d in ("logs", "cfg"):
        os.mkdir(os.path.join(state, d))
    client = sb.client(varnell, ready=reaches_app, timeout=30, logs=os.path.join(state, "logs"),
                       cfg=os.path.join(state, "cfg"), desktop=True)
    port = client.port
    say(f"client serving 127.0.0.1:{port} (SOCKS5, HTTP proxy and gRPC on one port)")
    say("signed in as alice@corp.internal (status 1: 隧道正常)")

    # The address the client opened for its dashboard, with this run's key.
    dashboard = next((u for u in sb.opened() if u.startswith(f"http://127.0.0.1:{port}/")), None)
    if dashboard and browser:
        say(f"dashboard (opened in your browser): {dashboard}")
    elif dashboard:
        say(f"dashboard (no display here: open it in a browser on this machine): {dashboard}")

    global_where, hint = netns_hint(build, state)
    print(f"""
  Try, in another terminal:

    curl --socks5-hostname 127.0.0.1:{port} http://app.corp.internal/
    curl -x http://127.0.0.1:{port} http://app.corp.internal/
    curl -x http://127.0.0.1:{port} -I http://app.corp.internal/redirect

  app.corp.internal exists only behind the gateway: the client sends it there
  over TLS with the session token as the ticket. Any other target (for
  example http://127.0.0.1:{app_port}/) is connected directly.

  Two gateways serve app.corp.internal. Stop the first: one connection waits
  for its time-out (10 s), the following ones go straight to the second (the
  log says "gateway down"; the dashboard's connection table names each
  connection's gateway). Let it go on and the client returns to it within
  its back-off (5 s, doubling up to 2 min):

    kill -STOP {gw1.proc.pid}     # the first gateway stops answering
    kill -CONT {gw1.proc.pid}     # and answers again

  Global mode: the VPN carries every application's traffic. The client
  brings up a device "varnell" with a route for 100.80.0.0/16 and answers
  the managed names at 100.80.0.1; the gateways know app.corp.internal's
  fake address 100.80.0.10 from the controller's settings.
  {global_where}

    {varnell} mode global
    curl http://100.80.0.10/
    curl --resolve "app.corp.internal:80:$(dig +short @100.80.0.1 app.corp.internal)" http://app.corp.internal/
    {varnell} mode off

{hint}

  Logs: {state}/logs   Sandbox output: {state}/*.out

  Press Ctrl+C to stop everything.
""", flush=True)
    client.wait()


if __name__ == "__main__":
    main()
