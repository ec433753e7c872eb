"""Checks that a piano-roll PNG shows the notes, the grid and the lanes of
its SVG.

usage: rollpixels.py picture.svg picture.png

For every note bar of the SVG (the rects of <g id="notes">) the pixel at
its centre in the PNG must carry the bar's colour rather than the white or
grey of the background.  Every bar line of the grid (the darker lines of
<g id="grid">) must darken the pixels it crosses, and the line that parts
the drum lane from the keys, where there is one, must show across the
picture.  Prints "N notes, N bar lines, N lanes"; exit status 1 names the
first thing that is not seen.  Reads 8-bit RGB and RGBA PNGs, as
rsvg-convert writes them, with the standard library alone.
"""
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

SVG = "{http://www.w3.org/2000/svg}"


def png(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), "only 8-bit RGB or RGBA"
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
                line[x] = (line[x] + pred) & 0xFF
        rows.append(line)
        prev = line
    return width, height, channels, rows


def pixel(rows, channels, x, y):
    return rows[y][x * channels:x * channels + 3]


def main():
    svg, picture = sys.argv[1], sys.argv[2]
    root = ET.parse(svg).getroot()
    groups = {g.get("id"): g for g in root.iter(SVG + "g")}
    assert "notes" in groups, "no notes group"
    width, height, channels, rows = png(picture)
    scale = width / float(root.get("width"))
    checked = 0
    for rect in groups["notes"].iter(SVG + "rect"):
        x = float(rect.get("x")) + float(rect.get("width")) / 2
        y = float(rect.get("y")) + float(rect.get("height")) / 2
        px, py = int(x * scale), int(y * scale)
        r, g, b = pixel(rows, channels, px, py)
        want = [int(rect.get("fill")[k:k + 2], 16) for k in (1, 3, 5)]
        # Drawn with some opacity over white or grey: nearer the bar's colour
        # than the background, and not grey itself unless the bar is.
        seen = sum(abs(p - w) for p, w in zip((r, g, b), want)) < sum(abs(p - 240) for p in want)
        if not seen:
            print("bar at %.1f,%.1f (%s) shows %02x%02x%02x" % (x, y, rect.get("fill"), r, g, b))
            return 1
        checked += 1
    # A line is seen when, in a column beside it, pixels are darker than the
    # lightest background (#f0f0f0) at most of the heights tried.
    def darkline(x, y0, y1, vertical=True):
        hits = tries = 0
        for k in range(1, 10):
            t = y0 + (y1 - y0) * k / 10.0
            px, py = (x, t) if vertical else (t, x)
            px, py = int(px * scale), int(py * scale)
            if vertical:
                around = [pixel(rows, channels, c, py) for c in (px - 1, px, px + 1) if 0 <= c < width]
            else:
                around = [pixel(rows, channels, px, c) for c in (py - 1, py, py + 1) if 0 <= c < height]
            tries += 1
            hits += min(sum(p) for p in around) < 3 * 0xE8
        return hits * 2 > tries
    bars = 0
    for line in groups.get("grid", ET.Element("g")).iter(SVG + "line"):
        if line.get("stroke") != "#999999":
            continue
        x = float(line.get("x1"))
        if not darkline(x, float(line.get("y1")), float(line.get("y2"))):
            print("bar line at x %.1f is not seen" % x)
            return 1
        bars += 1
    lanes = 1
    if "drums" in groups:
        parting = groups["drums"].find(SVG + "line")
        y = float(parting.get("y1"))
        if not darkline(y, float(parting.get("x1")), float(parting.get("x2")), vertical=False):
            print("the drum lane's edge at y %.1f is not seen" % y)
            return 1
        lanes = 2
    print("%d notes, %d bar lines, %d lanes" % (checked, bars, lanes))
    return 0


sys.exit(main())
