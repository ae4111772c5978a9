#!/usr/bin/env python3
"""Draws the application icon and writes it as app_icon.ico beside this file.

The artwork: a feather crossing a rounded blue tile, the quill running from
the lower left to the upper right. Every size is drawn from the same shapes
at its own resolution (4x4 samples a pixel), so the small sizes stay sharp
instead of being scaled down from the large one.

The file is a plain ICO: one directory, then per image a BITMAPINFOHEADER,
32-bit BGRA rows bottom-up (straight alpha) and the 1-bit AND mask, which
marks the fully transparent pixels for readers that ignore alpha.

Standard library only:  python3 src/embedded/app_icon.py
"""
import math
import os
import struct

SIZES = (16, 24, 32, 48, 64)
SAMPLES = 4

TOP = (0x2B, 0x8C, 0xE6)      # tile gradient, upper left
BOTTOM = (0x0E, 0x3F, 0x9C)   # tile gradient, lower right
FEATHER = (0xFF, 0xFF, 0xFF)
VANE_SHADE = (0xD6, 0xE8, 0xFA)


def rounded_square(x, y, half, radius):
    """Signed distance to a square of half-size `half` centred on 0 with round corners."""
    qx, qy = abs(x) - half + radius, abs(y) - half + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def lens(u, v, length, width):
    """Signed distance (approximate) to a lens along the u axis: the meet of two discs."""
    # Two discs whose chord is the lens' length and whose sagitta is half its width.
    h = width / 2.0
    r = (length * length / 4.0 + h * h) / (2.0 * h)
    d = r - h
    return max(math.hypot(u, v - d) - r, math.hypot(u, v + d) - r)


def shade(x, y):
    """Colour (r, g, b, a) in 0..1 of the point (x, y), both in -1..1 with y upwards."""
    inside_tile = rounded_square(x, y, 0.94, 0.34) <= 0.0
    if not inside_tile:
        return None
    # Rotate so that u runs along the quill (lower left to upper right).
    c = math.sqrt(0.5)
    u, v = (x + y) * c, (y - x) * c
    # The vane sits a little above the tile's centre along the quill.
    fu, fv = u - 0.12, v
    in_vane = lens(fu, fv, 1.55, 0.62) <= 0.0
    on_quill = abs(v) <= 0.045 and -0.86 <= u <= 0.80
    # Barb notches: two slanted cuts on the upper side, one on the lower.
    notch = False
    for at, side in ((0.05, 1), (0.38, 1), (0.22, -1)):
        a = fu - at - side * 0.55 * fv
        if abs(a) <= 0.035 and side * fv > 0.02:
            notch = True
    if on_quill:
        return FEATHER
    if in_vane and not notch:
        return FEATHER if fv >= 0 else VANE_SHADE
    t = min(max((x - y + 2.0) / 4.0, 0.0), 1.0)
    return tuple(round(TOP[i] + (BOTTOM[i] - TOP[i]) * t) for i in range(3))


def render(size):
    """Rows top-down of (b, g, r, a) bytes for one size."""
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = ((px + (sx + 0.5) / SAMPLES) / size) * 2.0 - 1.0
                    y = 1.0 - ((py + (sy + 0.5) / SAMPLES) / size) * 2.0
                    col = shade(x, y)
                    if col is None:
                        continue
                    hits += 1
                    for i in range(3):
                        acc[i] += col[i]
            if hits == 0:
                row += bytes(4)
                continue
            r, g, b = (round(acc[i] / hits) for i in range(3))
            row += bytes((b, g, r, round(255 * hits / (SAMPLES * SAMPLES))))
        rows.append(bytes(row))
    return rows


def image(size):
    rows = render(size)
    xor = b"".join(reversed(rows))
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(stride)
        for px in range(size):
            if row[px * 4 + 3] == 0:
                line[px // 8] |= 0x80 >> (px % 8)
        mask += line
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    return header + xor + bytes(mask)


def ico():
    images = [image(s) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "app_icon.ico")
    data = ico()
    with open(path, "wb") as f:
        f.write(data)
    print("%s: %d bytes" % (path, len(data)))
