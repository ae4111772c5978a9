"""Load for the reliability suite: an echo service and two kinds of client
load, each in a process of its own so that the test's own process stays free
to watch the client.

  loadgen.py echo
      a TCP echo service on 127.0.0.1; prints "port N"
  loadgen.py held   --via V --target HOST:PORT --conns N --seconds S
      N connections held open for S seconds, each streaming random bytes both
      ways (a chunk every --interval seconds, echoed back), checked at the
      end by a SHA-256 digest of what went out against what came back
  loadgen.py churn  --via V --target HOST:PORT --rate R --seconds S
      R new connections a second for S seconds, each sending 32 bytes and
      checking their echo before closing

--target may list several HOST:PORT, separated by commas, taken in turn.
--via is "socks:HOST:PORT" (SOCKS5 CONNECT by name or IPv4) or "plain" (a
direct connect, for the VPN). Each load prints one JSON object on its last
line: counts of opened, completed and failed connections, failures by kind.
A held load prints "open" once every connection is up (or has failed), so a
test can sample the client at its peak.
"""
import argparse
import asyncio
import hashlib
import ipaddress
import json
import os
import random
import resource
import socket
import struct
import sys
import time


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# ---- echo service -----------------------------------------------------------------


async def echo_conn(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def echo_main():
    server = await asyncio.start_server(echo_conn, "127.0.0.1", 0, backlog=4096, reuse_address=True)
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


# ---- clients ----------------------------------------------------------------------


class Failure(Exception):
    def __init__(self, kind):
        super().__init__(kind)
        self.kind = kind


def socks_request(host, port):
    try:
        addr = ipaddress.IPv4Address(host)
        dst = b"\x01" + addr.packed
    except ValueError:
        dst = b"\x03" + bytes([len(host)]) + host.encode()
    return b"\x05\x01\x00" + b"\x05\x01\x00" + dst + struct.pack(">H", port)


async def read_socks_reply(reader):
    greet = await reader.readexactly(2)
    if greet != b"\x05\x00":
        raise Failure("socks-greeting")
    head = await reader.readexactly(4)
    if head[1] != 0:
        raise Failure("socks-reply-%d" % head[1])
    atyp = head[3]
    if atyp == 1:
        await reader.readexactly(4 + 2)
    elif atyp == 4:
        await reader.readexactly(16 + 2)
    elif atyp == 3:
        n = (await reader.readexactly(1))[0]
        await reader.readexactly(n + 2)
    else:
        raise Failure("socks-atyp")


async def open_conn(args, target):
    host, port = target.rsplit(":", 1)
    port = int(port)
    try:
        if args.via == "plain":
            reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), args.open_timeout)
        else:
            _, shost, sport = args.via.split(":")
            reader, writer = await asyncio.wait_for(asyncio.open_connection(shost, int(sport)), args.open_timeout)
            writer.write(socks_request(host, port))
            await asyncio.wait_for(read_socks_reply(reader), args.open_timeout)
    except asyncio.TimeoutError:
        raise Failure("open-timeout")
    except asyncio.IncompleteReadError:
        raise Failure("open-closed")
    except OSError as e:
        raise Failure("open-" + (errno_name(e) or "error"))
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            # Reset as soon as it opened (the transport has closed the
            # socket already): the first read tells.
            pass
    return reader, writer


def errno_name(e):
    import errno
    return errno.errorcode.get(e.errno, "").lower() if e.errno else ""


class Stats:
    def __init__(self):
        self.opened = 0
        self.completed = 0
        self.failed = 0
        self.kinds = {}
        self.bytes_up = 0
        self.bytes_down = 0

    def fail(self, kind):
        self.failed += 1
        self.kinds[kind] = self.kinds.get(kind, 0) + 1

    def result(self, **extra):
        out = dict(opened=self.opened, completed=self.completed, failed=self.failed, failures=self.kinds,
                   bytesUp=self.bytes_up, bytesDown=self.bytes_down)
        out.update(extra)
        return out


async def held_conn(args, target, stats, deadline, opened_evt, rng):
    try:
        reader, writer = await open_conn(args, target)
    except Failure as f:
        stats.fail(f.kind)
        opened_evt()
        return
    except Exception as e:
        stats.fail("open-" + type(e).__name__)
        opened_evt()
        return
    stats.opened += 1
    opened_evt()
    sent, got = hashlib.sha256(), hashlib.sha256()
    total = [0, 0]

    async def pump_in():
        while True:
            data = await reader.read(65536)
            if not data:
                raise Failure("closed-early")
            got.update(data)
            total[1] += len(data)
            if total[1] > total[0]:
                raise Failure("more-than-sent")

    reading = asyncio.ensure_future(pump_in())
    try:
        # Spread the first writes so that not every connection speaks at once.
        await asyncio.sleep(rng.random() * args.interval)
        while time.monotonic() < deadline and not reading.done():
            chunk = rng.randbytes(rng.randint(1, args.chunk))
            sent.update(chunk)
            total[0] += len(chunk)
            writer.write(chunk)
            await asyncio.wait_for(writer.drain(), args.io_timeout)
            await asyncio.sleep(args.interval * (0.5 + rng.random()))
        # Everything sent must come back.
        until = time.monotonic() + args.io_timeout
        while total[1] < total[0]:
            if reading.done():
                reading.result()
            if time.monotonic() > until:
                raise asyncio.TimeoutError()
            await asyncio.sleep(0.05)
        if reading.done():
            reading.result()
        if sent.digest() != got.digest():
            raise Failure("digest")
        stats.completed += 1
    except Failure as f:
        stats.fail(f.kind)
    except asyncio.TimeoutError:
        stats.fail("io-timeout")
    except (ConnectionError, OSError) as e:
        stats.fail("io-" + (errno_name(e) or "error"))
    except Exception as e:
        stats.fail("error-" + type(e).__name__)
    finally:
        stats.bytes_up += total[0]
        stats.bytes_down += total[1]
        if not reading.done():
            reading.cancel()
        try:
            await reading
        except BaseException:
            pass
        writer.close()


async def held_main(args):
    stats = Stats()
    rng = random.Random(args.seed)
    started = [0]
    announced = [False]

    def opened():
        started[0] += 1
        if started[0] == args.conns and not announced[0]:
            announced[0] = True
            print("open %d" % stats.opened, flush=True)

    t0 = time.monotonic()
    deadline = t0 + args.seconds
    tasks = []
    # Opened in batches, so that listen backlogs are not what is measured.
    for i in range(args.conns):
        target = args.targets[i % len(args.targets)]
        tasks.append(asyncio.ensure_future(held_conn(args, target, stats, deadline, opened,
                                                     random.Random(rng.random()))))
        if i % args.batch == args.batch - 1:
            await asyncio.sleep(args.batch_pause)
    left = deadline + args.open_timeout + 2 * args.io_timeout + 30 - time.monotonic()
    _, hung = await asyncio.wait(tasks, timeout=max(left, 1))
    for t in hung:
        stats.fail("hung")
        t.cancel()
    return stats.result(seconds=round(time.monotonic() - t0, 1))


async def churn_conn(args, target, stats, rng):
    try:
        reader, writer = await open_conn(args, target)
    except Failure as f:
        stats.fail(f.kind)
        return
    except Exception as e:
        stats.fail("open-" + type(e).__name__)
        return
    stats.opened += 1
    try:
        data = rng.randbytes(32)
        writer.write(data)
        back = await asyncio.wait_for(reader.readexactly(len(data)), args.io_timeout)
        if back != data:
            raise Failure("echo-mismatch")
        stats.completed += 1
    except Failure as f:
        stats.fail(f.kind)
    except asyncio.IncompleteReadError:
        stats.fail("closed-early")
    except asyncio.TimeoutError:
        stats.fail("io-timeout")
    except (ConnectionError, OSError) as e:
        stats.fail("io-" + (errno_name(e) or "error"))
    except Exception as e:  # counted, never left to die unseen in its task
        stats.fail("error-" + type(e).__name__)
    finally:
        writer.close()


async def churn_main(args):
    stats = Stats()
    rng = random.Random(args.seed)
    t0 = time.monotonic()
    n = int(args.rate * args.seconds)
    tasks = set()
    late = 0
    for i in range(n):
        at = t0 + i / args.rate
        wait = at - time.monotonic()
        if wait > 0:
            await asyncio.sleep(wait)
        elif wait < -1:
            late += 1
        t = asyncio.ensure_future(churn_conn(args, args.targets[i % len(args.targets)], stats,
                                             random.Random(rng.random())))
        tasks.add(t)
        t.add_done_callback(tasks.discard)
    # Every connection is bounded by its own timeouts; one that outlives
    # them all counts as hung, and the result is printed regardless.
    if tasks:
        pending = list(tasks)
        _, hung = await asyncio.wait(pending, timeout=args.open_timeout + args.io_timeout + 30)
        for t in hung:
            stats.fail("hung")
            t.cancel()
    elapsed = time.monotonic() - t0
    return stats.result(seconds=round(elapsed, 1), rate=round(n / elapsed, 1), late=late)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=("echo", "held", "churn"))
    p.add_argument("--via", default="plain")
    p.add_argument("--target")
    p.add_argument("--conns", type=int, default=100)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--rate", type=float, default=30)
    p.add_argument("--interval", type=float, default=1.0)
    p.add_argument("--chunk", type=int, default=2048)
    p.add_argument("--batch", type=int, default=100)
    p.add_argument("--batch-pause", type=float, default=0.2)
    p.add_argument("--open-timeout", type=float, default=30)
    p.add_argument("--io-timeout", type=float, default=30)
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args()
    args.targets = (args.target or "").split(",")
    raise_nofile()
    if args.mode == "echo":
        asyncio.run(echo_main())
        return
    result = asyncio.run(held_main(args) if args.mode == "held" else churn_main(args))
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
