#!/usr/bin/python3
"""Independent gRPC peer for the runtime's interop tests (python3-grpcio).

  interop_peer.py server [--strict-pings]   serves rpctest.Echo, prints "port N"
  interop_peer.py client HOST:PORT          calls our server, prints "ok <check>"

The message classes are generated at test time with protoc into $PEER_GEN.
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.environ["PEER_GEN"])
import grpc  # noqa: E402
import echo_pb2  # noqa: E402

UNARY = "/rpctest.Echo/Unary"
STREAM = "/rpctest.Echo/Stream"


def code_of(n):
    for c in grpc.StatusCode:
        if c.value[0] == n:
            return c
    return grpc.StatusCode.UNKNOWN


class Echo(grpc.GenericRpcHandler):
    def service(self, details):
        if details.method == UNARY:
            return grpc.unary_unary_rpc_method_handler(
                self.unary, request_deserializer=echo_pb2.EchoReq.FromString,
                response_serializer=echo_pb2.EchoRes.SerializeToString)
        if details.method == STREAM:
            return grpc.unary_stream_rpc_method_handler(
                self.stream, request_deserializer=echo_pb2.EchoReq.FromString,
                response_serializer=echo_pb2.EchoRes.SerializeToString)
        return None

    def unary(self, req, ctx):
        if req.delay_ms:
            deadline = time.time() + req.delay_ms / 1000
            while time.time() < deadline and ctx.is_active():
                time.sleep(0.01)
        if req.fail_code:
            ctx.abort(code_of(req.fail_code), req.fail_message)
        res = echo_pb2.EchoRes(text=req.text, blob=req.blob)
        for k, v in ctx.invocation_metadata():
            res.metadata.append((k + "=").encode() + (v if isinstance(v, bytes) else v.encode()))
        ctx.set_trailing_metadata((("x-trailer", "t1"),))
        return res

    def stream(self, req, ctx):
        for i in range(req.count):
            if req.fail_after and i == req.fail_after:
                ctx.abort(code_of(req.fail_code), req.fail_message)
            yield echo_pb2.EchoRes(text=req.text, index=i, blob=req.blob)
            if req.delay_ms:
                time.sleep(req.delay_ms / 1000)
        if req.count == 0 and req.delay_ms:
            while ctx.is_active():
                time.sleep(0.01)


def serve(args):
    opts = [("grpc.max_receive_message_length", 8 << 20), ("grpc.max_send_message_length", 8 << 20)]
    if "--strict-pings" in args:
        opts += [("grpc.http2.min_ping_interval_without_data_ms", 300000), ("grpc.http2.max_ping_strikes", 2)]
    port = 0
    for a in args:
        if a.startswith("--port="):
            port = int(a.split("=", 1)[1])
    from concurrent import futures
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16), handlers=[Echo()], options=opts,
                         compression=grpc.Compression.Gzip if "--gzip" in args else None)
    port = server.add_insecure_port("127.0.0.1:%d" % port)
    server.start()
    print("port %d" % port, flush=True)
    # Stops gracefully (GOAWAY, in-flight calls finish) when stdin says so.
    line = sys.stdin.readline()
    if line.startswith("stop"):
        grace = float(line.split()[1]) if len(line.split()) > 1 else None
        server.stop(grace).wait()
    else:
        server.stop(None).wait()


def check(name, cond, detail=""):
    if not cond:
        print("FAIL %s %s" % (name, detail), flush=True)
        sys.exit(1)
    print("ok %s" % name, flush=True)


def client(target):
    ch = grpc.insecure_channel(target, options=[("grpc.max_receive_message_length", 8 << 20)])
    unary = ch.unary_unary(UNARY, request_serializer=echo_pb2.EchoReq.SerializeToString,
                           response_deserializer=echo_pb2.EchoRes.FromString)
    stream = ch.unary_stream(STREAM, request_serializer=echo_pb2.EchoReq.SerializeToString,
                             response_deserializer=echo_pb2.EchoRes.FromString)

    res, call = unary.with_call(echo_pb2.EchoReq(text="hello"), metadata=(("x-key", "v1"), ("x-bin-bin", b"\x00\xff")),
                                timeout=10)
    check("unary", res.text == "hello")
    check("metadata", b"x-key=v1" in res.metadata and b"x-bin-bin=\x00\xff" in res.metadata, repr(res.metadata))
    check("trailers", ("x-trailer", "t1") in tuple(call.trailing_metadata()), repr(call.trailing_metadata()))

    got = [m.index for m in stream(echo_pb2.EchoReq(text="s", count=100), timeout=10)]
    check("stream", got == list(range(100)))

    try:
        unary(echo_pb2.EchoReq(fail_code=5, fail_message="未找到 – not found"), timeout=10)
        check("status", False)
    except grpc.RpcError as e:
        check("status", e.code() == grpc.StatusCode.NOT_FOUND and e.details() == "未找到 – not found",
              "%s %r" % (e.code(), e.details()))

    try:
        list(stream(echo_pb2.EchoReq(count=5, fail_after=2, fail_code=16, fail_message="expired"), timeout=10))
        check("stream-error", False)
    except grpc.RpcError as e:
        check("stream-error", e.code() == grpc.StatusCode.UNAUTHENTICATED and e.details() == "expired")

    t0 = time.time()
    try:
        unary(echo_pb2.EchoReq(delay_ms=5000), timeout=0.3)
        check("deadline", False)
    except grpc.RpcError as e:
        check("deadline", e.code() == grpc.StatusCode.DEADLINE_EXCEEDED and time.time() - t0 < 3, str(e.code()))

    fut = unary.future(echo_pb2.EchoReq(delay_ms=5000), timeout=10)
    time.sleep(0.1)
    fut.cancel()
    check("cancel", fut.cancelled())

    big = b"x" * (3 << 20)
    res = unary(echo_pb2.EchoReq(blob=big), timeout=10)
    check("big", res.blob == big)

    res = unary(echo_pb2.EchoReq(text="gz", blob=b"y" * 100000), timeout=10, compression=grpc.Compression.Gzip)
    check("gzip", res.text == "gz" and len(res.blob) == 100000)

    try:
        ch.unary_unary("/rpctest.Echo/Missing")(b"", timeout=10)
        check("unimplemented", False)
    except grpc.RpcError as e:
        check("unimplemented", e.code() == grpc.StatusCode.UNIMPLEMENTED)

    health = ch.unary_unary("/grpc.health.v1.Health/Check")
    check("health", health(b"", timeout=10) == b"\x08\x01")
    try:
        health(b"\x0a\x07missing", timeout=10)
        check("health-unknown", False)
    except grpc.RpcError as e:
        check("health-unknown", e.code() == grpc.StatusCode.NOT_FOUND)

    # Many calls at once over the one connection.
    results = []
    def one(i):
        results.append(unary(echo_pb2.EchoReq(text=str(i)), timeout=10).text == str(i))
    threads = [threading.Thread(target=one, args=(i,)) for i in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check("concurrent", len(results) == 32 and all(results))
    print("done", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "server":
        serve(sys.argv[2:])
    else:
        client(sys.argv[2])
