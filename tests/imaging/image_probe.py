#!/usr/bin/python3
"""Reads a picture file with PIL and the file's own headers, independently of the
kit that wrote it, and prints what it finds as key=value lines.

usage: image_probe.py FILE [REFERENCE.rgb WIDTH HEIGHT]

With a reference (raw 8-bit RGB rows from the top), also prints the largest and the
mean difference between the picture's pixels and the reference. Enhanced metafiles
are compared through the bitmap of their EMR_STRETCHDIBITS record, placeable Windows
metafiles through wmf2gd's rendering."""

import io
import os
import struct
import subprocess
import sys
import tempfile

from PIL import Image, ImageFilter

# The IJG luminance table that quality factors scale.
IJG_LUMA = [
    16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
    14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
    18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
]


def ijg_table(quality):
    scale = 5000 // quality if quality < 50 else 200 - quality * 2
    return [min(max((v * scale + 50) // 100, 1), 255) for v in IJG_LUMA]


def jpeg_quality(im):
    """The IJG quality whose luminance table is nearest the file's."""
    table = sorted(im.quantization[0])
    return min(range(1, 101), key=lambda q: sum(abs(a - b) for a, b in zip(sorted(ijg_table(q)), table)))


def jpeg_header(data):
    """Components of the first SOF marker and whether an APP0 JFIF segment is there."""
    jfif, components, i = False, 0, 2
    while i + 4 <= len(data):
        if data[i] != 0xFF:
            break
        marker = data[i + 1]
        length = struct.unpack('>H', data[i + 2:i + 4])[0]
        if marker == 0xE0 and data[i + 4:i + 9] == b'JFIF\0':
            jfif = True
        if marker in (0xC0, 0xC1, 0xC2):
            components = data[i + 9]
            break
        i += 2 + length
    return jfif, components


def emf_dib_as_bmp(data):
    """The DIB of the first EMR_STRETCHDIBITS record as a BMP file, and the header's
    inclusive bounds."""
    bounds = struct.unpack('<4i', data[8:24])
    at = 0
    while at + 8 <= len(data):
        rtype, size = struct.unpack('<2I', data[at:at + 8])
        if rtype == 81:
            off_bmi, cb_bmi, off_bits, cb_bits = struct.unpack('<4I', data[at + 48:at + 64])
            bmi = data[at + off_bmi:at + off_bmi + cb_bmi]
            bits = data[at + off_bits:at + off_bits + cb_bits]
            header = b'BM' + struct.pack('<IHHI', 14 + len(bmi) + len(bits), 0, 0, 14 + len(bmi))
            return header + bmi + bits, bounds
        if size < 8:
            break
        at += size
    return None, bounds


def main():
    path = sys.argv[1]
    data = open(path, 'rb').read()
    out = {}
    im = Image.open(path)
    out['format'] = im.format
    out['size'] = '%dx%d' % im.size
    out['mode'] = im.mode
    pixels = None
    if im.format == 'BMP':
        out['bits'] = struct.unpack('<H', data[28:30])[0]
        out['compression'] = struct.unpack('<I', data[30:34])[0]
        used = struct.unpack('<I', data[46:50])[0]
        out['palette'] = used if used else (1 << out['bits'] if out['bits'] <= 8 else 0)
        out['header'] = struct.unpack('<I', data[14:18])[0]
        pixels = im.convert('RGB')
    elif im.format == 'GIF':
        packed = data[10]
        out['bits'] = (packed & 7) + 1
        out['palette'] = (1 << out['bits']) if packed & 0x80 else 0
        pixels = im.convert('RGB')
    elif im.format == 'TIFF':
        bits = im.tag_v2.get(258)
        out['bits'] = sum(bits) if isinstance(bits, tuple) else bits
        out['photometric'] = im.tag_v2.get(262)
        cmap = im.tag_v2.get(320)
        out['palette'] = len(cmap) // 3 if cmap else 0
        pixels = im.convert('RGB')
    elif im.format == 'JPEG':
        jfif, components = jpeg_header(data)
        out['jfif'] = int(jfif)
        out['bits'] = components * 8
        out['quality'] = jpeg_quality(im)
        pixels = im.convert('RGB')
    elif im.format == 'WMF':
        # PIL knows the metafile's frame; the pixels come from libwmf's own converter.
        if data[:4] == b'\xd7\xcd\xc6\x9a':
            left, top, right, bottom, inch = struct.unpack('<4hH', data[6:16])
            out['inch'] = inch
            out['frame'] = '%dx%d' % (right - left, bottom - top)
            if len(sys.argv) > 4:
                with tempfile.TemporaryDirectory() as tmp:
                    png = os.path.join(tmp, 'r.png')
                    subprocess.run(['wmf2gd', '--maxwidth=%s' % sys.argv[3], '--maxheight=%s' % sys.argv[4],
                                    '--maxsize', '-o', png, path], check=True, capture_output=True)
                    pixels = Image.open(png).convert('RGB')
                    pixels.load()
        else:
            bmp, bounds = emf_dib_as_bmp(data)
            out['bounds'] = '%dx%d' % (bounds[2] - bounds[0] + 1, bounds[3] - bounds[1] + 1)
            if bmp:
                dib = Image.open(io.BytesIO(bmp))
                out['dib_bits'] = struct.unpack('<H', bmp[28:30])[0]
                out['dib_palette'] = struct.unpack('<I', bmp[46:50])[0]
                pixels = dib.convert('RGB')
    if pixels is not None and len(sys.argv) > 4:
        width, height = int(sys.argv[3]), int(sys.argv[4])
        ref = open(sys.argv[2], 'rb').read()
        got = pixels.tobytes()
        out['pixel_size'] = '%dx%d' % pixels.size
        if pixels.size == (width, height) and len(ref) == len(got):
            diffs = [abs(a - b) for a, b in zip(got, ref)]
            out['max_diff'] = max(diffs)
            out['mean_diff'] = '%.3f' % (sum(diffs) / len(diffs))
            # Both smoothed a little: a renderer that smooths or shifts by half a
            # pixel still matches, a different picture does not. ref_level is what
            # an all-black picture would score.
            ref_image = Image.frombytes('RGB', (width, height), ref).filter(ImageFilter.BoxBlur(1))
            smooth_ref = ref_image.tobytes()
            smooth_got = pixels.filter(ImageFilter.BoxBlur(1)).tobytes()
            out['blur_diff'] = '%.3f' % (sum(abs(a - b) for a, b in zip(smooth_got, smooth_ref)) / len(ref))
            out['ref_level'] = '%.3f' % (sum(smooth_ref) / len(ref))
    for key, value in out.items():
        print('%s=%s' % (key, value))


if __name__ == '__main__':
    main()
