#!/usr/bin/env python3
"""Checks that the file named first is a whole PNG or SVG picture and prints what it is:
"png WIDTH HEIGHT" or "svg WIDTH HEIGHT", and for an SVG then every text it shows, one a line.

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
    if len(zlib.decompress(idat)) != height * row:
        raise ValueError("the image data does not fill %d x %d" % (width, height))
    print("png %d %d" % (width, height))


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
