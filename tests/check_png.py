#!/usr/bin/env python3
"""Checks a PNG written by the library with Python's own zlib, independent of
the codecs inside the library: every chunk CRC, one well-formed zlib stream
across the IDAT chunks (Adler-32 included, nothing after its end), and the
unfiltered rows equal to the expected RGBA bytes.

usage: check_png.py FILE.png EXPECTED.rgba WIDTH HEIGHT
Exits 0 when the file matches, else prints the reason and exits 1."""
import struct
import sys
import zlib


def fail(why):
    print(why)
    sys.exit(1)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(data, width, height, bpp=4):
    stride = width * bpp
    if len(data) != height * (stride + 1):
        fail("inflated size %d, want %d" % (len(data), height * (stride + 1)))
    out = bytearray()
    prev = bytearray(stride)
    for y in range(height):
        kind = data[y * (stride + 1)]
        row = bytearray(data[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 1:
            for i in range(bpp, stride):
                row[i] = (row[i] + row[i - bpp]) & 255
        elif kind == 2:
            for i in range(stride):
                row[i] = (row[i] + prev[i]) & 255
        elif kind == 3:
            for i in range(stride):
                left = row[i - bpp] if i >= bpp else 0
                row[i] = (row[i] + ((left + prev[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                left = row[i - bpp] if i >= bpp else 0
                upleft = prev[i - bpp] if i >= bpp else 0
                row[i] = (row[i] + paeth(left, prev[i], upleft)) & 255
        elif kind != 0:
            fail("row %d: filter type %d" % (y, kind))
        out += row
        prev = row
    return bytes(out)


def main():
    if len(sys.argv) != 5:
        fail(__doc__)
    png = open(sys.argv[1], "rb").read()
    want = open(sys.argv[2], "rb").read()
    width, height = int(sys.argv[3]), int(sys.argv[4])
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        fail("no PNG signature")
    pos, idat, ihdr, ended = 8, b"", None, False
    while pos < len(png) and not ended:
        if pos + 12 > len(png):
            fail("truncated chunk at %d" % pos)
        (length,) = struct.unpack(">I", png[pos:pos + 4])
        tag = png[pos + 4:pos + 8]
        body = png[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", png[pos + 8 + length:pos + 12 + length])
        if len(body) != length or zlib.crc32(tag + body) != crc:
            fail("bad %r chunk at %d" % (tag, pos))
        if tag == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif tag == b"IDAT":
            idat += body
        elif tag == b"IEND":
            ended = True
        pos += 12 + length
    if not ended or pos != len(png):
        fail("no IEND at the end")
    if ihdr != (width, height, 8, 6, 0, 0, 0):
        fail("IHDR %r, want %dx%d 8-bit RGBA" % (ihdr, width, height))
    d = zlib.decompressobj()  # zlib wrapper: header, Adler-32 checked
    try:
        data = d.decompress(idat) + d.flush()
    except zlib.error as e:
        fail("zlib: %s" % e)
    if not d.eof or d.unused_data:
        fail("zlib stream unfinished or followed by %d bytes" % len(d.unused_data))
    pixels = unfilter(data, width, height)
    if pixels != want:
        first = next(i for i in range(min(len(pixels), len(want)))
                     if pixels[i] != want[i]) if len(pixels) == len(want) else -1
        fail("pixels differ (first byte %d)" % first)


main()
