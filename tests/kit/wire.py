"""Protocol Buffers wire form by hand, for the few-field messages the tests
send and read (no generated code, so that a peer is written by nobody here),
and the plugin mode's frames: a 2-byte big-endian length, then a
vyr.plugin.v1.Payload."""
import struct

START, RESTART, STOP, COMMAND, HEARTBEAT = 0, 1, 2, 3, 4


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def varint_at(buf, i):
    """(value, index after it) of the varint at buf[i]."""
    n, shift = 0, 0
    while True:
        b = buf[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def field(num, data):
    """A length-delimited field."""
    return varint(num << 3 | 2) + varint(len(data)) + data


def int_field(num, n):
    return varint(num << 3) + varint(n)


def fields(buf):
    """A message as {field number: [values]}: ints for varints, bytes otherwise."""
    out, i = {}, 0
    while i < len(buf):
        key, i = varint_at(buf, i)
        wire = key & 7
        if wire == 0:
            v, i = varint_at(buf, i)
        elif wire == 2:
            n, i = varint_at(buf, i)
            v, i = buf[i:i + n], i + n
        elif wire == 1:
            v, i = buf[i:i + 8], i + 8
        elif wire == 5:
            v, i = buf[i:i + 4], i + 4
        else:
            raise ValueError("wire type %d" % wire)
        out.setdefault(key >> 3, []).append(v)
    return out


def encode_payload(ptype, data):
    raw = data.encode()
    return (int_field(1, ptype) if ptype else b"") + (field(2, raw) if raw else b"")


def decode_payload(buf):
    f = fields(buf)
    for num in f:
        if num not in (1, 2):
            raise ValueError("unexpected field %d" % num)
    return f.get(1, [0])[-1], f.get(2, [b""])[-1].decode()


def frame(payload):
    return struct.pack(">H", len(payload)) + payload
