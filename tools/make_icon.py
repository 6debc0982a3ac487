#!/usr/bin/env python3
"""Draws Cuewire's application icon and writes it as a Windows .ico holding seven 32-bit
PNG images of 16, 24, 32, 48, 64, 128 and 256 pixels.

The drawing: a dark rounded square with five level bars in teal and an amber cue dot, so it
reads as "audio with a marker" at any size. Everything is computed here; no image files or
libraries are used.

    python3 tools/make_icon.py OUT.ico
"""
import struct
import sys
import zlib

SIZES = [16, 24, 32, 48, 64, 128, 256]
BACKGROUND = (30, 27, 46)
BAR = (64, 201, 190)
CUE = (255, 179, 64)
BARS = [0.35, 0.6, 0.85, 0.55, 0.3]  # heights as a share of the drawing area


def inside(x, y):
    """The colour at a point of the unit square, or None outside the rounded square."""
    r = 0.18
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return None
    # the cue dot, top right
    if (x - 0.76) ** 2 + (y - 0.24) ** 2 <= 0.085 ** 2:
        return CUE
    # the bars, standing on a common base line
    left, width, gap = 0.17, 0.09, 0.045
    base = 0.82
    for i, h in enumerate(BARS):
        x0 = left + i * (width + gap)
        if x0 <= x <= x0 + width and base - h * 0.62 <= y <= base:
            return BAR
    return BACKGROUND


def render(size):
    """RGBA rows, each pixel sampled 4 x 4 times for smooth edges."""
    n = 4
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    c = inside((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 255
            hits = acc[3] / 255
            if hits:
                row += bytes([round(acc[0] / hits), round(acc[1] / hits), round(acc[2] / hits), round(acc[3] / (n * n))])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in render(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size == 256 else size  # 0 means 256 in an icon directory
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return header + entries + blobs


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as out:
        out.write(ico([(s, png(s)) for s in SIZES]))
