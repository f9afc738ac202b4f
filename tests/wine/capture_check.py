#!/usr/bin/env python3
"""Checks a reference image that the capture dialog wrote against the game's own frame:

  capture_check.py FRAME.ppm IMAGE.png X,Y,W,H

FRAME.ppm is the game window's client area as the X server shows it (tests/wine/xprobe.c
shot), IMAGE.png the file the dialog saved, X,Y,W,H the rectangle the drag selected in client
pixels. Passes when the image is W x H and its colour pixels are exactly those of the frame
at X,Y, both within two pixels (the canvas maps the drag back from its scaled picture). Prints the image's size and where in the frame it matches (searched a few pixels
around X,Y, so that a failure says whether the image is shifted or not from the frame at all).
"""
import struct
import sys
import zlib

from shot_check import read_ppm

SLACK = 2  # pixels


def read_png(path):
    """(width, height, rows of RGB bytes) of an 8-bit, non-interlaced RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG file")
    pos = 8
    idat = b""
    width = height = channels = None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if zlib.crc32(kind + body) != struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]:
            raise ValueError(f"{path}: chunk {kind!r} has a bad checksum")
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            channels = {2: 3, 6: 4}.get(colour)
            if depth != 8 or channels is None or interlace != 0:
                raise ValueError(f"{path}: depth {depth}, colour type {colour}, interlace {interlace}")
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if width is None:
        raise ValueError(f"{path}: no IHDR")
    raw = zlib.decompress(idat)
    stride = width * channels
    if len(raw) != height * (stride + 1):
        raise ValueError(f"{path}: {len(raw)} bytes of pixels for {width} x {height}")
    rows = []
    previous = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + pred) & 0xFF
            elif kind != 0:
                raise ValueError(f"{path}: filter type {kind}")
        previous = line
        if channels == 4:
            line = bytearray(b for j, b in enumerate(line) if j % 4 != 3)
        rows.append(bytes(line))
    return width, height, rows


def matches_at(frame, image_rows, x, y):
    fw, fh, pixels = frame
    w = len(image_rows[0]) // 3
    if x < 0 or y < 0 or x + w > fw or y + len(image_rows) > fh:
        return False
    for j, row in enumerate(image_rows):
        start = ((y + j) * fw + x) * 3
        if pixels[start:start + w * 3] != row:
            return False
    return True


def find_anywhere(frame, image_rows):
    """The first x, y where the image is the frame's pixels, or None."""
    fw, fh, pixels = frame
    first = image_rows[0]
    for y in range(fh - len(image_rows) + 1):
        line = pixels[y * fw * 3:(y + 1) * fw * 3]
        at = line.find(first)
        while at >= 0:
            if at % 3 == 0 and matches_at(frame, image_rows, at // 3, y):
                return at // 3, y
            at = line.find(first, at + 1)
    return None


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    frame = read_ppm(sys.argv[1])
    width, height, rows = read_png(sys.argv[2])
    x, y, w, h = (int(v) for v in sys.argv[3].split(","))
    print(f"written: {width} x {height}; selected: {w} x {h} at {x},{y}; frame {frame[0]} x {frame[1]}")
    found = [(dx, dy) for dy in range(-4, 5) for dx in range(-4, 5)
             if matches_at(frame, rows, x + dx, y + dy)]
    if found:
        print("the image is the frame's pixels at " +
              "; ".join(f"{x + dx},{y + dy}" for dx, dy in found))
    else:
        anywhere = find_anywhere(frame, rows)
        print("the image matches the frame nowhere near the selection" +
              (f", but at {anywhere[0]},{anywhere[1]}" if anywhere else ", nor anywhere else"))
    # The drag is mapped from the canvas' scaled picture back to client pixels, so an edge
    # may land a pixel or two off the rectangle computed here; the pixels must be exact.
    if abs(width - w) > SLACK or abs(height - h) > SLACK:
        print("FAIL: the image's size is not the selection's")
        return 1
    if not any(abs(dx) <= SLACK and abs(dy) <= SLACK for dx, dy in found):
        print("FAIL: the image is not the frame's pixels at the selection")
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
