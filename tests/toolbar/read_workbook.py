"""Reads a workbook with openpyxl and prints what the toolbar tests check, as JSON:
per sheet its name, the cells of the first rows and columns with their number
formats, the fonts of rich-text runs where openpyxl keeps them, and its charts with
their series, axes and plot-area fill."""
import json
import sys
import warnings

import openpyxl

warnings.simplefilter("ignore")


def colour(gp):
    try:
        return gp.solidFill.srgbClr.val if gp.solidFill.srgbClr is not None else None
    except AttributeError:
        return None


def chart_info(ch):
    out = {"type": type(ch).__name__, "series": [], "title": None}
    try:
        out["title"] = "".join(r.t for p in ch.title.tx.rich.p for r in (p.r or []))
    except AttributeError:
        pass
    for s in ch.series:
        line = None
        try:
            line = s.spPr.ln.solidFill.srgbClr.val
        except AttributeError:
            pass
        out["series"].append({"x": s.xVal.numRef.f if s.xVal and s.xVal.numRef else None,
                              "y": s.yVal.numRef.f if s.yVal and s.yVal.numRef else None,
                              "line": line})
    for name, axis in (("x", ch.x_axis), ("y", ch.y_axis)):
        sc = axis.scaling
        out[name] = {"min": sc.min, "max": sc.max, "log": sc.logBase,
                     "crossesAt": axis.crossesAt, "major": axis.majorGridlines is not None}
    try:
        out["plot_fill"] = colour(ch.plot_area.spPr)
    except AttributeError:
        out["plot_fill"] = None
    return out


def main():
    wb = openpyxl.load_workbook(sys.argv[1], rich_text=True) if "rich_text" in openpyxl.load_workbook.__code__.co_varnames else openpyxl.load_workbook(sys.argv[1])
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    out = []
    for ws in wb.worksheets:
        cells = {}
        for row in ws.iter_rows(min_row=1, max_row=rows, max_col=8):
            for c in row:
                if c.value is not None:
                    cells[c.coordinate] = {"v": c.value if isinstance(c.value, (int, float, str)) else str(c.value),
                                           "f": c.number_format}
        out.append({"name": ws.title, "state": ws.sheet_state, "max_row": ws.max_row, "cells": cells,
                    "charts": [chart_info(ch) for ch in ws._charts]})
    print(json.dumps(out))


main()
