#!/usr/bin/env python3
"""Checks a screenshot of Korvane's main window (a binary PPM from tests/wine/xprobe.c):

  shot_check.py SHOT.ppm CARD1_BUTTON CARD2_BUTTON [OUT.png]

CARDn_BUTTON is "left,top,right,bottom" of that card's start button on the shot. Passes when
the window is in the dark style (most of it dark, the background colour #0B0B0C among it) and
the card titles
"1. 循环跑图" and "2. 批量买车" are drawn with real glyphs: each title has ink, and the
Chinese parts of the two differ. A missing CJK font draws every character as the same box, so
the two would be the same picture. With OUT.png the shot is also written as a PNG.
"""
import struct
import sys
import zlib


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    assert fields[0] == b"P6" and fields[3] == b"255", "not an 8-bit binary PPM"
    return int(fields[1]), int(fields[2]), data[pos:]


def write_png(path, width, height, pixels):
    rows = b"".join(b"\0" + pixels[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 9)))
        f.write(chunk(b"IEND", b""))


def title_ink(width, height, pixels, button):
    """The near-white pixels of the title above a card's start button, as a set of points
    relative to the right end of the title's ink."""
    left, top, right, _ = button
    cx = (left + right) // 2
    ink = set()
    # The title sits within 70 pixels above the button (higher up is the card's edge, and
    # under Wine the window's own frame).
    for y in range(max(0, top - 70), top):
        for x in range(max(0, cx - 140), min(width, cx + 140)):
            i = (y * width + x) * 3
            if min(pixels[i], pixels[i + 1], pixels[i + 2]) >= 200:
                ink.add((x, y))
    if not ink:
        return ink
    x_end = max(x for x, _ in ink)
    y_top = min(y for _, y in ink)
    return {(x - x_end, y - y_top) for x, y in ink}


def main():
    if len(sys.argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        return 2
    width, height, pixels = read_ppm(sys.argv[1])
    buttons = [tuple(int(v) for v in arg.split(",")) for arg in sys.argv[2:4]]
    if len(sys.argv) == 5:
        write_png(sys.argv[4], width, height, pixels)

    dark = background = 0
    for i in range(0, width * height * 3, 3):
        r, g, b = pixels[i], pixels[i + 1], pixels[i + 2]
        if max(r, g, b) <= 0x30:
            dark += 1
        if abs(r - 0x0B) <= 3 and abs(g - 0x0B) <= 3 and abs(b - 0x0C) <= 3:
            background += 1
    dark_share = dark / (width * height)
    share = background / (width * height)
    print(f"dark pixels: {dark_share:.0%}; the background colour #0B0B0C: {share:.0%}")
    if dark_share < 0.7 or share < 0.05:
        print("FAIL: the window is not in the dark style")
        return 1

    first, second = (title_ink(width, height, pixels, b) for b in buttons)
    print(f"title ink: {len(first)} and {len(second)} pixels")
    if len(first) < 80 or len(second) < 80:
        print("FAIL: a card title has no ink (no font drew it)")
        return 1
    # The four Chinese characters: the right-hand 4 x 18 pixels of each title.
    cjk_first = {p for p in first if p[0] > -4 * 18}
    cjk_second = {p for p in second if p[0] > -4 * 18}
    union = cjk_first | cjk_second
    differ = len(cjk_first ^ cjk_second) / max(1, len(union))
    print(f"the Chinese parts of the two titles differ in {differ:.0%} of their ink")
    if differ < 0.25:
        print("FAIL: the two titles look alike: boxes instead of glyphs")
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
