#!/usr/bin/env python3
"""Writes each image of the product icon as a PNG for the desktop's icon theme.

    python3 packaging/ico_to_png.py ICO OUTDIR NAME

makes OUTDIR/<size>x<size>/apps/NAME.png for every size the icon holds, so
the menu shows the same pixels as the Windows build and the tray. The .ico
is the one source of the artwork (src/embedded/app_icon.py draws it); its
images are 32-bit BGRA bitmaps, or PNGs, which are copied as they are.
Standard library only.
"""
import os
import struct
import sys
import zlib


def png(width, height, rows):
    """A PNG of RGBA rows, top-down."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(r) for r in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def bitmap_to_png(data, width):
    header_size, bw, bh, _, bpp = struct.unpack_from("<IiiHH", data, 0)
    if bpp != 32 or bw != width:
        raise ValueError(f"{width}px image: {bpp}-bit {bw}x{bh // 2}, expected 32-bit {width}x{width}")
    height = bh // 2  # the AND mask's rows are counted in the header's height
    stride = width * 4
    pixels = data[header_size:header_size + stride * height]
    rows = []
    for y in range(height - 1, -1, -1):  # stored bottom-up
        src = pixels[y * stride:(y + 1) * stride]
        row = bytearray(stride)
        row[0::4], row[1::4], row[2::4], row[3::4] = src[2::4], src[1::4], src[0::4], src[3::4]
        rows.append(row)
    return png(width, height, rows)


def main(ico_path, out_dir, name):
    data = open(ico_path, "rb").read()
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if reserved != 0 or kind != 1 or count == 0:
        sys.exit(f"{ico_path}: not an icon file")
    for i in range(count):
        width, height, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        width, height = width or 256, height or 256
        image = data[offset:offset + size]
        out = image if image.startswith(b"\x89PNG") else bitmap_to_png(image, width)
        folder = os.path.join(out_dir, f"{width}x{height}", "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".png"), "wb") as f:
            f.write(out)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__.strip().splitlines()[2].strip())
    main(*sys.argv[1:])
