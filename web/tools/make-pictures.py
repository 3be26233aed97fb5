#!/usr/bin/env python3
"""Draws the pictures of Fennock's browser interface into web/fennock/.

Standard library only: shapes are described by signed distance functions (or, for the letters
of a tiny bitmap font, by exact area coverage), painted over each other with anti-aliased
edges, and written as PNG, ICO (holding PNG images) and SVG by hand. The output is
deterministic, so running the script again changes no file unless the drawings change.

    python3 web/tools/make-pictures.py [OUTPUT_DIR]
"""

import math
import os
import struct
import sys
import zlib

# ---------------------------------------------------------------------------------------------
# File formats


def png_bytes(width, height, rgba_rows):
    """A PNG of 8-bit RGBA rows (each a bytes object of width * 4)."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in rgba_rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico_bytes(pngs):
    """An ICO holding PNG images; `pngs` is a list of (size, png bytes)."""
    header = struct.pack("<HHH", 0, 1, len(pngs))
    offset = len(header) + 16 * len(pngs)
    entries, images = b"", b""
    for size, data in pngs:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        images += data
        offset += len(data)
    return header + entries + images


# ---------------------------------------------------------------------------------------------
# Drawing: a picture is a list of layers (coverage function, colour) painted in order.


def hex_colour(text, alpha=1.0):
    text = text.lstrip("#")
    return (int(text[0:2], 16) / 255, int(text[2:4], 16) / 255, int(text[4:6], 16) / 255, alpha)


def render(size, layers):
    """Paints the layers on a transparent square; returns PNG bytes."""
    rows = []
    for y in range(size):
        row = bytearray()
        py = y + 0.5
        for x in range(size):
            px = x + 0.5
            r = g = b = a = 0.0  # premultiplied
            for coverage, (cr, cg, cb, ca) in layers:
                c = coverage(px, py)
                if c <= 0.0:
                    continue
                k = min(c, 1.0) * ca
                r = cr * k + r * (1 - k)
                g = cg * k + g * (1 - k)
                b = cb * k + b * (1 - k)
                a = k + a * (1 - k)
            if a > 0:
                row += bytes((round(r / a * 255), round(g / a * 255), round(b / a * 255),
                              round(a * 255)))
            else:
                row += b"\x00\x00\x00\x00"
        rows.append(bytes(row))
    return png_bytes(size, size, rows)


def filled(sdf, bounds=None):
    """Coverage of a shape given by its signed distance in pixels (negative inside)."""
    def coverage(px, py):
        if bounds and not (bounds[0] - 1 <= px <= bounds[2] + 1
                           and bounds[1] - 1 <= py <= bounds[3] + 1):
            return 0.0
        return max(0.0, min(1.0, 0.5 - sdf(px, py)))
    return coverage


def rounded_box_sdf(cx, cy, half_w, half_h, radius):
    def sdf(px, py):
        qx = abs(px - cx) - half_w + radius
        qy = abs(py - cy) - half_h + radius
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - radius
    return sdf


def rounded_box(cx, cy, half_w, half_h, radius):
    return filled(rounded_box_sdf(cx, cy, half_w, half_h, radius),
                  (cx - half_w, cy - half_h, cx + half_w, cy + half_h))


def merged(*sdfs):
    """One shape made of several, without seams where they meet."""
    return filled(lambda px, py: min(sdf(px, py) for sdf in sdfs))


def disc(cx, cy, radius):
    return filled(lambda px, py: math.hypot(px - cx, py - cy) - radius,
                  (cx - radius, cy - radius, cx + radius, cy + radius))


def ring(cx, cy, radius, width):
    return filled(lambda px, py: abs(math.hypot(px - cx, py - cy) - radius) - width / 2,
                  (cx - radius - width, cy - radius - width, cx + radius + width,
                   cy + radius + width))


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length2))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def stroke(points, width):
    """A round-capped stroke along a polyline."""
    segments = list(zip(points, points[1:]))
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    pad = width / 2

    def sdf(px, py):
        return min(segment_distance(px, py, a[0], a[1], b[0], b[1]) for a, b in segments) - pad
    return filled(sdf, (min(xs) - pad, min(ys) - pad, max(xs) + pad, max(ys) + pad))


def polygon_sdf(points):
    def sdf(px, py):
        d = min(segment_distance(px, py, a[0], a[1], b[0], b[1])
                for a, b in zip(points, points[1:] + points[:1]))
        inside = False
        for (ax, ay), (bx, by) in zip(points, points[1:] + points[:1]):
            if (ay > py) != (by > py) and px < ax + (py - ay) * (bx - ax) / (by - ay):
                inside = not inside
        return -d if inside else d
    return sdf


def polygon(points):
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return filled(polygon_sdf(points), (min(xs), min(ys), max(xs), max(ys)))


def outline(points, width):
    sdf = polygon_sdf(points)
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return filled(lambda px, py: abs(sdf(px, py)) - width / 2,
                  (min(xs) - width, min(ys) - width, max(xs) + width, max(ys) + width))


def union(*coverages):
    return lambda px, py: max(c(px, py) for c in coverages)


def rotated(points, cx, cy, degrees):
    a = math.radians(degrees)
    cos_a, sin_a = math.cos(a), math.sin(a)
    return [(cx + (x - cx) * cos_a - (y - cy) * sin_a, cy + (x - cx) * sin_a + (y - cy) * cos_a)
            for x, y in points]


# A tiny bitmap font: 7 rows a glyph, "#" for a set cell.
FONT = {
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "E": ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
    "C": [".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."],
    "I": ["###", ".#.", ".#.", ".#.", ".#.", ".#.", "###"],
    "P": ["####.", "#...#", "#...#", "####.", "#....", "#....", "#...."],
}


def text(word, cx, cy, cell):
    """Letters of the bitmap font centred on (cx, cy), `cell` pixels a font cell. Coverage is
    the exact area of each pixel under the cells, so the letters stay crisp at any scale."""
    glyphs = [FONT[ch] for ch in word]
    columns = sum(len(g[0]) for g in glyphs) + len(glyphs) - 1
    x0 = cx - columns * cell / 2
    y0 = cy - 7 * cell / 2
    cells = []
    col = 0
    for glyph in glyphs:
        for r, line in enumerate(glyph):
            for c, mark in enumerate(line):
                if mark == "#":
                    cells.append((x0 + (col + c) * cell, y0 + r * cell))
        col += len(glyph[0]) + 1
    bounds = (x0, y0, x0 + columns * cell, y0 + 7 * cell)

    def coverage(px, py):
        if not (bounds[0] - 1 <= px <= bounds[2] + 1 and bounds[1] - 1 <= py <= bounds[3] + 1):
            return 0.0
        total = 0.0
        for x, y in cells:
            w = min(px + 0.5, x + cell) - max(px - 0.5, x)
            if w <= 0:
                continue
            h = min(py + 0.5, y + cell) - max(py - 0.5, y)
            if h > 0:
                total += w * h
        return total
    return coverage


# ---------------------------------------------------------------------------------------------
# The pictures


def app_icon(size):
    """The application icon: an "F" whose arms run on as lines of a log."""
    s = size
    return render(size, [
        (rounded_box(s * 0.5, s * 0.5, s * 0.47, s * 0.47, s * 0.16), hex_colour("#7a2f2f")),
        (rounded_box(s * 0.5, s * 0.5, s * 0.42, s * 0.42, s * 0.12), hex_colour("#442222")),
        # the letter
        (merged(rounded_box_sdf(s * 0.33, s * 0.5, s * 0.065, s * 0.26, s * 0.02),
                rounded_box_sdf(s * 0.50, s * 0.305, s * 0.235, s * 0.065, s * 0.02),
                rounded_box_sdf(s * 0.45, s * 0.5, s * 0.185, s * 0.06, s * 0.02)),
         hex_colour("#ffffff")),
        # the log lines it merges into
        (rounded_box(s * 0.73, s * 0.5, s * 0.055, s * 0.06, s * 0.02), hex_colour("#f0a030")),
        (rounded_box(s * 0.56, s * 0.69, s * 0.13, s * 0.05, s * 0.02), hex_colour("#6fd36f")),
    ])


def rec_picture():
    return render(64, [
        (disc(32, 32, 30), hex_colour("#8e1414")),
        (disc(32, 32, 27.5), hex_colour("#d62828")),
        (text("REC", 32, 32.5, 2.5), hex_colour("#ffffff")),
    ])


def eraser_picture():
    centre = (16, 14.5)
    body = rotated([(2, 9), (30, 9), (30, 21), (2, 21)], *centre, -35)
    tip = rotated([(2, 9), (11, 9), (11, 21), (2, 21)], *centre, -35)
    band = rotated([(11, 9), (11, 21)], *centre, -35)
    return render(32, [
        (stroke([(3, 29.5), (21, 29.5)], 1.6), hex_colour("#9a9a9a")),
        (polygon(body), hex_colour("#3a6fd8")),
        (polygon(tip), hex_colour("#f4a0b5")),
        (outline(body, 1.4), hex_colour("#1e1e1e")),
        (stroke(band, 1.2), hex_colour("#1e1e1e")),
    ])


def ip_picture():
    cx, cy, r = 16, 13, 12.5
    tip = (16, 31)
    # The tangent points of the lines from the tip to the circle.
    d = tip[1] - cy
    angle = math.asin(r / d)
    tx = r * math.cos(angle)
    ty = cy + r * math.sin(angle)
    pin = union(disc(cx, cy, r), polygon([(cx - tx, ty), (cx + tx, ty), tip]))
    shadow = union(disc(cx, cy, r + 1.2), polygon([(cx - tx - 1.1, ty), (cx + tx + 1.1, ty),
                                                   (tip[0], tip[1] + 0.6)]))
    return render(32, [
        (shadow, hex_colour("#7a1712")),
        (pin, hex_colour("#e03c31")),
        (text("IP", 16, 13, 2), hex_colour("#ffffff")),
    ])


def about_picture():
    # A round question mark: an arc over the top that bends down into a short stem.
    cx, cy, r = 32, 24, 10.5
    points = []
    for i in range(0, 29):
        a = math.radians(200 - i * 235 / 28)  # from the left, over the top, to lower right
        points.append((cx + r * math.cos(a), cy - r * math.sin(a)))
    points += [(32, 38), (32, 41)]
    return render(64, [
        (rounded_box(32, 32, 30, 30, 9), hex_colour("#6b6b6b")),
        (rounded_box(32, 32, 27.5, 27.5, 7.5), hex_colour("#8c8c8c")),
        (stroke(points, 7.5), hex_colour("#ffffff")),
        (disc(32, 50, 4.2), hex_colour("#ffffff")),
    ])


def terminal_picture():
    return render(32, [
        (rounded_box(16, 16, 15, 13, 3), hex_colour("#9a9a9a")),
        (rounded_box(16, 16, 14, 12, 2.2), hex_colour("#1c1c1c")),
        (rounded_box(16, 5.5, 14, 2.5, 1.5), hex_colour("#4a4a4a")),
        (disc(5, 5.5, 1.2), hex_colour("#ff5f56")),
        (disc(8.5, 5.5, 1.2), hex_colour("#ffbd2e")),
        (disc(12, 5.5, 1.2), hex_colour("#27c93f")),
        (stroke([(7, 13), (12, 17.5), (7, 22)], 2.2), hex_colour("#4be04b")),
        (rounded_box(19.5, 22.2, 4, 1.1, 0.5), hex_colour("#4be04b")),
    ])


def led_svg(light, mid, dark):
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">
  <defs>
    <radialGradient id="lamp" cx="0.42" cy="0.38" r="0.62">
      <stop offset="0" stop-color="{light}"/>
      <stop offset="0.55" stop-color="{mid}"/>
      <stop offset="1" stop-color="{dark}"/>
    </radialGradient>
    <linearGradient id="rim" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#3a3a3a"/>
      <stop offset="1" stop-color="#d0d0d0"/>
    </linearGradient>
    <radialGradient id="shine" cx="0.5" cy="0.5" r="0.5">
      <stop offset="0" stop-color="#ffffff" stop-opacity="0.85"/>
      <stop offset="1" stop-color="#ffffff" stop-opacity="0"/>
    </radialGradient>
  </defs>
  <circle cx="16" cy="16" r="14.5" fill="url(#rim)"/>
  <circle cx="16" cy="16" r="12.5" fill="url(#lamp)"/>
  <ellipse cx="13" cy="10.5" rx="6" ry="4" fill="url(#shine)"/>
</svg>
"""


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "fennock")
    os.makedirs(out, exist_ok=True)

    def write(name, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

    icons = {size: app_icon(size) for size in (16, 32, 48, 64, 128, 256, 512)}
    for size in (16, 32, 64, 128, 256):
        write(f"icon-{size}.png", icons[size])
    write("2933617.png", icons[512])
    write("fennock.ico", ico_bytes([(size, icons[size]) for size in (16, 32, 48, 64, 128)]))
    write("rec.png", rec_picture())
    write("eraser-32.png", eraser_picture())
    write("ip.png", ip_picture())
    write("about.png", about_picture())
    write("terminal-32.png", terminal_picture())
    write("led-grey.svg", led_svg("#e8e8e8", "#9a9a9a", "#4a4a4a"))
    write("led-green.svg", led_svg("#d8ffc8", "#3fd23f", "#11661a"))
    write("led-red.svg", led_svg("#ffd6d6", "#e83030", "#7a0c0c"))


if __name__ == "__main__":
    main()
