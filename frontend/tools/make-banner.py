#!/usr/bin/env python3
"""Draws the start banner's picture: a fennec fox's head, 32 x 20 pixels in 26 colours.

Prints the C++ rows for frontend/StartBanner.cpp: one text per pixel row, one letter per pixel
('a'..'z' index the palette, '.' is transparent). Run it again after changing the drawing.
"""
import math

W, H = 32, 20

def inside_triangle(px, py, a, b, c):
    def sign(p1, p2, p3):
        return (p1[0] - p3[0]) * (p2[1] - p3[1]) - (p2[0] - p3[0]) * (p1[1] - p3[1])
    d1, d2, d3 = sign((px, py), a, b), sign((px, py), b, c), sign((px, py), c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)

def region(x, y):
    """Which part of the fox a pixel belongs to, and a shade from 0 (light) to 1 (dark)."""
    cx = 15.5
    # Big ears, the fennec's mark.
    for side in (-1, 1):
        tip = (cx + side * 13.5, 0.5)
        base_out = (cx + side * 12.0, 11.0)
        base_in = (cx + side * 3.5, 7.0)
        if inside_triangle(x, y, tip, base_out, base_in):
            inner_tip = (cx + side * 12.6, 2.5)
            inner_out = (cx + side * 11.2, 9.8)
            inner_in = (cx + side * 5.2, 7.6)
            if inside_triangle(x, y, inner_tip, inner_out, inner_in):
                return "ear_in", (y - inner_tip[1]) / (inner_out[1] - inner_tip[1])
            return "ear", (abs(x - cx) - 3) / 11
    # Head: an ellipse narrowing to the muzzle.
    dx, dy = (x - cx) / (10.5 - max(0, y - 12) * 0.9), (y - 12.0) / 7.5
    if dx * dx + dy * dy <= 1.0 and y >= 6:
        eye_y = 11.5
        for side in (-1, 1):
            ex = cx + side * 4.5
            if (x - ex) ** 2 / 2.2 + (y - eye_y) ** 2 / 1.2 <= 1.0:
                if (x - ex) * side < -0.3 and y < eye_y:
                    return "eye_shine", 0.7 if side > 0 else 0
                # Darkest at the top, under the brow, lighter towards the cheek.
                return "eye", (y - eye_y + 1.1) / 2.2
        if y >= 17 and abs(x - cx) <= 1.5:
            return "nose", (y - 17) / 3
        if y >= 13 and abs(x - cx) <= 3.5 + (y - 13) * 0.2:
            return "muzzle", (y - 13) / 7
        return "fur", math.hypot(dx, dy)
    return None, 0

PALETTE = {
    "ear":       [(196, 120, 52), (176, 98, 40), (156, 80, 32), (134, 64, 26)],
    "ear_in":    [(250, 200, 180), (238, 178, 160), (222, 156, 140), (204, 134, 122)],
    "fur":       [(240, 176, 96), (232, 160, 80), (222, 146, 68), (210, 132, 58), (196, 118, 50), (180, 104, 44)],
    "muzzle":    [(255, 248, 236), (246, 236, 220), (236, 222, 204), (224, 208, 188)],
    "eye":       [(34, 26, 22), (52, 40, 32), (74, 56, 42)],
    "eye_shine": [(255, 255, 255), (210, 220, 230)],
    "nose":      [(20, 16, 14), (48, 36, 30), (70, 54, 44)],
}
colours = [c for name in PALETTE for c in PALETTE[name]]
assert len(colours) == len(set(colours)) == 26, len(colours)

rows = []
used = set()
for y in range(H):
    row = ""
    for x in range(W):
        name, shade = region(x + 0.5, y + 0.5)
        if name is None:
            row += "."
            continue
        shades = PALETTE[name]
        colour = shades[min(len(shades) - 1, int(shade * len(shades)))]
        index = colours.index(colour)
        used.add(index)
        row += chr(ord("a") + index)
    rows.append(row)

print("// palette (%d colours, %d used)" % (len(colours), len(used)))
for c in colours:
    print("    {%d, %d, %d}," % c)
for r in rows:
    print('    "%s",' % r)
