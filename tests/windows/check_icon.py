#!/usr/bin/env python3
"""Checks the application icon that tools/make_icon.py draws: one icon directory holding
seven 32-bit PNG images of 16, 24, 32, 48, 64, 128 and 256 pixels, each a valid PNG of its size."""
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

def check(ok, what):
    """Fails the check with `what`; unlike assert, it holds under python -O too."""
    if not ok:
        sys.exit(f"icon check failed: {what}")


root = Path(__file__).resolve().parents[2]
with tempfile.TemporaryDirectory() as tmp:
    out = Path(tmp) / "cuewire.ico"
    subprocess.run([sys.executable, str(root / "tools" / "make_icon.py"), str(out)], check=True)
    data = out.read_bytes()

reserved, kind, count = struct.unpack("<HHH", data[:6])
check((reserved, kind, count) == (0, 1, 7), (reserved, kind, count))
sizes = []
for i in range(count):
    w, h, colors, _, planes, bits, size, offset = struct.unpack("<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
    png = data[offset:offset + size]
    check(png[:8] == b"\x89PNG\r\n\x1a\n", f"entry {i} is not a PNG")
    pw, ph, depth, color = struct.unpack(">IIBB", png[16:26])
    check((pw, ph) == ((w or 256), (h or 256)) and depth == 8 and color == 6 and bits == 32, (pw, ph, depth, color))
    # every chunk's CRC holds
    pos = 8
    while pos < len(png):
        length = struct.unpack(">I", png[pos:pos + 4])[0]
        chunk = png[pos + 4:pos + 8 + length]
        check(zlib.crc32(chunk) & 0xFFFFFFFF == struct.unpack(">I", png[pos + 8 + length:pos + 12 + length])[0],
              f"CRC of a chunk of entry {i}")
        pos += 12 + length
    sizes.append(pw)
check(sizes == [16, 24, 32, 48, 64, 128, 256], sizes)
print("icon: 7 PNG images,", sizes)
