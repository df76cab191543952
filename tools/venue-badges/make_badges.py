#!/usr/bin/env python3
"""Draws the venue badges of the interface: a rounded square in the venue's
colour with its initials. Our own artwork, written as PNG with zlib only so
it runs on a bare python3; the output is byte-for-byte reproducible.

    make_badges.py <ui/public folder>
"""
import struct
import sys
import zlib
from pathlib import Path

SIZE = 64
SCALE = 4  # supersampling for smooth edges

# 5x7 glyphs of the letters the badges use.
GLYPHS = {
    'B': ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    'C': ["01111", "10000", "10000", "10000", "10000", "10000", "01111"],
    'K': ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    'M': ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    'N': ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    'O': ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    'R': ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    'T': ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    'V': ["10001", "10001", "10001", "10001", "01010", "01010", "00100"],
    'X': ["10001", "10001", "01010", "00100", "01010", "10001", "10001"],
    'Y': ["10001", "10001", "01010", "00100", "00100", "00100", "00100"],
    'Z': ["11111", "00001", "00010", "00100", "01000", "10000", "11111"],
    '5': ["11111", "10000", "11110", "00001", "00001", "10001", "01110"],
}

# name -> (background, text colour, initials)
BADGES = {
    'vizovud': ((0x7C, 0x4D, 0xFF), (0xFF, 0xFF, 0xFF), "VZ"),
    'ctrader': ((0xD3, 0x2F, 0x2F), (0xFF, 0xFF, 0xFF), "CT"),
    'mt5': ((0x1E, 0x88, 0xE5), (0xFF, 0xFF, 0xFF), "MT5"),
    'binance': ((0xF0, 0xB9, 0x0B), (0x1E, 0x20, 0x26), "BN"),
    'bybit': ((0x17, 0x18, 0x1E), (0xF7, 0xA6, 0x00), "BY"),
    'kraken': ((0x57, 0x41, 0xD9), (0xFF, 0xFF, 0xFF), "KR"),
    'okx': ((0x10, 0x10, 0x10), (0xFF, 0xFF, 0xFF), "OKX"),
}

# Packed names: the first three are the venue pictures, the rest the icons.
FILES = {
    'assets/vizovud-49de4a2f.png': 'vizovud',
    'assets/ctrader-8b71f07f.png': 'ctrader',
    'assets/mt5-92eab11f.png': 'mt5',
    'assets/icons/binance.png': 'binance',
    'assets/icons/bybit.png': 'bybit',
    'assets/icons/vizovud.png': 'vizovud',
    'assets/icons/ctrader.png': 'ctrader',
    'assets/icons/kraken.png': 'kraken',
    'assets/icons/okx.png': 'okx',
}


def inside_rounded(x, y, size, radius):
    """Whether the point lies in a rounded square of `size` with corner `radius`."""
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def text_mask(text, size):
    """Hi-res mask of the initials, centred, as a set of covered pixels."""
    cell = 3 if len(text) == 3 else 4  # glyph pixel size at 64 px
    unit = cell * SCALE
    width = (len(text) * 6 - 1) * unit
    height = 7 * unit
    left = (size - width) // 2
    top = (size - height) // 2
    covered = set()
    for i, ch in enumerate(text):
        for row, bits in enumerate(GLYPHS[ch]):
            for col, bit in enumerate(bits):
                if bit != '1':
                    continue
                x0 = left + (i * 6 + col) * unit
                y0 = top + row * unit
                for yy in range(y0, y0 + unit):
                    for xx in range(x0, x0 + unit):
                        covered.add((xx, yy))
    return covered


def render(background, foreground, text):
    big = SIZE * SCALE
    radius = 12 * SCALE
    glyphs = text_mask(text, big)
    rows = []
    for y in range(SIZE):
        row = bytearray([0])  # filter: none
        for x in range(SIZE):
            shape = ink = 0
            for sy in range(SCALE):
                for sx in range(SCALE):
                    px, py = x * SCALE + sx, y * SCALE + sy
                    if inside_rounded(px + 0.5, py + 0.5, big, radius):
                        shape += 1
                        if (px, py) in glyphs:
                            ink += 1
            n = SCALE * SCALE
            if shape == 0:
                row += bytes(4)
                continue
            t = ink / shape
            rgb = [round(b + (f - b) * t) for b, f in zip(background, foreground)]
            row += bytes(rgb + [round(255 * shape / n)])
        rows.append(bytes(row))
    return png(SIZE, SIZE, b"".join(rows))


def png(width, height, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_badges.py <ui/public folder>")
    out = Path(sys.argv[1])
    drawn = {name: render(*style) for name, style in BADGES.items()}
    for path, name in FILES.items():
        target = out / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(drawn[name])


if __name__ == "__main__":
    main()
