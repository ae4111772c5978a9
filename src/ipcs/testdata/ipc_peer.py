"""Calls every IPC method with Debian's python3-grpcio, a peer written by
nobody here: the child's methods over its unix socket, the parent's over
its TCP port. Messages are encoded by hand (they are a few fields).

Usage: ipc_peer.py SOCKET_PATH PARENT_PORT [probe]
With "probe" it makes the first call only.
Prints one JSON object per line; after "connect-open" it waits for a line
on standard input before it ends the Connect stream.
"""
import json
import os
import sys

import grpc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from kit.wire import field, fields, varint  # noqa: E402


def decode(buf):
    """Field number -> list of values (text for length-delimited, int for varints)."""
    return {num: [v.decode() if isinstance(v, bytes) else v for v in vals] for num, vals in fields(buf).items()}


def say(**kw):
    print(json.dumps(kw), flush=True)


def main():
    path, port = sys.argv[1], int(sys.argv[2])
    child = grpc.insecure_channel("unix:" + path)
    parent = grpc.insecure_channel("127.0.0.1:%d" % port)

    def call(ch, svc, method, req=b""):
        f = ch.unary_unary("/vyr.ipc.%s/%s" % (svc, method))
        try:
            return {"ok": True, "res": decode(f(req, timeout=20))}
        except grpc.RpcError as e:
            return {"ok": False, "code": e.code().name, "details": e.details()}

    c = lambda m, req=b"": call(child, "IpcChildService", m, req)
    p = lambda m, req=b"": call(parent, "IpcParentService", m, req)

    say(step="VpnState", **c("VpnState"))
    if sys.argv[3:] == ["probe"]:
        return
    ev = field(1, b"10.1.1.1") + field(1, b"10.1.1.2") + field(2, b"10.1.1.2") + field(3, b"10.1.1.3")
    say(step="RouterUnmanagedIpsUpdated", **c("RouterUnmanagedIpsUpdated", ev))
    say(step="VpnStart", **c("VpnStart"))
    say(step="VpnStateOn", **c("VpnState"))
    say(step="VpnStop", **c("VpnStop"))

    say(step="RouterGetOptions", **p("RouterGetOptions"))
    say(step="RouterGetUnmanagedIps", **p("RouterGetUnmanagedIps"))
    say(step="DnsStart", **p("DnsStart"))
    say(step="DnsConfigureFromSystem", **p("DnsConfigureFromSystem"))
    say(step="VpnStateUpdated", **p("VpnStateUpdated", varint(1 << 3 | 0) + varint(2)))

    stream = child.unary_stream("/vyr.ipc.IpcChildService/Connect")(b"")
    say(step="connect-open")
    sys.stdin.readline()
    stream.cancel()
    say(step="connect-closed", code=stream.code().name)

    say(step="Stop", **c("Stop"))


if __name__ == "__main__":
    main()
