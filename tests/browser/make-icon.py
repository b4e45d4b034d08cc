#!/usr/bin/env python3
"""Draws the setup page's icon (a receipt on a lime tile) as a 48x48 RGBA PNG.

Usage: tests/browser/make-icon.py [OUT]   (default src/ui/static/icon.png)
Only the standard library: shapes are sampled 4x4 per pixel for smooth edges.
"""
import struct
import sys
import zlib

SIZE, SS = 48, 4
LIME, INK, PAPER = (132, 204, 22), (26, 46, 5), (255, 255, 255)


def inside_round_rect(x, y, x0, y0, x1, y1, r):
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def paper(x, y):
    # The receipt: a strip with a zigzag tear at the bottom.
    if not (14 <= x <= 34 and 8 <= y <= 40):
        return False
    tooth = 4.0
    phase = ((x - 14) % tooth) / tooth
    edge = 40 - 3 * (1 - abs(2 * phase - 1))
    return y <= edge


def ink(x, y):
    lines = [(13, 2.2, 30), (18.5, 1.6, 25), (22.5, 1.6, 30), (26.5, 1.6, 22), (31, 2.2, 30)]
    for top, h, right in lines:
        if 18 <= x <= right and top <= y <= top + h:
            return True
    return False


def pixel(px, py):
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SS):
        for sx in range(SS):
            x = px + (sx + 0.5) / SS
            y = py + (sy + 0.5) / SS
            if not inside_round_rect(x, y, 1, 1, 47, 47, 10):
                continue
            colour = INK if ink(x, y) else PAPER if paper(x, y) else LIME
            for i in range(3):
                acc[i] += colour[i]
            acc[3] += 1
    n = acc[3]
    if n == 0:
        return (0, 0, 0, 0)
    return (round(acc[0] / n), round(acc[1] / n), round(acc[2] / n), round(255 * n / (SS * SS)))


def png(rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "src/ui/static/icon.png"
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(out, "wb") as f:
        f.write(png(rows))
