#!/usr/bin/env python3
"""Writes the 100-megapixel pictures of the image memory benchmark into a folder.

    python3 bench/make_big_images.py DIR

grey.png, rgb.png, rgba.png: 10000 x 10000 with a block of bars in the middle (a barcode
shrunk onto a label); strip.png: 1 x 100,000,000 grey; screen.gif: 35 bytes declaring a
10000 x 10000 screen around a single pixel.
"""
import os
import struct
import sys
import zlib


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def write_png(path, width, height, colour_type, row_of):
    channels = {0: 1, 2: 3, 6: 4}[colour_type]
    assert channels
    packer = zlib.compressobj(1)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)))
        data = [packer.compress(b"\x00" + row_of(y)) for y in range(height)]
        data.append(packer.flush())
        out.write(chunk(b"IDAT", b"".join(data)))
        out.write(chunk(b"IEND", b""))


def bars(width, channels):
    row = bytearray(b"\xff" * (width * channels))
    for x in range(width // 5, width * 4 // 5):
        if (x // 40) % 3 == 0:
            row[x * channels:(x + 1) * channels] = b"\x00" * channels
    return bytes(row)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    side = 10000
    for name, colour_type, channels in (("grey.png", 0, 1), ("rgb.png", 2, 3), ("rgba.png", 6, 4)):
        barred, blank = bars(side, channels), b"\xff" * (side * channels)
        write_png(os.path.join(folder, name), side, side, colour_type,
                  lambda y, barred=barred, blank=blank: barred if side // 5 < y < side * 4 // 5 else blank)
    write_png(os.path.join(folder, "strip.png"), 1, 100_000_000, 0, lambda y: b"\x00" if (y // 1000) % 2 else b"\xff")
    with open(os.path.join(folder, "screen.gif"), "wb") as out:
        out.write(b"GIF89a\x10\x27\x10\x27\x80\x00\x00\x00\x00\x00\xff\xff\xff,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")


if __name__ == "__main__":
    main()
