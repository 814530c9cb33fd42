#!/usr/bin/env python3
"""Writes the dashboard's images: the product mark at every icon size (PNG), the two icon files,
the animated favicon (GIF), the logo and the loading animation (SVG). Drawn here from shapes, so
the folder holds no art from elsewhere. Run from anywhere; it writes beside its own folder."""
import math
import os
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLUE = (27, 79, 143)
LIGHT = (42, 125, 225)
WHITE = (255, 255, 255)


def mark(x, y, turn=0.0):
    """The mark on the unit square: a rounded blue tile with a white ring broken by a tail.
    Returns (r, g, b, a)."""
    cx, cy = x - 0.5, y - 0.5
    # Rounded tile.
    r = 0.18
    qx, qy = max(abs(cx) - (0.5 - r), 0), max(abs(cy) - (0.5 - r), 0)
    if qx * qx + qy * qy > r * r:
        return (0, 0, 0, 0)
    t = y
    base = tuple(int(BLUE[i] * t + LIGHT[i] * (1 - t)) for i in range(3))
    d = math.hypot(cx, cy)
    angle = (math.atan2(cy, cx) - turn) % (2 * math.pi)
    ring = 0.22 < d < 0.32 and not (0.55 < angle < 0.95)
    tail = abs((cx - cy) / math.sqrt(2)) < 0.045 and 0.12 < (cx + cy) / math.sqrt(2) < 0.40
    if ring or tail:
        return WHITE + (255,)
    return base + (255,)


def raster(w, h, fn, ss=3):
    rows = []
    for j in range(h):
        row = []
        for i in range(w):
            acc = [0, 0, 0, 0]
            for sj in range(ss):
                for si in range(ss):
                    p = fn((i + (si + 0.5) / ss) / w, (j + (sj + 0.5) / ss) / h)
                    a = p[3]
                    for k in range(3):
                        acc[k] += p[k] * a
                    acc[3] += a
            n = ss * ss
            a = acc[3] / n
            if a == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(int(acc[k] / acc[3]) for k in range(3)) + (int(round(a)),))
        rows.append(row)
    return rows


def png(rows):
    h, w = len(rows), len(rows[0])
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(sizes):
    images = [png(raster(s, s, mark)) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def gif(size, frames):
    """An animated GIF of the mark turning, with a 4-entry palette (blue, light blue, white, and
    a transparent one). Codes stay 9 bits wide: a clear code every 200 literals."""
    palette = [BLUE, LIGHT, WHITE, (0, 0, 0)]

    def index(px):
        if px[3] < 128:
            return 3
        best = min(range(3), key=lambda k: sum((px[c] - palette[k][c]) ** 2 for c in range(3)))
        return best

    def lzw(pixels):
        codes = []
        for n, p in enumerate(pixels):
            if n % 200 == 0:
                codes.append(256)
            codes.append(p)
        codes.append(257)
        bits, nbits, out = 0, 0, bytearray()
        for c in codes:
            bits |= c << nbits
            nbits += 9
            while nbits >= 8:
                out.append(bits & 0xFF)
                bits >>= 8
                nbits -= 8
        if nbits:
            out.append(bits & 0xFF)
        blocks = bytearray([8])
        for i in range(0, len(out), 255):
            part = out[i:i + 255]
            blocks += bytes([len(part)]) + part
        return bytes(blocks + b"\0")

    table = b"".join(bytes(c) for c in palette) + b"\0" * (3 * (256 - len(palette)))
    out = b"GIF89a" + struct.pack("<HHBBB", size, size, 0xF7, 0, 0) + table
    out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    for f in range(frames):
        turn = 2 * math.pi * f / frames
        rows = raster(size, size, lambda x, y: mark(x, y, turn))
        pixels = [index(px) for row in rows for px in row]
        out += b"\x21\xF9\x04" + struct.pack("<BHBB", 0x09, 10, 3, 0)
        out += b"\x2C" + struct.pack("<HHHHB", 0, 0, size, size, 0) + lzw(pixels)
    return out + b"\x3B"


def logo(w, h):
    """The mark on the left of a wide banner with three bars for the word beside it."""
    def fn(x, y):
        px, py = x * w, y * h
        if px < h:
            return mark(px / h, py / h)
        bar = int((py - 0.3 * h) // (0.16 * h))
        inside = 0 <= bar < 3 and ((py - 0.3 * h) % (0.16 * h)) < 0.09 * h
        end = h * 1.2 + (w - h * 1.4) * (1.0, 0.75, 0.5)[bar] if 0 <= bar < 3 else 0
        if inside and h * 1.2 < px < end:
            return BLUE + (255,)
        return (0, 0, 0, 0)
    return png(raster(w, h, fn, ss=2))


LOADER = """<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 0 48 48">
  <circle cx="24" cy="24" r="18" fill="none" stroke="#dfe6ee" stroke-width="5"/>
  <path d="M24 6 a18 18 0 0 1 18 18" fill="none" stroke="#2a7de1" stroke-width="5" stroke-linecap="round">
    <animateTransform attributeName="transform" type="rotate" from="0 24 24" to="360 24 24"
                      dur="0.9s" repeatCount="indefinite"/>
  </path>
</svg>
"""


def write(rel, data):
    path = os.path.join(ROOT, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    fav = "assets/images/favicon/"
    squares = {
        "favicon.png": 16, "favicon-32.png": 32, "favicon-64.png": 64, "favicon-96.png": 96,
        "favicon-144.png": 144, "favicon-196.png": 196, "apple-touch-icon.png": 180,
        "apple-touch-icon-60x60.png": 60, "apple-touch-icon-76x76.png": 76,
        "apple-touch-icon-114x114.png": 114, "apple-touch-icon-120x120.png": 120,
        "apple-touch-icon-144x144.png": 144, "smalltile.png": 70, "mediumtile.png": 150,
        "largetile.png": 310,
    }
    for name, s in squares.items():
        write(fav + name, png(raster(s, s, mark)))
    write(fav + "favicon.ico", ico([16, 32, 48, 64]))
    write(fav + "animated_favicon.gif", gif(32, 8))
    write("favicon.ico", ico([16, 32]))
    write("assets/images/quorvessa.png", png(raster(64, 64, mark)))
    write("assets/images/quorvessa.logo.png", logo(480, 120))
    write("assets/images/loader.svg", LOADER.encode())


if __name__ == "__main__":
    main()
