#!/usr/bin/env python3
"""Draws the application icon: a yellow rounded square with "VEK" in bold dark letters.

Writes assets/icon.png (256 px, for Linux desktop entries) and assets/icon.ico
(16/32/48/256 px, PNG-compressed entries, for the Windows executable and window).
Run by hand; the build only consumes the results.

Needs: rsvg-convert (librsvg2-bin) and the bundled assets/fonts/Inter-Bold.otf.
Only the Python standard library is used, so no imaging package is required.
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ASSETS = os.path.join(REPO, "assets")
FONT_DIR = os.path.join(ASSETS, "fonts")

YELLOW = "#FCD535"
DARK = "#181a20"
ICO_SIZES = (16, 32, 48, 256)

# Inter's cap height is 1490/2048 em; used to centre the capitals vertically, because
# librsvg does not honour dominant-baseline reliably.
INTER_CAP_HEIGHT = 1490 / 2048


def svg(size):
    """Icon artwork on a 256 unit canvas, rendered at `size` px.

    Tiny sizes get less margin and relatively larger letters, otherwise the
    text turns to mush at 16 px.
    """
    if size <= 32:
        margin, radius, font_size, spacing = 0, 40, 104, -2
    elif size <= 48:
        margin, radius, font_size, spacing = 4, 44, 100, 0
    else:
        margin, radius, font_size, spacing = 8, 48, 96, 2
    side = 256 - 2 * margin
    baseline = 128 + font_size * INTER_CAP_HEIGHT / 2
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" viewBox="0 0 256 256">
  <rect x="{margin}" y="{margin}" width="{side}" height="{side}" rx="{radius}" ry="{radius}" fill="{YELLOW}"/>
  <text x="128" y="{baseline:.2f}" text-anchor="middle" fill="{DARK}"
        font-family="Inter" font-weight="bold" font-size="{font_size}" letter-spacing="{spacing}">VEK</text>
</svg>
"""


# At 16 px no outline font survives anti-aliasing as readable letters, so that size
# is drawn pixel by pixel: 1 px strokes, 7 px capitals, 1 px gaps.
GLYPHS_16 = {
    "V": ["X...X", "X...X", "X...X", ".X.X.", ".X.X.", ".X.X.", "..X.."],
    "E": ["XXX", "X..", "X..", "XXX", "X..", "X..", "XXX"],
    "K": ["X..X", "X..X", "X.X.", "XX..", "X.X.", "X..X", "X..X"],
}


def hex_rgb(colour):
    colour = colour.lstrip("#")
    return tuple(int(colour[i:i + 2], 16) for i in (0, 2, 4))


def png(width, height, rgba_rows):
    """Minimal RGBA PNG encoder. rgba_rows: list of rows, each a list of (r, g, b, a)."""
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rgba_rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def pixel_icon_16():
    size, radius, samples = 16, 3.0, 8
    yellow, dark = hex_rgb(YELLOW), hex_rgb(DARK)

    def inside(x, y):
        # Distance test against the nearest corner circle of a full-bleed rounded square.
        cx = min(max(x, radius), size - radius)
        cy = min(max(y, radius), size - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2

    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            hits = sum(inside(px + (i + 0.5) / samples, py + (j + 0.5) / samples)
                       for i in range(samples) for j in range(samples))
            row.append(yellow + (round(255 * hits / samples ** 2),))
        rows.append(row)

    word = "VEK"
    width = sum(len(GLYPHS_16[c][0]) for c in word) + len(word) - 1
    x = (size - width) // 2
    top = (size - 7) // 2 + 1
    for c in word:
        glyph = GLYPHS_16[c]
        for gy, line in enumerate(glyph):
            for gx, bit in enumerate(line):
                if bit == "X":
                    rows[top + gy][x + gx] = dark + (255,)
        x += len(glyph[0]) + 1
    return png(size, size, rows)


def fontconfig_env(tmp):
    """Points fontconfig at the bundled fonts only, so the result does not depend on
    which fonts the machine running this script happens to have."""
    conf = os.path.join(tmp, "fonts.conf")
    with open(conf, "w") as f:
        f.write(f"""<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>{FONT_DIR}</dir>
  <cachedir>{os.path.join(tmp, "fc-cache")}</cachedir>
</fontconfig>
""")
    env = dict(os.environ)
    env["FONTCONFIG_FILE"] = conf
    return env


def render(size, tmp, env):
    if size == 16:
        return pixel_icon_16()
    src = os.path.join(tmp, f"icon-{size}.svg")
    dst = os.path.join(tmp, f"icon-{size}.png")
    with open(src, "w") as f:
        f.write(svg(size))
    subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), "-o", dst, src], check=True, env=env)
    with open(dst, "rb") as f:
        return f.read()


def ico(pngs):
    """ICO container with PNG payloads (accepted by Windows since Vista, by rc.exe,
    windres and Qt). pngs: list of (size, png bytes)."""
    header = struct.pack("<HHH", 0, 1, len(pngs))
    offset = len(header) + 16 * len(pngs)
    entries, blobs = b"", b""
    for size, data in pngs:
        dim = 0 if size >= 256 else size  # 0 means 256 in the directory entry
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def main():
    if not os.path.isfile(os.path.join(FONT_DIR, "Inter-Bold.otf")):
        sys.exit("assets/fonts/Inter-Bold.otf missing; run tools/assets/copy_fonts.sh first")
    with tempfile.TemporaryDirectory() as tmp:
        env = fontconfig_env(tmp)
        pngs = [(s, render(s, tmp, env)) for s in ICO_SIZES]
    with open(os.path.join(ASSETS, "icon.ico"), "wb") as f:
        f.write(ico(pngs))
    with open(os.path.join(ASSETS, "icon.png"), "wb") as f:
        f.write(dict(pngs)[256])
    print(os.path.join(ASSETS, "icon.ico"))
    print(os.path.join(ASSETS, "icon.png"))


if __name__ == "__main__":
    main()
