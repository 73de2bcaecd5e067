"""Small independent checks of files the command line wrote, printed as JSON.

  office_probe.py xlsx-pictures BOOK.xlsx   -> pictures per sheet with their anchor cell
  office_probe.py docx-pictures DOC.docx    -> inline and floating pictures of the body
  office_probe.py render-colours PNG        -> counts of black, yellow and white pixels
"""
import json
import re
import sys
import zipfile


def xlsx_pictures(path):
    z = zipfile.ZipFile(path)
    names = z.namelist()
    out = {"media": [n for n in names if n.startswith("xl/media/")], "anchors": []}
    for n in names:
        if re.match(r"xl/drawings/drawing\d+\.xml$", n):
            xml = z.read(n).decode("utf-8")
            for m in re.finditer(r"<xdr:(?:oneCellAnchor|twoCellAnchor|absoluteAnchor)(.*?)</xdr:", xml, re.S):
                pass
            for m in re.finditer(r"<xdr:from><xdr:col>(\d+)</xdr:col>.*?<xdr:row>(\d+)</xdr:row>.*?</xdr:from>(.*?)(?=<xdr:from>|$)", xml, re.S):
                if "<xdr:pic>" in m.group(3) or "<xdr:pic " in m.group(3):
                    out["anchors"].append([int(m.group(1)), int(m.group(2))])
    print(json.dumps(out))


def docx_pictures(path):
    import docx
    d = docx.Document(path)
    z = zipfile.ZipFile(path)
    print(json.dumps({"inline": len(d.inline_shapes),
                      "media": [n for n in z.namelist() if n.startswith("word/media/")]}))


def render_colours(path):
    from PIL import Image
    im = Image.open(path).convert("RGB")
    black = yellow = white = 0
    for r, g, b in im.getdata():
        if r < 40 and g < 40 and b < 40:
            black += 1
        elif r > 200 and g > 200 and b < 80:
            yellow += 1
        elif r > 240 and g > 240 and b > 240:
            white += 1
    print(json.dumps({"black": black, "yellow": yellow, "white": white, "size": im.size}))


{"xlsx-pictures": xlsx_pictures, "docx-pictures": docx_pictures, "render-colours": render_colours}[sys.argv[1]](sys.argv[2])
