#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_exif into corpus/: a JPEG stream with an
EXIF segment and the bare TIFF block, in both byte orders. Each block has a
main directory (text at an offset, orientation, EXIF pointer), an EXIF
sub-directory with a rational and a thumbnail directory."""
import os
import struct


def block(le):
    e = '<' if le else '>'
    out = (b'II' if le else b'MM') + struct.pack(e + 'HI', 42, 8)
    make = b'Cam\x00Extra\x00'
    data0 = 8 + 2 + 12 * 3 + 4
    exif = data0 + len(make)
    thumb_dir = exif + 2 + 12 + 4
    thumb = thumb_dir + 2 + 12 * 2 + 4
    tdata = b'\xff\xd8\xff\xd9'
    out += struct.pack(e + 'H', 3)
    out += struct.pack(e + 'HHII', 0x10f, 2, len(make), data0)
    out += struct.pack(e + 'HHIHH', 0x112, 3, 1, 6, 0)
    out += struct.pack(e + 'HHII', 0x8769, 4, 1, exif)
    out += struct.pack(e + 'I', thumb_dir) + make
    out += struct.pack(e + 'H', 1) + struct.pack(e + 'HHII', 0x829a, 5, 1, 0)
    out += struct.pack(e + 'I', 0)
    out += struct.pack(e + 'H', 2)
    out += struct.pack(e + 'HHII', 0x201, 4, 1, thumb)
    out += struct.pack(e + 'HHII', 0x202, 4, 1, len(tdata))
    out += struct.pack(e + 'I', 0) + tdata
    return out


here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
os.makedirs(here, exist_ok=True)
for le in (True, False):
    tiff = block(le)
    seg = b'Exif\x00\x00' + tiff
    jfif = b'JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00'
    jpeg = (b'\xff\xd8' + b'\xff\xe0' + struct.pack('>H', len(jfif) + 2) + jfif
            + b'\xff\xe1' + struct.pack('>H', len(seg) + 2) + seg + b'\xff\xda\x00\x02\xff\xd9')
    name = 'ii' if le else 'mm'
    with open(os.path.join(here, 'seed-%s.jpg' % name), 'wb') as f:
        f.write(jpeg)
    with open(os.path.join(here, 'seed-%s.tiff' % name), 'wb') as f:
        f.write(tiff)
