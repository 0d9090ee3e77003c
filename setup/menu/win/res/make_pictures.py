#!/usr/bin/env python3
"""Draws the setup menu's pictures and icon into a directory: 24-bit BMP files in the sizes
the page layout uses, and a 16 and 32 pixel icon. Usage: make_pictures.py OUT_DIR"""
import math
import struct
import sys
from pathlib import Path


def bmp(width, height, pixel):
    """A bottom-up 24-bit BMP; pixel(x, y) gives (r, g, b) with y from the top."""
    row_size = (width * 3 + 3) & ~3
    rows = []
    for y in range(height - 1, -1, -1):
        row = bytearray()
        for x in range(width):
            r, g, b = pixel(x, y)
            row += bytes((b, g, r))
        row += b"\0" * (row_size - len(row))
        rows.append(bytes(row))
    data = b"".join(rows)
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    return header + info + data


def icon(sizes, pixel):
    """An icon file of 32-bit images; pixel(x, y, size) gives (r, g, b, a)."""
    images = []
    for size in sizes:
        data = bytearray()
        for y in range(size - 1, -1, -1):
            for x in range(size):
                r, g, b, a = pixel(x, y, size)
                data += bytes((b, g, r, a))
        mask = b"\0" * (((size + 31) // 32) * 4 * size)
        info = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(data) + len(mask),
                           0, 0, 0, 0)
        images.append(info + bytes(data) + mask)
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))


NAVY = (16, 40, 96)
TEAL = (24, 140, 150)
SKY = (200, 228, 245)
WHITE = (255, 255, 255)
GOLD = (240, 180, 40)


def header(width, height, rings):
    """A sky-to-navy band with interlocking rings: servers watching each other."""
    def pixel(x, y):
        base = mix(SKY, NAVY, (x / width) * 0.7 + (y / height) * 0.3)
        for i in range(rings):
            cx = width * (0.2 + 0.6 * i / max(1, rings - 1))
            cy = height * 0.5
            d = math.hypot(x - cx, y - cy)
            radius = height * 0.32
            if abs(d - radius) < max(2.0, height * 0.04):
                return mix(WHITE, GOLD, i / max(1, rings - 1))
        return base
    return pixel


def marker(x, y):
    """A right-pointing arrow head on teal."""
    w, h = 29, 27
    mid = (h - 1) / 2
    inside = x >= 6 and x <= w - 6 and abs(y - mid) <= (w - 6 - x) * mid / (w - 12)
    return GOLD if inside else TEAL


def footer(x, y):
    return mix(NAVY, TEAL, x / 603) if y > 1 else GOLD


def icon_pixel(x, y, size):
    c = (size - 1) / 2
    d = math.hypot(x - c, y - c)
    if d > size / 2:
        return (0, 0, 0, 0)
    if d > size * 0.32:
        return NAVY + (255,)
    return marker_like(x, y, size)


def marker_like(x, y, size):
    c = (size - 1) / 2
    inside = abs(y - c) <= (size * 0.7 - x) * 0.5 and x >= size * 0.3
    return (GOLD if inside else TEAL) + (255,)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    pictures = {
        "header_small_en.bmp": (270, 150, header(270, 150, 2)),
        "header_small_jp.bmp": (300, 60, header(300, 60, 3)),
        "header_wide_en.bmp": (400, 100, header(400, 100, 3)),
        "header_wide_jp.bmp": (410, 70, header(410, 70, 4)),
        "marker.bmp": (29, 27, marker),
        "footer.bmp": (604, 23, footer),
    }
    for name, (w, h, pixel) in pictures.items():
        (out / name).write_bytes(bmp(w, h, pixel))
    (out / "menu.ico").write_bytes(icon((16, 32), icon_pixel))


if __name__ == "__main__":
    main()
