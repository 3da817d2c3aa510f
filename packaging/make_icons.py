#!/usr/bin/env python3
"""Draws the app's icon from the emblem of app/look/art/make_emblem.py: the shield and its Q
in the accent colour on a rounded tile of the page colour. Writes the hicolor tree:

    python3 packaging/make_icons.py OUT_DIR    # OUT_DIR/hicolor/NxN/apps/quarlo.png, scalable/apps/quarlo.svg
    python3 packaging/make_icons.py --ico FILE # the Windows icon (16, 32 and 48 px) of the installer

Large sizes keep the emblem's dotted texture; at small sizes the dots would blur into grey,
so they show the rim, the ring and the tail as solid strokes.
"""
import math
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "look", "art"))
import make_emblem as emblem  # noqa: E402

SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
PAGE = (0x08, 0x09, 0x0B)
ACCENT = (0xCF, 0xE6, 0xFF)
# The emblem's 76 x 60 grid sits centred on the tile with this much of the side for its height.
GRID_SHARE = 0.80
CORNER_SHARE = 0.18
DOTTED_FROM = 128


def solid_lit(x, y):
    """The emblem's strokes without the hatching, on continuous grid coordinates."""
    rim = emblem.inside_shield(x, y) and not emblem.inside_shield(x, y, 3.4)
    cx, cy = 37.5, 27.0
    r = math.hypot(x - cx, (y - cy) * 1.05)
    ring = 8.5 <= r <= 13.5
    tx, ty = x - (cx + 4.0), y - (cy + 5.0)
    along = (tx + ty) / math.sqrt(2.0)
    across = (tx - ty) / math.sqrt(2.0)
    return rim or ring or (0.0 <= along <= 17.0 and abs(across) <= 3.0)


def tile_coverage(px, py, size):
    """How much of the rounded tile covers the point (px, py), in pixels of a size-wide image."""
    radius = size * CORNER_SHARE
    dx = max(radius - px, 0.0, px - (size - radius))
    dy = max(radius - py, 0.0, py - (size - radius))
    return 1.0 if math.hypot(dx, dy) <= radius else 0.0


def grid_of(size):
    scale = size * GRID_SHARE / emblem.HALF_ROWS
    left = (size - emblem.COLS * scale) / 2.0
    top = (size - emblem.HALF_ROWS * scale) / 2.0
    return scale, left, top


def render(size):
    """The icon as size rows of RGBA bytes, top row first."""
    scale, left, top = grid_of(size)
    dotted = size >= DOTTED_FROM
    lit_points = set()
    if dotted:
        lit_points = {(x, y) for y in range(emblem.HALF_ROWS) for x in range(emblem.COLS) if emblem.point_lit(x, y)}
    steps = 4
    rows = []
    for j in range(size):
        row = bytearray()
        for i in range(size):
            tile = lit = 0
            for sj in range(steps):
                for si in range(steps):
                    px, py = i + (si + 0.5) / steps, j + (sj + 0.5) / steps
                    if not tile_coverage(px, py, size):
                        continue
                    tile += 1
                    gx, gy = (px - left) / scale, (py - top) / scale
                    if dotted:
                        cell = (round(gx), round(gy))
                        on = cell in lit_points and math.hypot(gx - cell[0], gy - cell[1]) <= 0.45
                    else:
                        on = solid_lit(gx, gy)
                    lit += on
            n = steps * steps
            a = tile / n
            mix = lit / tile if tile else 0.0
            color = [round(PAGE[k] + (ACCENT[k] - PAGE[k]) * mix) for k in range(3)]
            row += bytes(color + [round(a * 255)])
        rows.append(bytes(row))
    return rows


def png(size):
    width = height = size
    raw = b"".join(b"\x00" + row for row in render(size))  # each row with filter "none"

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def svg():
    size = 256
    scale, left, top = grid_of(size)
    dots = []
    for y in range(emblem.HALF_ROWS):
        for x in range(emblem.COLS):
            if emblem.point_lit(x, y):
                cx, cy, r = left + x * scale + scale / 2, top + y * scale + scale / 2, 0.45 * scale
                dots.append(f"M{cx - r:.2f} {cy:.2f}a{r:.2f} {r:.2f} 0 1 0 {2 * r:.2f} 0a{r:.2f} {r:.2f} 0 1 0 {-2 * r:.2f} 0z")
    hexa = lambda c: "#%02x%02x%02x" % c  # noqa: E731
    corner = size * CORNER_SHARE
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" viewBox="0 0 {size} {size}">\n'
            f'<rect width="{size}" height="{size}" rx="{corner:.1f}" fill="{hexa(PAGE)}"/>\n'
            f'<path fill="{hexa(ACCENT)}" d="{"".join(dots)}"/>\n'
            "</svg>\n")


def ico(sizes=(16, 32, 48)):
    """A Windows icon of 32-bit bitmaps (the form every Windows and NSIS read)."""
    images = []
    for size in sizes:
        rows = render(size)
        pixels = b"".join(bytes(row[i + k] for i in range(0, len(row), 4) for k in (2, 1, 0, 3))
                          for row in reversed(rows))  # bottom-up BGRA
        mask = bytes(((size + 31) // 32) * 4 * size)  # all opaque; the alpha channel decides
        header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
        images.append((size, header + pixels + mask))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--ico":
        write(sys.argv[2], ico())
        return
    if len(sys.argv) != 2:
        sys.exit("make_icons.py OUT_DIR | --ico FILE")
    out = os.path.join(sys.argv[1], "hicolor")
    for size in SIZES:
        write(os.path.join(out, f"{size}x{size}", "apps", "quarlo.png"), png(size))
    write(os.path.join(out, "scalable", "apps", "quarlo.svg"), svg().encode())


if __name__ == "__main__":
    main()
