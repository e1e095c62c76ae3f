#!/usr/bin/env python3
"""Checks that the file named first is a whole PNG or SVG picture and prints what it is:
"png WIDTH HEIGHT" or "svg WIDTH HEIGHT", and then for a PNG whether anything is drawn on its
outermost pixels ("edges clear", or "edges drawn on" with the sides: a text or legend that ran
out of the frame), for an SVG every text it shows, one a line.

A PNG must have its signature, chunks whose CRCs hold, IHDR first and IEND last, and image data
that inflates to exactly the rows IHDR announces. An SVG must parse as XML with an svg root.
Anything else: status 1, the reason on standard error."""

import struct
import sys
import xml.etree.ElementTree as ET
import zlib

CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def png(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("no PNG signature")
    at, chunks, idat = 8, [], b""
    while at < len(data):
        if at + 8 > len(data):
            raise ValueError("a chunk header is cut off")
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if len(body) != length or at + 12 + length > len(data):
            raise ValueError("chunk %r is cut off" % kind)
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            raise ValueError("chunk %r has a wrong CRC" % kind)
        chunks.append((kind, body))
        if kind == b"IDAT":
            idat += body
        at += 12 + length
    if not chunks or chunks[0][0] != b"IHDR" or chunks[-1][0] != b"IEND":
        raise ValueError("IHDR is not first or IEND not last")
    width, height, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
    row = 1 + (width * CHANNELS[colour] * depth + 7) // 8
    raw = zlib.decompress(idat)
    if len(raw) != height * row:
        raise ValueError("the image data does not fill %d x %d" % (width, height))
    print("png %d %d" % (width, height))
    if depth == 8:
        print(edges(raw, width, height, CHANNELS[colour]))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else (b if pb <= pc else c)


def rows(raw, width, height, size):
    """The unfiltered rows of an 8-bit, not interlaced PNG."""
    stride = width * size
    previous = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - size] if i >= size else 0
            b = previous[i]
            c = previous[i - size] if i >= size else 0
            line[i] = (line[i] + (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]) & 0xFF
        yield line
        previous = line


def edges(raw, width, height, size):
    """Which sides of the picture have anything but the background (its corner pixel) on them."""
    touched = set()
    background = None
    for y, line in enumerate(rows(raw, width, height, size)):
        pixels = [bytes(line[i:i + size]) for i in range(0, len(line), size)]
        background = background or pixels[0]
        if y in (0, height - 1) and any(p != background for p in pixels):
            touched.add("top" if y == 0 else "bottom")
        if pixels[0] != background:
            touched.add("left")
        if pixels[-1] != background:
            touched.add("right")
    return "edges clear" if not touched else "edges drawn on: " + " ".join(sorted(touched))


def svg(data):
    root = ET.fromstring(data)
    if root.tag != "{http://www.w3.org/2000/svg}svg":
        raise ValueError("the root is %s, not svg" % root.tag)
    print("svg %s %s" % (root.get("width"), root.get("height")))
    for element in root.iter("{http://www.w3.org/2000/svg}text"):
        shown = "".join(element.itertext()).strip()
        if shown:
            print(shown)


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    if data.startswith(b"\x89PNG"):
        png(data)
    else:
        svg(data)


if __name__ == "__main__":
    try:
        main()
    except (ValueError, KeyError, zlib.error, ET.ParseError, OSError) as e:
        print(e, file=sys.stderr)
        sys.exit(1)
