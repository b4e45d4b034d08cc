#!/usr/bin/env python3
"""Writes the program's icon (a receipt on a blue square, 16, 32 and 48
pixels, 32-bit colour) as a Windows .ico file: make_icon.py OUT."""
import struct
import sys


def pixel(x, y, n):
    # In units of the icon's size, so every size draws the same picture.
    u, v = (x + 0.5) / n, (y + 0.5) / n
    r = 0.18  # corner radius of the blue square
    cx, cy = min(max(u, r), 1 - r), min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    if 0.28 <= u <= 0.72 and 0.16 <= v <= 0.84:
        # Lines of print on the receipt, a torn edge at its foot.
        if v > 0.78 and int(u * n * 2) % 2 == 0:
            return (33, 99, 189, 255)
        line = int((v - 0.16) * n) % 3 == 2 and 0.34 <= u <= 0.66 and v < 0.7
        return (90, 90, 90, 255) if line else (250, 250, 250, 255)
    return (33, 99, 189, 255)


def image(n):
    rows = []
    for y in reversed(range(n)):  # bottom-up
        rows.append(b"".join(struct.pack("<BBBB", b, g, r, a) for (r, g, b, a) in (pixel(x, y, n) for x in range(n))))
    mask_row = ((n + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + b"".join(rows) + b"\0" * (mask_row * n)


def main():
    sizes = [16, 32, 48]
    images = [image(n) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for n, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", n, n, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


main()
