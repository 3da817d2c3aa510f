#!/usr/bin/python3
"""Writes the runner's icon (resource 101) as a .ico file: the product's round mark at 16, 32
and 48 pixels, 32-bit images drawn here so no binary sits in the tree.

  icon_windows.py OUT.ico
"""
import struct
import sys


def image(size):
    # A filled disc in the brand's blue on a transparent ground, its edge smoothed.
    rows = []
    r = size / 2.0
    for y in range(size - 1, -1, -1):  # bottom-up, as a DIB is stored
        row = b""
        for x in range(size):
            d = ((x + 0.5 - r) ** 2 + (y + 0.5 - r) ** 2) ** 0.5
            alpha = max(0.0, min(1.0, r - 0.5 - d + 0.5))
            row += struct.pack("BBBB", 0xE0, 0x8A, 0x2B, int(alpha * 255))
        rows.append(row)
    pixels = b"".join(rows)
    mask = b"\0" * (((size + 31) // 32) * 4 * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + mask


def main(out):
    sizes = (16, 32, 48)
    images = [image(s) for s in sizes]
    data = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, img in zip(sizes, images):
        data += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    with open(out, "wb") as f:
        f.write(data + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1])
