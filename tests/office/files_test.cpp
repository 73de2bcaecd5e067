// Workbooks and documents made through the hosts as a script makes them, read back
// by other programs: openpyxl and zipfile (the package tests' probe), python-docx, and
// LibreOffice, which converts what we saved to PDF. The source workbook is one that
// LibreOffice saved itself; the measurement sheet is the one a "Get Data" transfer
// writes (401 points, rich-text header, annotations, the analyzer-look chart, the
// screen image), and an embedded control keeps its saved properties across a save
// and reopen.
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/imaging/metafile_writer.h"
#include "platform/office/interfaces.h"
#include "tests/office/office_fixture.h"

namespace zeta::office::testing {
namespace {

using nlohmann::json;

constexpr int kPoints = 401;
const std::u16string kSheetName = u"Dec 20, 2000 16h 5m 8s";

json probe(std::vector<std::string> args) {
    const auto r = run_python("probe.py", std::move(args));
    EXPECT_EQ(r.status, 0) << r.err;
    try {
        return json::parse(r.out);
    } catch (...) {
        ADD_FAILURE() << "probe output: " << r.out << r.err;
        return json::object();
    }
}

std::u16string u16(const std::string& s) { return utf8_to_utf16(s); }

// One "Get Data" transfer onto a new sheet of the active workbook, the calls in the
// order the trace layout makes them: x values 0..400 Hz, one trace in dBmV, the
// fourteen annotations and the chart.
void write_measurement(IDispatch* app) {
    auto book = obj(app, u"ActiveWorkbook");
    auto sheet = obj(obj(book.get(), u"Worksheets").get(), u"Add");
    put(sheet.get(), u"Name", text(kSheetName));
    auto start = obj(sheet.get(), u"Range", {text(u"A1")});
    const int r0 = get(start.get(), u"Row").as_i4();
    int c = get(start.get(), u"Column").as_i4();

    auto column_block = [&](int col, const std::u16string& header, auto value_of, const char16_t* format) {
        put(obj(sheet.get(), u"Cells", {integer(r0), integer(col)}).get(), u"Value", text(header));
        SafeArray values(VT_VARIANT, {SafeArrayBound{kPoints, 1}, SafeArrayBound{1, 1}});
        for (int i = 0; i < kPoints; ++i) values.put({i + 1, 1}, Variant(value_of(i)));
        auto block = obj(sheet.get(), u"Range",
                         {Variant::dispatch(obj(sheet.get(), u"Cells", {integer(r0 + 1), integer(col)}).get()),
                          Variant::dispatch(obj(sheet.get(), u"Cells", {integer(r0 + kPoints), integer(col)}).get())});
        put(block.get(), u"Value", Variant(values));
        put(block.get(), u"ColumnWidth", number(get(block.get(), u"ColumnWidth").as_r8() * 2));
        put(block.get(), u"HorizontalAlignment", integer(xlHAlignCenter));
        put(block.get(), u"NumberFormat", text(format));
        return block;
    };
    column_block(c++, u"Frequency (Hz)", [](int i) { return i == kPoints - 1 ? 400.0 : i * (400.0 / (kPoints - 1)); },
                 u"0.00E+00");
    column_block(c, u"Trace1 (dBmV)", [](int i) { return -80.0 + 10 * std::sin(i / 20.0); }, u"0.000E+00");
    // "Trace1 (" is 8 characters; the m of dBmV (position 3 of the units) is drawn as mu.
    auto mu = obj(obj(obj(sheet.get(), u"Cells", {integer(r0), integer(c)}).get(), u"Characters",
                      {integer(8 + 3), integer(1)})
                      .get(),
                  u"Font");
    put(mu.get(), u"Name", text(u"Symbol"));
    put(mu.get(), u"FontStyle", text(u"Regular"));
    ++c;

    auto column = obj(sheet.get(), u"Columns", {integer(c)});
    put(column.get(), u"ColumnWidth", number(get(column.get(), u"ColumnWidth").as_r8() * 3));
    put(column.get(), u"HorizontalAlignment", integer(xlHAlignCenter));
    const std::pair<std::u16string, Variant> annotations[] = {
        {u"Attenuation (dB)", number(10)},           {u"Center Frequency (Hz)", number(200)},
        {u"Date/Time", Variant::date(36880.67)},     {u"Instrument Model", text(u"ZETA-R")},
        {u"Instrument Serial Number", text(u"SN 1042")}, {u"Reference Level (dBmV)", number(-20)},
        {u"Resolution BW (Hz)", number(1e3)},        {u"Scale Type", text(u"LOG")},
        {u"Span Frequency (Hz)", number(400)},       {u"Start Frequency (Hz)", number(0)},
        {u"Stop Frequency (Hz)", number(400)},       {u"Sweep Number Of Points", integer(kPoints)},
        {u"Sweep Time (seconds)", number(0.05)},     {u"Video BW (Hz)", number(3e3)},
    };
    int r = r0;
    for (const auto& [label, value] : annotations) {
        put(obj(sheet.get(), u"Cells", {integer(r), integer(c)}).get(), u"Value", text(label));
        auto value_cell = obj(sheet.get(), u"Cells", {integer(r + 1), integer(c)});
        put(value_cell.get(), u"Value", value);
        if (value.vt() == VT_R8) put(value_cell.get(), u"NumberFormat", text(u"0.00E+00"));
        if (label.starts_with(u"Reference Level")) {
            // Label length 15, " (" and the units' symbol position 3.
            put(obj(obj(obj(sheet.get(), u"Cells", {integer(r), integer(c)}).get(), u"Characters",
                        {integer(15 + 2 + 3), integer(1)})
                        .get(),
                    u"Font")
                    .get(),
                u"Name", text(u"Symbol"));
        }
        r += 3;
    }

    // The chart, with screen updating off.
    const Variant updating = get(app, u"ScreenUpdating");
    put(app, u"ScreenUpdating", Variant(false));
    auto chart = obj(obj(app, u"Charts").get(), u"Add");
    put(chart.get(), u"ChartType", integer(xlXYScatterLinesNoMarkers));
    auto source = obj(sheet.get(), u"Range",
                      {Variant::dispatch(obj(sheet.get(), u"Cells", {integer(r0 + 1), integer(1)}).get()),
                       Variant::dispatch(obj(sheet.get(), u"Cells", {integer(r0 + kPoints), integer(c - 1)}).get())});
    call(chart.get(), u"SetSourceData", {Variant::dispatch(source.get()), integer(xlColumns)});
    put(chart.get(), u"HasTitle", Variant(true));
    put(obj(chart.get(), u"ChartTitle").get(), u"Text", text(u"Omni/Zeta Spectrum Analyzer (ZETA-R)"));
    put(chart.get(), u"HasLegend", Variant(false));
    auto x = obj(chart.get(), u"Axes", {integer(xlCategory), integer(xlPrimary)});
    put(x.get(), u"HasTitle", Variant(true));
    put(obj(x.get(), u"AxisTitle").get(), u"Text", text(u"Frequency (Hz)"));
    put(x.get(), u"HasMajorGridlines", Variant(true));
    put(x.get(), u"HasMinorGridlines", Variant(false));
    for (auto name : {u"MinimumScaleIsAuto", u"MaximumScaleIsAuto", u"MinorUnitIsAuto", u"MajorUnitIsAuto"})
        put(x.get(), name, Variant(true));
    // A start frequency below 0 would set this custom crossing; the test sets it anyway.
    put(x.get(), u"Crosses", integer(xlAxisCrossesCustom));
    put(x.get(), u"CrossesAt", number(-1e9));
    put(x.get(), u"ReversePlotOrder", Variant(false));
    put(x.get(), u"ScaleType", integer(xlScaleLinear));
    auto y = obj(chart.get(), u"Axes", {integer(xlValue), integer(xlPrimary)});
    put(y.get(), u"HasMajorGridlines", Variant(true));
    put(y.get(), u"HasMinorGridlines", Variant(false));
    // Scale type "LOG" with all values negative: fixed scales, no logarithmic axis.
    put(y.get(), u"MaximumScale", number(1e-30));
    put(y.get(), u"MinimumScale", number(-90));
    put(y.get(), u"HasTitle", Variant(true));
    auto y_title = obj(y.get(), u"AxisTitle");
    put(y_title.get(), u"Text", text(u"dBmV"));
    auto y_mu = obj(obj(y_title.get(), u"Characters", {integer(3), integer(1)}).get(), u"Font");
    put(y_mu.get(), u"Name", text(u"Symbol"));
    put(y_mu.get(), u"FontStyle", text(u"Bold"));
    put(y.get(), u"Crosses", integer(xlAxisCrossesCustom));
    put(y.get(), u"CrossesAt", get(y.get(), u"MinimumScale"));
    call(chart.get(), u"ApplyDataLabels", {integer(xlDataLabelsShowNone), Variant(false)});
    call(chart.get(), u"Location", {integer(xlLocationAsObject), text(kSheetName)});
    call(obj(obj(app, u"ActiveSheet").get(), u"Shapes", {text(u"Chart 1")}).get(), u"IncrementLeft", {number(200)});
    call(obj(obj(app, u"ActiveSheet").get(), u"ChartObjects", {text(u"Chart 1")}).get(), u"Activate");
    auto active = obj(app, u"ActiveChart");
    auto format_selection = [&](std::int32_t color, std::int32_t weight) {
        auto border = obj(obj(app, u"Selection").get(), u"Border");
        put(border.get(), u"ColorIndex", integer(color));
        put(border.get(), u"Weight", integer(weight));
        put(border.get(), u"LineStyle", integer(xlContinuous));
    };
    call(obj(active.get(), u"SeriesCollection", {integer(1)}).get(), u"Select");
    format_selection(6, xlThin);  // trace 1 yellow
    for (std::int32_t axis : {xlCategory, xlValue}) {
        call(obj(obj(active.get(), u"Axes", {integer(axis)}).get(), u"MajorGridlines").get(), u"Select");
        format_selection(2, xlHairline);  // white hairlines
    }
    call(obj(active.get(), u"PlotArea").get(), u"Select");
    format_selection(1, xlThin);
    auto interior = obj(obj(app, u"Selection").get(), u"Interior");
    put(interior.get(), u"ColorIndex", integer(1));
    put(interior.get(), u"PatternColorIndex", integer(1));
    put(interior.get(), u"Pattern", integer(xlPatternSolid));
    put(app, u"ScreenUpdating", updating);
    call(start.get(), u"Select");
}

// The screen image at the active cell, 480 x 360 points on a 96 pixels-per-inch screen.
void place_picture(IDispatch* app, const std::string& file) {
    auto cell = obj(app, u"ActiveCell");
    const double w = get(app, u"InchesToPoints", {number(640.0 / 96)}).as_r8();
    const double h = get(app, u"InchesToPoints", {number(480.0 / 96)}).as_r8();
    call(obj(obj(app, u"ActiveSheet").get(), u"Shapes").get(), u"AddPicture",
         {text(u16(file)), Variant(false), Variant(true), get(cell.get(), u"Left"), get(cell.get(), u"Top"), number(w),
          number(h)});
}

// What the host utilities do to keep a control in a workbook: a very hidden sheet
// with the control on it.
ComPtr<IDispatch> embed_control(IDispatch* book) {
    auto app = obj(book, u"Application");
    put(app.get(), u"ScreenUpdating", Variant(false));
    auto hidden = obj(obj(book, u"Worksheets").get(), u"Add");
    put(hidden.get(), u"Visible", integer(xlSheetVeryHidden));
    auto ole = obj(obj(hidden.get(), u"OLEObjects").get(), u"Add", {text(u"ZetaOfficeTest.Control")});
    call(ole.get(), u"Activate");
    put(app.get(), u"ScreenUpdating", Variant(true));
    return obj(ole.get(), u"Object");
}

class OfficeFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // The screen image as the analyzer server hands it over: a 640 x 480 metafile.
        imaging::Bitmap screen;
        screen.allocated = true;
        screen.width = 640;
        screen.height = 480;
        screen.pixels.assign(static_cast<std::size_t>(640) * 480 * 3, 0);
        for (int y = 100; y < 380; ++y)
            for (int x = 0; x < 640; ++x) screen.row(y)[x * 3 + 1] = 0xFF;  // a green band
        std::vector<std::uint8_t> wmf;
        ASSERT_EQ(imaging::write_wmf(screen, 24, &wmf), 1);  // KIT_SUCCESS
        write_file(dir_->file("screen.wmf"), wmf);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
};
TempDir* OfficeFiles::dir_ = nullptr;

TEST_F(OfficeFiles, MeasurementSheetInAWorkbookLibreOfficeMade) {
    if (!have_libreoffice()) GTEST_SKIP() << "LibreOffice is not installed";
    // A workbook of openpyxl's (sheets, formulas, formats, a chart, defined names),
    // saved again by LibreOffice: the workbook we append to is one LibreOffice made.
    const std::string made = dir_->file("made.xlsx");
    ASSERT_EQ(run_python("package/make_fixtures.py", {"openpyxl", made}).status, 0);
    fs::create_directories(dir_->path() / "lo");
    const auto lo = libreoffice_convert_all({made}, "xlsx:Calc MS Excel 2007 XML", dir_->path() / "lo", dir_->path());
    ASSERT_EQ(lo.status, 0) << lo.err;
    const std::string book_file = (dir_->path() / "lo" / "made.xlsx").string();
    ASSERT_TRUE(fs::exists(book_file));
    const json before = probe({"workbook", book_file});

    auto app = create_host(kSpreadsheetProgId);
    auto book = obj(obj(app.get(), u"Workbooks").get(), u"Open", {text(u16(book_file))});
    const auto original_sheets = get(obj(book.get(), u"Worksheets").get(), u"Count").as_i4();
    ASSERT_EQ(original_sheets, static_cast<std::int32_t>(before["sheets"].size()));
    auto control = embed_control(book.get());
    put(control.get(), u"Text", text(u"kept across saves"));
    put(control.get(), u"Number", integer(42));
    EXPECT_EQ(get(control.get(), u"ContainerName").as_bstr().view(), u"made.xlsx");
    write_measurement(app.get());
    place_picture(app.get(), dir_->file("screen.wmf"));
    std::vector<std::string> model_order;
    auto all_sheets = obj(book.get(), u"Worksheets");
    for (std::int32_t i = 1; i <= get(all_sheets.get(), u"Count").as_i4(); ++i)
        model_order.push_back(get(obj(all_sheets.get(), u"Item", {integer(i)}).get(), u"Name").as_bstr().utf8());
    call(book.get(), u"Save");
    call(book.get(), u"Close");

    // openpyxl and the parts themselves.
    const json all = probe({"workbook", book_file});
    // The originals, the measurement sheet and the very hidden sheet of the control (the
    // package may keep the controls' bags on a very hidden sheet of its own as well).
    ASSERT_GE(all["sheets"].size(), before["sheets"].size() + 2) << all.dump();
    for (std::size_t i = 0; i < before["sheets"].size(); ++i) {
        bool found = false;
        for (const auto& s : all["sheets"]) found = found || s[0] == before["sheets"][i][0];
        EXPECT_TRUE(found) << before["sheets"][i];
    }
    // The tab order is the model's (the package may add a very hidden sheet of its own at the end).
    std::vector<std::string> file_order;
    for (const auto& sh : all["sheets"]) file_order.push_back(sh[0]);
    file_order.resize(std::min(file_order.size(), model_order.size()));
    EXPECT_EQ(file_order, model_order);
    bool very_hidden = false;
    for (const auto& s : all["sheets"]) very_hidden = very_hidden || s[1] == "veryHidden";
    EXPECT_TRUE(very_hidden) << all.dump();
    EXPECT_EQ(all["active"], utf16_to_utf8(kSheetName));
    const json m = probe({"workbook", book_file, utf16_to_utf8(kSheetName)});
    EXPECT_EQ(m["cells"]["A1"][0], "Frequency (Hz)");
    EXPECT_EQ(m["cells"]["A2"][0], 0);
    EXPECT_EQ(m["cells"]["A2"][1], "0.00E+00");
    EXPECT_EQ(m["cells"]["A2"][2], "center");
    EXPECT_EQ(m["cells"]["B2"][1], "0.000E+00");
    EXPECT_EQ(m["rows"], kPoints + 1);
    EXPECT_EQ(m["last_x"], 400);
    EXPECT_EQ(m["cells"]["C1"][0], "Attenuation (dB)");
    EXPECT_EQ(m["cells"]["C2"][0], 10);
    EXPECT_EQ(m["cells"]["C11"][0], "ZETA-R");
    EXPECT_EQ(m["cells"]["C8"][0], "2000-12-20 16:04:48");  // the date annotation reads as a date
    EXPECT_EQ(m["cells"]["C8"][1], "m/d/yyyy h:mm");
    EXPECT_NEAR(m["widths"]["A"].get<double>(), 8.43 * 2, 0.75);
    EXPECT_NEAR(m["widths"]["C"].get<double>(), 8.43 * 3, 0.75);
    // The header's mu and the label's mu are Symbol runs.
    ASSERT_TRUE(m["rich"].contains("B1")) << m["rich"].dump();
    bool symbol = false;
    for (const auto& run : m["rich"]["B1"]) symbol = symbol || (run[0] == "m" && run[1] == "Symbol");
    EXPECT_TRUE(symbol) << m["rich"]["B1"].dump();
    ASSERT_TRUE(m["rich"].contains("C16")) << m["rich"].dump();
    ASSERT_EQ(m["charts"].size(), 1u);
    const json& ch = m["charts"][0];
    EXPECT_EQ(ch["type"], "scatterChart");
    EXPECT_EQ(ch["title"], "Omni/Zeta Spectrum Analyzer (ZETA-R)");
    EXPECT_EQ(ch["legend"], false);
    ASSERT_EQ(ch["series"].size(), 1u);
    EXPECT_NE(ch["series"][0]["x"].get<std::string>().find("$A$2:$A$402"), std::string::npos) << ch.dump();
    EXPECT_NE(ch["series"][0]["y"].get<std::string>().find("$B$2:$B$402"), std::string::npos) << ch.dump();
    EXPECT_EQ(ch["series"][0]["color"], "FFFF00");
    // The parts say where each axis itself sits on the other one: the category axis at
    // the value axis's minimum, the value axis at -1e9 on the category axis.
    EXPECT_EQ(ch["x_axis"]["crossesAt"], -90);
    EXPECT_EQ(ch["y_axis"]["crossesAt"], -1e9);
    EXPECT_EQ(ch["y_axis"]["max"], 1e-30);
    EXPECT_EQ(ch["y_axis"]["min"], -90);
    EXPECT_TRUE(ch["y_axis"]["logBase"].is_null());
    EXPECT_EQ(ch["x_axis"]["grid_color"], "FFFFFF");
    // The probe lists the plot areas of every chart part; ours is numbered after the file's own.
    ASSERT_FALSE(m["plot_areas"].empty());
    EXPECT_EQ(m["plot_areas"].back()[0], "000000");
    EXPECT_EQ(m["plot_areas"].back()[1], "000000");
    EXPECT_EQ(m["chart_names"][0], "Chart 1");
    ASSERT_EQ(m["pictures"].size(), 1u) << m.dump();
    EXPECT_EQ(m["pictures"][0]["type"], "image/x-wmf");

    // Opened again: the control comes back with what it saved, inside its workbook.
    auto again = obj(obj(app.get(), u"Workbooks").get(), u"Open", {text(u16(book_file))});
    ComPtr<IDispatch> found;
    auto sheets = obj(again.get(), u"Worksheets");
    for (std::int32_t i = 1; i <= get(sheets.get(), u"Count").as_i4(); ++i) {
        auto oles = obj(obj(sheets.get(), u"Item", {integer(i)}).get(), u"OLEObjects");
        if (get(oles.get(), u"Count").as_i4() == 1) found = obj(obj(oles.get(), u"Item", {integer(1)}).get(), u"Object");
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(get(found.get(), u"Text").as_bstr().view(), u"kept across saves");
    EXPECT_EQ(get(found.get(), u"Number").as_i4(), 42);
    EXPECT_EQ(get(found.get(), u"ContainerName").as_bstr().view(), u"made.xlsx");
    // LibreOffice renders the appended workbook, and a document of ours, in one run.
    auto words = create_host(kDocumentProgId);
    auto doc = obj(obj(words.get(), u"Documents").get(), u"Add");
    call(obj(doc.get(), u"Shapes").get(), u"AddPicture", {text(u16(dir_->file("screen.wmf")))});
    const std::string doc_file = dir_->file("picture.docx");
    call(doc.get(), u"SaveAs", {text(u16(doc_file))});
    fs::create_directories(dir_->path() / "pdf");
    const auto pdf = libreoffice_convert_all({book_file, doc_file}, "pdf", dir_->path() / "pdf", dir_->path());
    EXPECT_EQ(pdf.status, 0) << pdf.err;
    for (const char* name : {"made.pdf", "picture.pdf"}) {
        const fs::path p = dir_->path() / "pdf" / name;
        ASSERT_TRUE(fs::exists(p)) << pdf.out << pdf.err;
        EXPECT_GT(fs::file_size(p), 1000u);
    }

    // Sheets of the opened file: a picture on one, another hidden, saved over the file.
    auto data = obj(again.get(), u"Worksheets", {text(u"Data")});
    // Their cells stay as the file has them: neither written (the write would be lost) nor read.
    auto kept_cell = obj(data.get(), u"Range", {text(u"A3")});
    Call write = invoke(kept_cell.get(), u"Value", DISPATCH_PROPERTYPUT, {number(99)});
    EXPECT_FALSE(write.ok());
    EXPECT_NE(write.description.find("new sheet"), std::string::npos) << write.description;
    EXPECT_FALSE(invoke(kept_cell.get(), u"Value", DISPATCH_PROPERTYGET, {}).ok());
    EXPECT_TRUE(invoke(kept_cell.get(), u"Top", DISPATCH_PROPERTYGET, {}).ok());
    call(obj(data.get(), u"Shapes").get(), u"AddPicture",
         {text(u16(dir_->file("screen.wmf"))), Variant(false), Variant(true), number(300), number(20), number(240),
          number(180)});
    put(obj(again.get(), u"Worksheets", {text(u"Notes")}).get(), u"Visible", integer(xlSheetHidden));
    call(again.get(), u"Save");
    const json resaved = probe({"pictures", book_file, "Data"});
    EXPECT_EQ(resaved["pictures"].size(), 1u) << resaved.dump();
    bool notes_hidden = false;
    for (const auto& s : resaved["sheets"]) notes_hidden = notes_hidden || (s[0] == "Notes" && s[1] == "hidden");
    EXPECT_TRUE(notes_hidden) << resaved["sheets"].dump();
    EXPECT_EQ(resaved["cells"]["A3"], 3);  // the file's own cells are there still

    // Sheets of an opened file keep their names here (the package layer keeps them as they are).
    EXPECT_FALSE(invoke(obj(app.get(), u"ActiveSheet").get(), u"Name", DISPATCH_PROPERTYPUT, {text(u"Renamed")}).ok());
    call(again.get(), u"Close");
}

TEST_F(OfficeFiles, DocumentWithPictureAndControl) {
    auto app = create_host(kDocumentProgId);
    auto doc = obj(obj(app.get(), u"Documents").get(), u"Add");
    EXPECT_EQ(get(obj(app.get(), u"ActiveDocument").get(), u"Name"), get(doc.get(), u"Name"));
    auto shapes = obj(doc.get(), u"Shapes");
    auto picture = obj(shapes.get(), u"AddPicture", {text(u16(dir_->file("screen.wmf")))});
    EXPECT_EQ(get(picture.get(), u"Type").as_i4(), msoPicture);
    auto shape = obj(shapes.get(), u"AddOLEControl", {text(u"ZetaOfficeTest.Control")});
    EXPECT_EQ(get(shape.get(), u"Type").as_i4(), msoOLEControlObject);
    auto control = obj(obj(shape.get(), u"OLEFormat").get(), u"Object");
    put(control.get(), u"Text", text(u"in the document"));
    EXPECT_EQ(get(control.get(), u"ContainerName"), get(doc.get(), u"Name"));
    const std::string file = dir_->file("report.docx");
    call(doc.get(), u"SaveAs", {text(u16(file))});
    call(doc.get(), u"Close");

    const json d = probe({"document", file});
    EXPECT_EQ(d["inline"].size(), 1u) << d.dump();
    EXPECT_EQ(d["media"].size(), 1u) << d.dump();
    EXPECT_FALSE(d["custom"].empty()) << d.dump();
    EXPECT_TRUE(d["wmf_type"]);
    // Placed without a size, the picture takes the metafile's own: 640 x 480 pixels at 96 per inch.
    EXPECT_NEAR(d["inline"][0][0].get<double>(), 480, 1);
    EXPECT_NEAR(d["inline"][0][1].get<double>(), 360, 1);

    auto again = obj(obj(app.get(), u"Documents").get(), u"Open", {text(u16(file))});
    auto again_shapes = obj(again.get(), u"Shapes");
    ComPtr<IDispatch> found;
    for (std::int32_t i = 1; i <= get(again_shapes.get(), u"Count").as_i4(); ++i) {
        auto s = obj(again_shapes.get(), u"Item", {integer(i)});
        if (get(s.get(), u"Type").as_i4() == msoOLEControlObject) found = obj(obj(s.get(), u"OLEFormat").get(), u"Object");
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(get(found.get(), u"Text").as_bstr().view(), u"in the document");
    EXPECT_EQ(get(found.get(), u"ContainerName").as_bstr().view(), u"report.docx");
    call(again.get(), u"Close");
}

TEST_F(OfficeFiles, NewWorkbookKeepsItsFirstSheetAndLaterChanges) {
    auto app = create_host(kSpreadsheetProgId);
    auto book = obj(obj(app.get(), u"Workbooks").get(), u"Add");
    auto first = obj(app.get(), u"ActiveSheet");
    put(obj(first.get(), u"Range", {text(u"B2")}).get(), u"Value", text(u"written into Sheet1"));
    write_measurement(app.get());
    place_picture(app.get(), dir_->file("screen.wmf"));
    const std::string file = dir_->file("fresh.xlsx");
    EXPECT_FALSE(invoke(book.get(), u"Save", DISPATCH_METHOD, {}).ok());  // no file yet
    call(book.get(), u"SaveAs", {text(u16(file))});
    EXPECT_EQ(get(book.get(), u"Name").as_bstr().view(), u"fresh.xlsx");
    EXPECT_EQ(get(book.get(), u"Saved"), Variant(true));
    // Changed after the save and saved again over the same file.
    put(obj(first.get(), u"Range", {text(u"B3")}).get(), u"Value", number(2.5));
    put(obj(first.get(), u"Range", {text(u"B4")}).get(), u"Value", Variant(true));
    put(obj(first.get(), u"Columns", {integer(2)}).get(), u"ColumnWidth", number(30));
    call(book.get(), u"Save");
    call(book.get(), u"Close");

    const json sheet1 = probe({"workbook", file, "Sheet1"});
    EXPECT_EQ(sheet1["cells"]["B2"][0], "written into Sheet1");
    EXPECT_EQ(sheet1["cells"]["B3"][0], 2.5);
    EXPECT_EQ(sheet1["cells"]["B4"][0], true);
    EXPECT_NEAR(sheet1["widths"]["B"].get<double>(), 30, 0.75);
    const json m = probe({"workbook", file, utf16_to_utf8(kSheetName)});
    EXPECT_EQ(m["charts"].size(), 1u);
    EXPECT_EQ(m["pictures"].size(), 1u);
    EXPECT_EQ(m["selection"], "A1");
}

}  // namespace
}  // namespace zeta::office::testing
