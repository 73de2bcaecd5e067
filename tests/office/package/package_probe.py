"""Independent readers for the package tests: openpyxl, python-docx and zipfile.

  package_probe.py workbook FILE [SHEET]   sheets, states, the active sheet, and for
                                           SHEET cells, formats, widths, rich text,
                                           charts and pictures, as JSON
  package_probe.py compare OLD NEW         parts of OLD whose bytes differ in NEW
  package_probe.py document FILE           pictures, media and custom properties
  package_probe.py testzip FILE            every entry's CRC checked
"""
import json
import re
import sys
import warnings
import zipfile

warnings.simplefilter("ignore")


def workbook(path, sheet_name=None):
    import openpyxl

    wb = openpyxl.load_workbook(path)
    out = {
        "sheets": [[ws.title, ws.sheet_state] for ws in wb.worksheets],
        "active": wb.active.title,
        "selected": [ws.title for ws in wb.worksheets if ws.sheet_view.tabSelected],
    }
    if sheet_name is None:
        print(json.dumps(out, default=str))
        return
    ws = wb[sheet_name]
    cells = {}
    for row in ws.iter_rows(min_row=1, max_row=min(ws.max_row, 45), max_col=6):
        for c in row:
            if c.value is None:
                continue
            cells[c.coordinate] = [c.value, c.number_format, c.alignment.horizontal]
    out["cells"] = cells
    out["rows"] = ws.max_row
    out["last_x"] = ws.cell(row=ws.max_row, column=1).value if ws.max_row > 1 else None
    out["widths"] = {k: v.width for k, v in ws.column_dimensions.items() if v.width}
    out["selection"] = ws.sheet_view.selection[0].activeCell if ws.sheet_view.selection else None
    charts = []
    for ch in ws._charts:
        def axis(a):
            title = None
            if a.title is not None and a.title.tx is not None and a.title.tx.rich is not None:
                title = [[r.t, r.rPr.latin.typeface if r.rPr is not None and r.rPr.latin is not None else None,
                          bool(r.rPr.b) if r.rPr is not None and r.rPr.b is not None else None]
                         for p in a.title.tx.rich.p for r in (p.r or [])]
            grid = a.majorGridlines
            grid_color = None
            if grid is not None and grid.spPr is not None and grid.spPr.ln is not None and grid.spPr.ln.solidFill is not None:
                grid_color = grid.spPr.ln.solidFill.srgbClr
            return {"title": title, "crosses": a.crosses, "crossesAt": a.crossesAt, "min": a.scaling.min,
                    "max": a.scaling.max, "logBase": a.scaling.logBase, "major": grid is not None,
                    "minor": a.minorGridlines is not None, "grid_color": grid_color,
                    "orientation": a.scaling.orientation, "delete": a.delete}
        series = []
        for s in ch.series:
            ln = s.graphicalProperties.line if s.graphicalProperties is not None else None
            # Scatter series have x and y values, the others categories and values.
            xs = s.xVal if s.xVal is not None else s.cat
            ys = s.yVal if s.yVal is not None else s.val
            series.append({"x": xs.numRef.f if xs is not None and xs.numRef is not None else None,
                           "y": ys.numRef.f if ys is not None and ys.numRef is not None else None,
                           "color": ln.solidFill.srgbClr if ln is not None and ln.solidFill is not None else None,
                           "width": ln.w if ln is not None else None,
                           "dash": ln.prstDash if ln is not None else None,
                           "marker": s.marker.symbol if s.marker is not None else None,
                           "labels": s.dLbls is not None})
        title = None
        if ch.title is not None and ch.title.tx is not None and ch.title.tx.rich is not None:
            title = "".join(r.t for p in ch.title.tx.rich.p for r in (p.r or []))
        charts.append({"type": ch.tagname, "scatterStyle": getattr(ch, "scatterStyle", None), "title": title,
                       "legend": ch.legend is not None, "series": series, "x_axis": axis(ch.x_axis),
                       "y_axis": axis(ch.y_axis),
                       "anchor_col": ch.anchor._from.col})
    out["charts"] = charts
    # Rich text, pictures and the plot area straight from the parts (openpyxl 3.0
    # keeps none of them).
    z = zipfile.ZipFile(path)
    plot_areas = []
    for n in sorted(z.namelist()):
        if n.startswith("xl/charts/chart"):
            x = z.read(n).decode()
            m = re.search(r"</c:valAx><c:spPr>(.*?)</c:spPr></c:plotArea>", x)
            if m:
                fill = re.search(r'<a:solidFill><a:srgbClr val="([0-9A-F]+)"', m.group(1))
                line = re.search(r'<a:ln[^>]*>.*?<a:srgbClr val="([0-9A-F]+)"', m.group(1))
                plot_areas.append([fill.group(1) if fill else None, line.group(1) if line else None])
    out["plot_areas"] = plot_areas
    wbx = z.read("xl/workbook.xml").decode()
    rels = z.read("xl/_rels/workbook.xml.rels").decode()
    rid = re.search(r'<sheet [^>]*name="%s"[^>]*r:id="([^"]+)"' % re.escape(sheet_name), wbx).group(1)
    target = re.search(r'Id="%s"[^>]*Target="([^"]+)"|Target="([^"]+)"[^>]*Id="%s"' % (rid, rid), rels)
    target = target.group(1) or target.group(2)
    part = "xl/" + target.lstrip("/").replace("xl/", "")
    sheet_xml = z.read(part).decode()
    rich = {}
    for m in re.finditer(r'<c r="([A-Z]+[0-9]+)"[^>]*t="inlineStr"[^>]*>(.*?)</c>', sheet_xml):
        runs = re.findall(r'<r>(?:<rPr>(.*?)</rPr>)?<t[^>]*>(.*?)</t></r>', m.group(2))
        if runs:
            rich[m.group(1)] = [[t, (re.search(r'rFont val="([^"]+)"', p) or [None, None])[1]] for p, t in runs]
    out["rich"] = rich
    pictures = []
    rels_part = part.replace("worksheets/", "worksheets/_rels/") + ".rels"
    if rels_part in z.namelist():
        srels = z.read(rels_part).decode()
        for d in re.findall(r'Target="\.\./drawings/([^"]+)"', srels):
            dpart = "xl/drawings/" + d
            dxml = z.read(dpart).decode()
            drels = z.read("xl/drawings/_rels/" + d + ".rels").decode()
            types = z.read("[Content_Types].xml").decode()
            for name, rid2 in re.findall(r'<xdr:pic>.*?name="([^"]+)".*?r:embed="([^"]+)"', dxml):
                t = re.search(r'Id="%s"[^>]*Target="\.\./media/([^"]+)"' % rid2, drels).group(1)
                ext = t.rsplit(".", 1)[1]
                ctype = re.search(r'Extension="%s" ContentType="([^"]+)"' % ext, types, re.I)
                pictures.append({"name": name, "media": t, "bytes": len(z.read("xl/media/" + t)),
                                 "type": ctype.group(1) if ctype else None})
            out["chart_names"] = re.findall(r'<xdr:graphicFrame[^>]*>.*?name="([^"]+)"', dxml)
    out["pictures"] = pictures
    print(json.dumps(out, default=str))


def compare(old, new):
    a, b = zipfile.ZipFile(old), zipfile.ZipFile(new)
    names_b = set(b.namelist())
    changed, missing, recompressed = [], [], []
    for info in a.infolist():
        if info.filename not in names_b:
            missing.append(info.filename)
            continue
        if a.read(info.filename) != b.read(info.filename):
            changed.append(info.filename)
        elif b.getinfo(info.filename).compress_size != info.compress_size:
            recompressed.append(info.filename)
    print(json.dumps({"changed": changed, "missing": missing, "recompressed": recompressed,
                      "added": sorted(names_b - set(a.namelist()))}))


def document(path):
    import docx

    d = docx.Document(path)
    z = zipfile.ZipFile(path)
    custom = {}
    if "docProps/custom.xml" in z.namelist():
        xml = z.read("docProps/custom.xml").decode()
        for name, value in re.findall(r'name="([^"]+)"[^>]*>\s*<vt:lpwstr>(.*?)</vt:lpwstr>', xml, re.S):
            custom[name] = len(value)
    types = z.read("[Content_Types].xml").decode()
    body = z.read("word/document.xml").decode()
    print(json.dumps({
        "inline": [[s.width.pt, s.height.pt] for s in d.inline_shapes],
        "anchors": len(re.findall(r"<wp:anchor ", body)),
        "paragraphs": len(d.paragraphs),
        "media": sorted(n for n in z.namelist() if "/media/" in n),
        "wmf_type": 'Extension="wmf" ContentType="image/x-wmf"' in types,
        "custom": custom,
        "texts": [p.text for p in d.paragraphs if p.text],
    }))


def testzip(path):
    z = zipfile.ZipFile(path)
    bad = z.testzip()
    print(json.dumps({"bad": bad, "entries": len(z.namelist())}))


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "workbook":
        workbook(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None)
    elif cmd == "compare":
        compare(sys.argv[2], sys.argv[3])
    elif cmd == "document":
        document(sys.argv[2])
    elif cmd == "testzip":
        testzip(sys.argv[2])
