"""Workbooks and documents made by other writers, for the package tests.

  make_fixtures.py openpyxl FILE   several sheets, formulas, formats, a chart, defined names
  make_fixtures.py xlsxwriter FILE the same through XlsxWriter, with a WMF picture
  make_fixtures.py docx FILE       a python-docx document with a custom property part
"""
import sys
import zipfile


def openpyxl_book(path):
    import openpyxl
    from openpyxl.chart import BarChart, Reference
    from openpyxl.styles import Font
    from openpyxl.workbook.defined_name import DefinedName

    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    for i in range(1, 21):
        ws.cell(row=i, column=1, value=i)
        ws.cell(row=i, column=2, value=i * i).number_format = "0.00"
        ws.cell(row=i, column=3, value="=A%d+B%d" % (i, i))
    ws["D1"] = "bold"
    ws["D1"].font = Font(bold=True, name="Arial")
    ws.column_dimensions["B"].width = 20
    chart = BarChart()
    chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=20))
    ws.add_chart(chart, "F2")
    second = wb.create_sheet("Notes")
    second["A1"] = "notes here"
    third = wb.create_sheet("Hidden one")
    third["A1"] = 3.5
    third.sheet_state = "hidden"
    wb.defined_names.append(DefinedName("Squares", attr_text="Data!$B$1:$B$20"))
    wb.active = 1
    wb.save(path)


def xlsxwriter_book(path, wmf):
    import xlsxwriter

    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("First")
    ws.write_formula("A1", "=1+2", None, 3)
    ws.write_string("A2", "shared text")
    ws.insert_image("C3", wmf)
    wb.add_worksheet("Second").write_string("A1", "shared text")
    wb.define_name("Answer", "=First!$A$1")
    wb.close()


def docx_doc(path):
    import docx

    d = docx.Document()
    d.add_heading("Measurement report", 1)
    d.add_paragraph("Screen image below.")
    d.save(path)
    # A custom property of the author's own, in the part written by hand.
    src = zipfile.ZipFile(path)
    items = {n: src.read(n) for n in src.namelist()}
    src.close()
    items["docProps/custom.xml"] = (
        b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        b'<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/custom-properties" '
        b'xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes">'
        b'<property fmtid="{D5CDD505-2E9C-101B-9397-08002B2CF9AE}" pid="2" name="Project"><vt:lpwstr>Zeta</vt:lpwstr></property>'
        b'</Properties>')
    items["[Content_Types].xml"] = items["[Content_Types].xml"].replace(
        b"</Types>", b'<Override PartName="/docProps/custom.xml" '
        b'ContentType="application/vnd.openxmlformats-officedocument.custom-properties+xml"/></Types>')
    items["_rels/.rels"] = items["_rels/.rels"].replace(
        b"</Relationships>", b'<Relationship Id="rIdCustom" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
        b'relationships/custom-properties" Target="docProps/custom.xml"/></Relationships>')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as out:
        for n, b in items.items():
            out.writestr(n, b)


if __name__ == "__main__":
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "openpyxl":
        openpyxl_book(path)
    elif kind == "xlsxwriter":
        xlsxwriter_book(path, sys.argv[3])
    elif kind == "docx":
        docx_doc(path)
