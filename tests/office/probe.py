"""The package tests' probe (package/package_probe.py: openpyxl and zipfile), with
dates written as text so that date cells can be read back too, and one command of
our own:

  probe.py workbook FILE [SHEET] | document FILE | compare OLD NEW | testzip FILE
  probe.py pictures FILE SHEET    the pictures in SHEET's drawing, with openpyxl's
                                  sheet states and SHEET's cells A1:C5
"""
import json
import os
import re
import runpy
import sys
import zipfile


def pictures(path, sheet):
    import openpyxl

    z = zipfile.ZipFile(path)
    wbx = z.read("xl/workbook.xml").decode()
    rels = z.read("xl/_rels/workbook.xml.rels").decode()
    rid = re.search(r'<sheet [^>]*name="%s"[^>]*r:id="([^"]+)"' % re.escape(sheet), wbx).group(1)
    target = re.search(r'<Relationship [^>]*Id="%s"[^>]*/>' % rid, rels).group(0)
    target = re.search(r'Target="([^"]+)"', target).group(1)
    part = "xl/" + target.lstrip("/").replace("xl/", "")
    found = []
    rels_part = part.replace("worksheets/", "worksheets/_rels/") + ".rels"
    if rels_part in z.namelist():
        srels = z.read(rels_part).decode()
        for d in re.findall(r'Target="(?:\.\./drawings/|/xl/drawings/)([^"]+)"', srels):
            dxml = z.read("xl/drawings/" + d).decode()
            found += re.findall(r"<xdr:pic>.*?name=\"([^\"]+)\"", dxml, re.S)
    wb = openpyxl.load_workbook(path)
    ws = wb[sheet]
    cells = {c.coordinate: c.value for row in ws["A1:C5"] for c in row if c.value is not None}
    print(json.dumps({"pictures": found, "sheets": [[w.title, w.sheet_state] for w in wb.worksheets],
                      "cells": cells}, default=str))


if len(sys.argv) > 1 and sys.argv[1] == "pictures":
    pictures(sys.argv[2], sys.argv[3])
    sys.exit(0)

_dumps = json.dumps


def _dumps_dates(obj, **kw):
    kw.setdefault("default", str)
    return _dumps(obj, **kw)


json.dumps = _dumps_dates
script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "package", "package_probe.py")
sys.argv = [script] + sys.argv[1:]
runpy.run_path(script, run_name="__main__")
