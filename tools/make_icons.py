#!/usr/bin/env python3
"""Draws the application's icons into ui/: icon.png, icon-light.png and icon.ico, and the phone page's
icon-192.png, icon-512.png and apple-touch-icon.png.

The mark is a honeycomb of seven hexagonal cells on a rounded square. Shapes are described by signed
distances, so each size is drawn afresh rather than scaled down, and only the pixels an edge crosses
are supersampled. Standard library only:  python3 tools/make_icons.py
"""
import math
import struct
import zlib
from pathlib import Path

DARK = (0x1C, 0x1C, 0x1B)
HONEY = (0xF2, 0xC1, 0x4E)
ICO_SIZES = (16, 20, 24, 32, 40, 48, 64, 128, 256)
SUBSAMPLES = 5  # per axis, for pixels on an edge

# In units of the icon's side, origin at its centre.
SQUARE_HALF, SQUARE_RADIUS = 0.47, 0.21
CELL_APOTHEM, CELL_GAP, CELL_ROUNDING = 0.092, 0.026, 0.018
CELL_STEP = 2 * CELL_APOTHEM + CELL_GAP
# Pointy-top cells share flat sides, so the neighbours of the middle cell lie every 60 degrees from 0.
CELLS = [(0.0, 0.0)] + [(CELL_STEP * math.cos(math.radians(a)), CELL_STEP * math.sin(math.radians(a)))
                        for a in range(0, 360, 60)]


def rounded_square(x, y):
    qx, qy = abs(x) - (SQUARE_HALF - SQUARE_RADIUS), abs(y) - (SQUARE_HALF - SQUARE_RADIUS)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - SQUARE_RADIUS


def hexagon(x, y, apothem):
    """Exact distance to a pointy-top hexagon; x and y are swapped into the flat-top form."""
    kx, ky, kz = -0.866025404, 0.5, 0.577350269
    px, py = abs(y), abs(x)
    d = 2 * min(kx * px + ky * py, 0.0)
    px, py = px - d * kx, py - d * ky
    px -= max(-kz * apothem, min(px, kz * apothem))
    py -= apothem
    return math.hypot(px, py) * (1 if py > 0 else -1)


def hive(x, y):
    inner = CELL_APOTHEM - CELL_ROUNDING
    return min(hexagon(x - cx, y - cy, inner) for cx, cy in CELLS) - CELL_ROUNDING


def draw(size, ground, mark):
    """Rows of RGBA bytes: the mark over the ground, straight (not premultiplied) alpha."""
    pixel = 1.0 / size
    rows = []
    for j in range(size):
        row = bytearray()
        for i in range(size):
            x, y = (i + 0.5) * pixel - 0.5, (j + 0.5) * pixel - 0.5
            near_edge = abs(rounded_square(x, y)) < pixel or abs(hive(x, y)) < pixel
            n = SUBSAMPLES if near_edge else 1
            covered_ground = covered_mark = 0
            for sj in range(n):
                for si in range(n):
                    sx, sy = x + ((si + 0.5) / n - 0.5) * pixel, y + ((sj + 0.5) / n - 0.5) * pixel
                    if rounded_square(sx, sy) > 0:
                        continue
                    if hive(sx, sy) <= 0:
                        covered_mark += 1
                    else:
                        covered_ground += 1
            covered = covered_ground + covered_mark
            if covered == 0:
                row += b"\0\0\0\0"
                continue
            colour = (round((g * covered_ground + m * covered_mark) / covered) for g, m in zip(ground, mark))
            row += bytes(colour)
            row.append(round(255 * covered / (n * n)))
        rows.append(bytes(row))
    return rows


def png(rows):
    """An RGBA PNG, each row filtered the way that leaves it smallest, as encoders commonly judge it."""
    height, width = len(rows), len(rows[0]) // 4
    previous = bytes(len(rows[0]))
    body = bytearray()
    for row in rows:
        candidates = [bytes([f]) + filtered(f, row, previous) for f in range(5)]
        body += min(candidates, key=lambda c: sum(b if b < 128 else 256 - b for b in c[1:]))
        previous = row
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(body), 9))
            + chunk(b"IEND", b""))


def filtered(kind, row, up):
    out = bytearray(len(row))
    for k, value in enumerate(row):
        left = row[k - 4] if k >= 4 else 0
        corner = up[k - 4] if k >= 4 else 0
        if kind == 0:
            guess = 0
        elif kind == 1:
            guess = left
        elif kind == 2:
            guess = up[k]
        elif kind == 3:
            guess = (left + up[k]) // 2
        else:
            p = left + up[k] - corner
            pa, pb, pc = abs(p - left), abs(p - up[k]), abs(p - corner)
            guess = left if pa <= pb and pa <= pc else up[k] if pb <= pc else corner
        out[k] = (value - guess) & 0xFF
    return bytes(out)


def ico(images):
    """The ICO container holding PNG images; a side of 256 is written as 0."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        side = size % 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return header + entries + data


def main():
    ui = Path(__file__).resolve().parent.parent / "ui"
    (ui / "icon.png").write_bytes(png(draw(256, DARK, HONEY)))
    (ui / "icon-light.png").write_bytes(png(draw(256, HONEY, DARK)))
    (ui / "icon.ico").write_bytes(ico([(s, png(draw(s, DARK, HONEY))) for s in ICO_SIZES]))
    for name, size in (("icon-192.png", 192), ("icon-512.png", 512), ("apple-touch-icon.png", 180)):
        (ui / name).write_bytes(png(draw(size, DARK, HONEY)))


if __name__ == "__main__":
    main()
