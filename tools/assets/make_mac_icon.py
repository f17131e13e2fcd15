#!/usr/bin/env python3
"""Wraps assets/icon.png (256 px) into assets/icon.icns for the macOS application bundle.

An icns file is a list of typed entries; "ic08" holds a 256 px PNG as it stands, so no imaging
package is needed. Run by hand after make_window_icon.py; the build only consumes the result.
"""
import os
import struct

ASSETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "assets")

with open(os.path.join(ASSETS, "icon.png"), "rb") as f:
    png = f.read()
entry = b"ic08" + struct.pack(">I", 8 + len(png)) + png
with open(os.path.join(ASSETS, "icon.icns"), "wb") as f:
    f.write(b"icns" + struct.pack(">I", 8 + len(entry)) + entry)
