#!/usr/bin/env python3
"""Draws the app's icons (a teal ring on the app's dark square) and writes the five icon files
next to this script: icon.png (512 x 512), 32x32.png, 128x128.png, 128x128@2x.png and icon.icns.
Standard library only; run it again after changing the drawing."""
import math
import os
import struct
import zlib

BG = (0x0A, 0x0C, 0x10)
RING = (0x2E, 0xC4, 0xB6)
DOT = (0xE8, 0xF1, 0xF2)


def coverage(d, edge):
    """How much of a pixel at signed distance d lies inside an edge (anti-aliased over 1 px)."""
    return max(0.0, min(1.0, 0.5 - d * edge))


def draw(size):
    s = size / 512.0
    half = size / 2.0
    rows = []
    for y in range(size):
        row = bytearray([0])  # PNG filter: none
        for x in range(size):
            px, py = x + 0.5 - half, y + 0.5 - half
            # Rounded square, corner radius 96.
            r = 96 * s
            qx, qy = abs(px) - (240 * s - r), abs(py) - (240 * s - r)
            d_square = math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - r
            a = coverage(d_square, 1.0)
            dist = math.hypot(px, py)
            ring = coverage(abs(dist - 150 * s) - 34 * s, 1.0)
            # The tail of the Q: a bar on the diagonal out of the ring's lower right.
            t = max(95 * s, min(215 * s, (px + py) / 2))
            tail = coverage(math.hypot(px - t, py - t) - 30 * s, 1.0)
            dot = coverage(dist - 46 * s, 1.0)
            col = list(BG)
            for layer, c in ((max(ring, tail), RING), (dot, DOT)):
                col = [round(col[i] * (1 - layer) + c[i] * layer) for i in range(3)]
            row += bytes(col + [round(255 * a)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(draw(size), 9)) + chunk(b"IEND", b""))


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    images = {n: png(n) for n in (32, 128, 256, 512)}
    files = {
        "icon.png": images[512],
        "32x32.png": images[32],
        "128x128.png": images[128],
        "128x128@2x.png": images[256],
        "icon.icns": icns([(b"ic07", images[128]), (b"ic08", images[256]), (b"ic09", images[512])]),
    }
    for name, data in files.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
