// Workbook packages read back by openpyxl and zipfile: what a measurement sheet
// holds, what a workbook made elsewhere keeps, the bad files refused, the sheet
// names refused, controls' bags, failed and interrupted saves.
#include "platform/office/package/workbook_package.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "platform/office/package/document_package.h"
#include "platform/office/package/zip_io.h"
#include "tests/office/package/measurement_fixture.h"
#include "tests/office/package/package_test_support.h"

namespace zeta::office::package {
namespace {

using namespace testing;
using nlohmann::json;

// Contains a comma and spaces, so the tests also cover sheet names that must stand in quotes in
// chart references.
const std::string kSheet = "Dec 20, 2000 16h 5m 8s";

// 480 x 360 pt keeps the 4:3 shape of the 640 x 480 metafile. The sheet tests differ only in name
// and position.
Picture wmf_picture(const std::string& name, double left, double top) {
    Picture p;
    p.name = name;
    p.data = small_wmf();
    p.format = PictureFormat::wmf;
    p.left_pt = left;
    p.top_pt = top;
    p.width_pt = 480;
    p.height_pt = 360;
    return p;
}

// The loop covers what kAllPackageErrors lists, so a new error is checked here once it is added to
// that list. Inserting into the set fails on a repeated name, which is how duplicates are caught.
TEST(PackageErrors, EveryErrorHasANameAndAMessage) {
    std::set<std::string_view> names;
    for (PackageError e : kAllPackageErrors) {
        EXPECT_NE(package_error_name(e), "unknown");
        EXPECT_FALSE(package_error_message(e).empty());
        EXPECT_TRUE(names.insert(package_error_name(e)).second) << package_error_name(e);
    }
    // A value outside the enumeration must still give a name, and "unknown" is kept for that case
    // alone.
    EXPECT_EQ(package_error_name(static_cast<PackageError>(999)), "unknown");
    EXPECT_EQ((PackageStatus{PackageError::no_such_sheet, "Data"}).message(), "no such sheet: Data");
}

// Follows one full sheet from the model through the writer to openpyxl. The expected values come
// from measurement_sheet, so its layout and this test have to change together.
TEST(WorkbookPackage, MeasurementSheetAsOpenpyxlReadsIt) {
    TempDir dir;
    auto wb = WorkbookPackage::create();
    ASSERT_TRUE(wb);
    NewSheet sheet = measurement_sheet(kSheet);
    sheet.pictures.push_back(wmf_picture("Screen", 10, 300));
    PackageStatus st;
    ASSERT_TRUE(wb->add_sheet(sheet, st)) << st.message();
    // Adding a sheet makes it the active one at once, before the workbook is saved.
    EXPECT_EQ(wb->active_sheet(), kSheet);
    ASSERT_TRUE(wb->save_as(dir.file("new.xlsx"), st)) << st.message();

    json j = probe("workbook " + quoted(dir.file("new.xlsx")) + " " + quoted(kSheet));
    // A new workbook already has a sheet of its own, and added sheets follow it.
    EXPECT_EQ(j["sheets"], json::parse(R"j([["Sheet1","visible"],["Dec 20, 2000 16h 5m 8s","visible"]])j"));
    EXPECT_EQ(j["active"], kSheet);
    // Exactly one sheet may carry the selected flag. If the old one kept its flag, a spreadsheet
    // program would open the two as a group and edit both.
    EXPECT_EQ(j["selected"], json::array({kSheet}));
    const json& cells = j["cells"];
    // The probe gives value, number format and horizontal alignment for each cell. The header sets
    // no alignment, so null is expected here.
    EXPECT_EQ(cells["A1"], json::parse(R"j(["Frequency (Hz)","General",null])j"));
    EXPECT_EQ(cells["A2"], json::parse(R"j([1000000,"0.00E+00","center"])j"));
    EXPECT_EQ(cells["B2"][1], "0.000E+00");
    // This cell has no alignment of its own; the centring comes from column E.
    EXPECT_EQ(cells["E2"], json::parse(R"j([1000,"0.00E+00","center"])j"));
    EXPECT_EQ(cells["E11"][0], "K2602B");
    // One header row and 401 points. The annotations end at row 41 and do not extend the sheet.
    EXPECT_EQ(j["rows"], 402);
    EXPECT_EQ(j["last_x"], 401000000);  // the last x is the stop frequency exactly
    // The width is stored in steps of 1/256 of a character: 123 pixels / 7 is 17.571, cut down to
    // 4498/256 = 17.5703125. Column E is 182 / 7 = 26 exactly.
    EXPECT_DOUBLE_EQ(j["widths"]["A"].get<double>(), 17.5703125);  // 16.86 characters
    EXPECT_DOUBLE_EQ(j["widths"]["E"].get<double>(), 26.0);         // 25.29 characters
    // The one-character Symbol run splits the header in three, and the text after it has to go
    // back to the normal font.
    EXPECT_EQ(j["rich"]["B1"], json::parse(R"j([["Trace1 (dB",null],["m","Symbol"],["V)","Calibri"]])j"));
    EXPECT_EQ(j["rich"]["E16"][1], json::parse(R"j(["m","Symbol"])j"));

    ASSERT_EQ(j["charts"].size(), 1u);
    const json& c = j["charts"][0];
    EXPECT_EQ(c["type"], "scatterChart");
    EXPECT_EQ(c["title"], "Omni/Zeta Spectrum Analyzer (K2602B)");
    EXPECT_EQ(c["legend"], false);
    // What the palette indexes 6, 28 and 7 of the fixture must become in the file.
    const char* colours[3] = {"FFFF00", "00FFFF", "FF00FF"};
    ASSERT_EQ(c["series"].size(), 3u);
    for (int k = 0; k < 3; ++k) {
        const json& s = c["series"][k];
        // The sheet name is quoted because of its spaces and comma. Rows 2 to 402 are the
        // fixture's first_row and 1 + 401.
        EXPECT_EQ(s["x"], "'" + kSheet + "'!$A$2:$A$402");
        // The traces stand in columns B, C and D, so the letter is counted up from 'B'.
        EXPECT_EQ(s["y"], "'" + kSheet + "'!$" + std::string(1, static_cast<char>('B' + k)) + "$2:$" +
                              std::string(1, static_cast<char>('B' + k)) + "$402");
        EXPECT_EQ(s["color"], colours[k]);
        // Line widths are stored in EMU, 12700 to the point, and 0.75 x 12700 = 9525.
        EXPECT_EQ(s["width"], 9525.0);  // thin: 0.75 pt
        EXPECT_EQ(s["marker"], nullptr);
        EXPECT_EQ(s["labels"], false);
    }
    // The value axis crosses the x axis far left; the x axis crosses at the value minimum.
    EXPECT_EQ(c["y_axis"]["crossesAt"], -1e9);
    // The model keeps on an axis the place where the other axis crosses it, while the file keeps
    // it on the axis that crosses. The two numbers therefore change places between the fixture and
    // this check.
    EXPECT_EQ(c["x_axis"]["crossesAt"], -85.0);
    EXPECT_EQ(c["y_axis"]["min"], -85.0);
    EXPECT_EQ(c["y_axis"]["max"], -55.0);
    // Limits the caller leaves unset must be absent from the file, so that the program showing the
    // chart picks them itself.
    EXPECT_EQ(c["x_axis"]["min"], nullptr);
    EXPECT_EQ(c["y_axis"]["logBase"], nullptr);
    EXPECT_EQ(c["x_axis"]["major"], true);
    EXPECT_EQ(c["x_axis"]["minor"], false);
    // Colour index 2 is white, which is what makes the grid visible on the black plot area.
    EXPECT_EQ(c["x_axis"]["grid_color"], "FFFFFF");
    EXPECT_EQ(c["y_axis"]["grid_color"], "FFFFFF");
    EXPECT_EQ(c["x_axis"]["title"], json::parse(R"j([["Frequency (Hz)",null,null]])j"));
    // The run starts at offset 2 of "dBmV", and its "Bold" style shows up as the third item of
    // that run only.
    EXPECT_EQ(c["y_axis"]["title"], json::parse(R"j([["dB",null,null],["m","Symbol",true],["V",null,null]])j"));
    // At 96 dpi 200 pt are about 267 pixels. Columns A and B take 2 x 123 = 246, so the chart
    // starts about 21 pixels into the third column, which is index 2 counted from 0.
    EXPECT_EQ(c["anchor_col"], 2);  // 200 points right: two 123-pixel columns and a bit
    // Colour index 1 is black, here for both the fill and the border.
    EXPECT_EQ(j["plot_areas"], json::parse(R"j([["000000","000000"]])j"));
    EXPECT_EQ(j["chart_names"], json::array({"Chart 1"}));
    ASSERT_EQ(j["pictures"].size(), 1u);
    EXPECT_EQ(j["pictures"][0]["name"], "Screen");
    EXPECT_EQ(j["pictures"][0]["type"], "image/x-wmf");
    // The metafile goes in as it is, header included, so the part is as long as the 110 bytes
    // handed over.
    EXPECT_EQ(j["pictures"][0]["bytes"], small_wmf().size());
}

TEST(WorkbookPackage, LogScaleAndAutomaticAxes) {
    TempDir dir;
    auto wb = WorkbookPackage::create();
    NewSheet sheet = measurement_sheet("Log");
    // A reference, so the changes below go into the sheet that is added and not into a copy.
    ChartAxis& y = sheet.charts[0].y_axis;
    y.log_scale = true;
    // A logarithmic axis needs a minimum above zero, so the fixture's -85 has to be replaced along
    // with the scale.
    y.minimum = 1e-3;
    y.maximum = 10;
    y.crosses = AxisCrossing::automatic;
    sheet.charts[0].x_axis.crosses = AxisCrossing::automatic;
    sheet.charts[0].data_labels = true;
    PackageStatus st;
    ASSERT_TRUE(wb->add_sheet(sheet, st));
    ASSERT_TRUE(wb->save_as(dir.file("log.xlsx"), st)) << st.message();
    json c = probe("workbook " + quoted(dir.file("log.xlsx")) + " Log")["charts"][0];
    EXPECT_EQ(c["y_axis"]["logBase"], 10.0);
    // With automatic crossing no number may be written. The fixture's custom values are still
    // stored in the model, so this also shows that they are ignored.
    EXPECT_EQ(c["y_axis"]["crossesAt"], nullptr);
    EXPECT_EQ(c["x_axis"]["crossesAt"], nullptr);
    EXPECT_EQ(c["series"][0]["labels"], true);
}

// The three states are written on new sheets, one is set on an existing sheet, and all are then
// read back both by openpyxl and by our own open.
TEST(WorkbookPackage, VisibilityOfNewAndExistingSheets) {
    struct Case {
        SheetVisibility visibility;
        const char* state;
    } cases[] = {{SheetVisibility::visible, "visible"},
                 {SheetVisibility::hidden, "hidden"},
                 {SheetVisibility::very_hidden, "veryHidden"}};
    TempDir dir;
    auto wb = WorkbookPackage::create();
    PackageStatus st;
    // Sheet1 stands first and is expected as veryHidden because it is hidden after the loop, when
    // "Sheet visible" is there to stay visible.
    json expected = json::array({json::array({"Sheet1", "veryHidden"})});
    for (const Case& c : cases) {
        NewSheet s;
        s.name = std::string("Sheet ") + c.state;
        s.visibility = c.visibility;
        s.cells.push_back({1, 1, 1.0, "", std::nullopt, {}});
        ASSERT_TRUE(wb->add_sheet(s, st)) << st.message();
        expected.push_back({s.name, c.state});
    }
    // The sheet is called "Sheet1": the lookup by name ignores case.
    ASSERT_TRUE(wb->set_visibility("sheet1", SheetVisibility::very_hidden, st)) << st.message();
    ASSERT_TRUE(wb->save_as(dir.file("vis.xlsx"), st)) << st.message();
    json j = probe("workbook " + quoted(dir.file("vis.xlsx")));
    EXPECT_EQ(j["sheets"], expected);
    // Two hidden sheets were added after this one, and neither took over as active.
    EXPECT_EQ(j["active"], "Sheet visible");  // a hidden sheet never becomes the active one

    auto again = WorkbookPackage::open(dir.file("vis.xlsx"), st);
    ASSERT_TRUE(again) << st.message();
    std::vector<SheetVisibility> seen;
    for (const SheetInfo& s : again->sheets()) seen.push_back(s.visibility);
    EXPECT_EQ(seen, (std::vector<SheetVisibility>{SheetVisibility::very_hidden, SheetVisibility::visible,
                                                  SheetVisibility::hidden, SheetVisibility::very_hidden}));
    // The last visible sheet stays visible.
    EXPECT_FALSE(again->set_visibility("Sheet visible", SheetVisibility::hidden, st));
    // Hiding it would leave all four sheets hidden, so the call is refused and the sheet keeps its
    // state.
    EXPECT_EQ(st.error, PackageError::invalid_argument);
}

// A workbook another program made keeps every part we need not change, byte for byte
// and still compressed as it was.
void expect_parts_kept(const std::string& original, const std::string& saved, const std::set<std::string>& editable,
                       const std::string& previously_active_part) {
    // Parts that were only added are not looked at here; callers that care check the "added" list
    // themselves.
    json cmp = probe("compare " + quoted(original) + " " + quoted(saved));
    EXPECT_TRUE(cmp["missing"].empty()) << cmp.dump();
    EXPECT_TRUE(cmp["recompressed"].empty()) << cmp.dump();
    for (const json& changed : cmp["changed"]) {
        const std::string part = changed.get<std::string>();
        // Left out of the editable check because the comparison below is stricter: this part has
        // to match the original text exactly, apart from the flag.
        if (part == previously_active_part) continue;
        EXPECT_TRUE(editable.count(part)) << part << " changed";
    }
    // The sheet that was active loses only its selected flag.
    RunResult r = run("/usr/bin/python3 -W ignore -c " +
                      quoted("import sys,zipfile\na=zipfile.ZipFile(sys.argv[1]).read(sys.argv[3]).decode()\n"
                             "b=zipfile.ZipFile(sys.argv[2]).read(sys.argv[3]).decode()\n"
                             "print(a.replace(' tabSelected=\"1\"','')==b)") +
                      " " + quoted(original) + " " + quoted(saved) + " " + quoted(previously_active_part));
    // The script removes the flag from the original and compares the result with the saved part.
    // Any other edit, even in white space, prints False.
    EXPECT_EQ(r.output, "True\n") << r.output;
}

// The parts that must change when a sheet is added: the sheet list and its relationships, the
// content types, the styles and the document properties.
const std::set<std::string> kEditable = {"xl/workbook.xml", "xl/_rels/workbook.xml.rels", "[Content_Types].xml",
                                         "xl/styles.xml", "docProps/app.xml", "docProps/core.xml"};

TEST(WorkbookPackage, OpenpyxlWorkbookKeepsItsPartsWhenASheetIsAdded) {
    TempDir dir;
    const std::string original = dir.file("openpyxl.xlsx"), saved = dir.file("saved.xlsx");
    make_fixture("openpyxl " + quoted(original));
    PackageStatus st;
    auto wb = WorkbookPackage::open(original, st);
    ASSERT_TRUE(wb) << st.message();
    ASSERT_EQ(wb->sheets().size(), 3u);
    // "Notes" is the second sheet, which is why sheet2.xml is passed below as the part that was
    // active.
    EXPECT_EQ(wb->active_sheet(), "Notes");
    NewSheet sheet = measurement_sheet(kSheet);
    sheet.pictures.push_back(wmf_picture("Screen", 0, 0));
    ASSERT_TRUE(wb->add_sheet(sheet, st)) << st.message();
    ASSERT_TRUE(wb->save_as(saved, st)) << st.message();
    expect_parts_kept(original, saved, kEditable, "xl/worksheets/sheet2.xml");

    json j = probe("workbook " + quoted(saved) + " " + quoted(kSheet));
    EXPECT_EQ(j["sheets"].size(), 4u);
    // The workbook's hidden sheet keeps its place and state, with the new sheet put after it.
    EXPECT_EQ(j["sheets"][2], json::parse(R"j(["Hidden one","hidden"])j"));
    EXPECT_EQ(j["active"], kSheet);
    EXPECT_EQ(j["selected"], json::array({kSheet}));
    EXPECT_EQ(j["cells"]["A2"][1], "0.00E+00");
    // The new parts come after the workbook's own: its chart and drawing were number 1.
    json cmp = probe("compare " + quoted(original) + " " + quoted(saved));
    // Numbers go on from the highest in use for each kind of part: the chart and drawing become 2
    // and the sheet 4, while the picture is image1 as the workbook had no media.
    EXPECT_EQ(cmp["added"], json::parse(R"j(["xl/charts/chart2.xml","xl/drawings/_rels/drawing2.xml.rels",
        "xl/drawings/drawing2.xml","xl/media/image1.wmf","xl/worksheets/_rels/sheet4.xml.rels","xl/worksheets/sheet4.xml"])j"));
    // Loads the saved file as a whole to show that a defined name, a formula and the old chart
    // still work, which comparing the parts alone would not tell.
    RunResult names = run("/usr/bin/python3 -W ignore -c " +
                          quoted("import openpyxl,sys\nwb=openpyxl.load_workbook(sys.argv[1])\n"
                                 "print(wb.defined_names['Squares'].attr_text, wb['Data']['C3'].value, len(wb['Data']._charts))") +
                          " " + quoted(saved));
    EXPECT_EQ(names.output, "Data!$B$1:$B$20 =A3+B3 1\n") << names.output;
}

// Covers what the openpyxl fixture does not have: shared strings, and a drawing that must be
// extended in place without losing its first picture.
TEST(WorkbookPackage, XlsxWriterWorkbookWithSharedStringsAndAPictureKeepsItsParts) {
    TempDir dir;
    const std::string wmf = dir.file("screen.wmf"), original = dir.file("xw.xlsx"), saved = dir.file("saved.xlsx");
    // The fixture script embeds this file itself, so the picture already in the workbook was
    // written by another library.
    write_bytes(wmf, small_wmf());
    make_fixture("xlsxwriter " + quoted(original) + " " + quoted(wmf));
    PackageStatus st;
    auto wb = WorkbookPackage::open(original, st);
    ASSERT_TRUE(wb) << st.message();
    // A second sheet, a picture on the sheet that has a drawing, one on the sheet that has none.
    ASSERT_TRUE(wb->add_sheet(measurement_sheet(kSheet), st)) << st.message();
    ASSERT_TRUE(wb->add_picture("First", wmf_picture("Added 1", 0, 200), st)) << st.message();
    ASSERT_TRUE(wb->add_picture("Second", wmf_picture("Added 2", 50, 50), st)) << st.message();
    // A refused picture must leave the workbook usable: the save below goes ahead with the two
    // that were accepted.
    EXPECT_FALSE(wb->add_picture("Nope", wmf_picture("x", 0, 0), st));
    EXPECT_EQ(st.error, PackageError::no_such_sheet);
    ASSERT_TRUE(wb->save_as(saved, st)) << st.message();
    std::set<std::string> editable = kEditable;
    // The sheets that get a picture: the drawing part that had one, the sheet that
    // had no drawing and its relationships.
    editable.insert({"xl/drawings/drawing1.xml", "xl/drawings/_rels/drawing1.xml.rels", "xl/worksheets/sheet2.xml"});
    // Sheet 1 gets a picture too, but it already refers to a drawing, so its own part may lose
    // nothing but the flag.
    expect_parts_kept(original, saved, editable, "xl/worksheets/sheet1.xml");
    json first = probe("workbook " + quoted(saved) + " First");
    // The picture from the fixture stays first and ours comes after it.
    ASSERT_EQ(first["pictures"].size(), 2u) << first.dump();
    EXPECT_EQ(first["pictures"][1]["name"], "Added 1");
    json second = probe("workbook " + quoted(saved) + " Second");
    ASSERT_EQ(second["pictures"].size(), 1u) << second.dump();
    // The text sits in the shared strings part, so the cell's index into that table must still
    // lead to the right entry after the save.
    EXPECT_EQ(second["cells"]["A1"][0], "shared text");
}

// Python is told to allow a single entry before it switches to zip64, so a small workbook gets the
// records that otherwise need a huge archive.
TEST(WorkbookPackage, AZip64WorkbookIsReadAndWrittenToo) {
    TempDir dir;
    const std::string plain = dir.file("plain.xlsx"), z64 = dir.file("z64.xlsx"), saved = dir.file("saved.xlsx");
    make_fixture("openpyxl " + quoted(plain));
    // The same parts behind zip64 end records, which the other code path reads.
    RunResult r = run("/usr/bin/python3 -c " +
                      quoted("import sys,zipfile\nzipfile.ZIP_FILECOUNT_LIMIT=1\na=zipfile.ZipFile(sys.argv[1])\n"
                             "b=zipfile.ZipFile(sys.argv[2],'w',zipfile.ZIP_DEFLATED)\n"
                             "[b.writestr(i, a.read(i.filename)) for i in a.infolist()]\nb.close()\n"
                             "print(open(sys.argv[2],'rb').read().find(b'PK\\x06\\x06')>0)") +
                      " " + quoted(plain) + " " + quoted(z64));
    // Makes sure the archive really contains a zip64 end record. Without it the test would pass
    // while reading an ordinary archive.
    ASSERT_EQ(r.output, "True\n") << r.output;
    PackageStatus st;
    auto wb = WorkbookPackage::open(z64, st);
    ASSERT_TRUE(wb) << st.message();
    ASSERT_TRUE(wb->add_sheet(measurement_sheet(kSheet), st));
    ASSERT_TRUE(wb->save_as(saved, st)) << st.message();
    // Compared with the zip64 copy and not with the plain file, as that is the archive that was
    // opened.
    expect_parts_kept(z64, saved, kEditable, "xl/worksheets/sheet2.xml");
    json j = probe("workbook " + quoted(saved) + " " + quoted(kSheet));
    EXPECT_EQ(j["sheets"].size(), 4u);
    EXPECT_EQ(j["charts"].size(), 1u);
}

// ---- bad files ----------------------------------------------------------------------

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Entries are written in the order given and returned as a string, so the tests can cut the
    // archive short or change single bytes.
    detail::ZipWriter w;
    for (const auto& [n, t] : entries) w.add(n, t);
    auto b = w.finish();
    return std::string(b.begin(), b.end());
}

// The smallest set of parts that opens as a workbook, built up by the constants that follow. The
// content type of xl/workbook.xml is what marks the package as a workbook.
const std::string kTypes =
    "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
    "</Types>";
// Opening starts at this relationship, which leads to the workbook part. From there kBookRels
// leads to the sheet.
const std::string kRootRels =
    "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/>"
    "</Relationships>";
const std::string kBookRels =
    "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
    "</Relationships>";
// The sheet list is a parameter, so the same text serves for a valid workbook and for one without
// sheets.
std::string book(const std::string& sheets) {
    return "<?xml version=\"1.0\"?><workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>" + sheets + "</sheets></workbook>";
}
// The r:id must match the Id in kBookRels, or the sheet has no part to lead to.
const std::string kOneSheet = "<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>";
const std::string kSheetXml = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData/></worksheet>";

// Old binary workbooks and encrypted new ones share the same container and signature. They differ
// here by the stream name "EncryptedPackage", written in UTF-16 from offset 1024, so the reader
// has to look past the first bytes to give the right reason.
std::string compound_file(bool encrypted) {
    std::string b("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    b.resize(1024, '\0');
    if (encrypted)
        for (char c : std::string("EncryptedPackage")) b += std::string(1, c) + std::string(1, '\0');
    b.resize(2048, '\0');
    return b;
}

// Starts from one archive that opens and spoils one thing at a time, so each refusal can be put
// down to that change.
TEST(WorkbookPackage, BadFilesAreRefusedWithTheirReason) {
    TempDir dir;
    const std::string good = zip_of({{"[Content_Types].xml", kTypes}, {"_rels/.rels", kRootRels},
                                     {"xl/workbook.xml", book(kOneSheet)}, {"xl/_rels/workbook.xml.rels", kBookRels},
                                     {"xl/worksheets/sheet1.xml", kSheetXml}});
    std::string encrypted_entry = good;
    // The first central directory record. The length is given because the signature has to be
    // searched for as four raw bytes.
    std::size_t cd = encrypted_entry.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(cd, std::string::npos);
    // The general purpose flags stand 8 bytes into the record, and bit 0 marks the entry as
    // encrypted. The data itself is unchanged, so the flag alone must cause the refusal.
    encrypted_entry[cd + 8] = static_cast<char>(encrypted_entry[cd + 8] | 1);  // "encrypted" flag
    std::string bad_crc = good;
    std::size_t wb_at = bad_crc.find("xl/workbook.xml");  // the first entry's name in its local header
    ASSERT_NE(wb_at, std::string::npos);
    // Changes a byte shortly after the name. XOR with a value other than 0 is sure to alter it,
    // whatever it was.
    bad_crc[wb_at + std::strlen("xl/workbook.xml") + 3] ^= 0x55;
    auto doc = DocumentPackage::create();
    PackageStatus st;
    ASSERT_TRUE(doc->save_as(dir.file("doc.docx"), st));
    // A real document: a sound archive with valid parts, so it can be refused only for its kind.
    auto docx_bytes = read_bytes(dir.file("doc.docx"));

    // The good archive stands first to show that the shared parts open. In the 65 MB case the
    // padding is spaces, which compress to very little, so the limit has to be applied to the size
    // after inflating and not to the size of the file.
    struct Case {
        const char* what;
        std::string bytes;
        PackageError error;
    } cases[] = {
        {"the good one", good, PackageError::none},
        {"empty file", "", PackageError::not_a_zip},
        {"text", "just some text, not a workbook", PackageError::not_a_zip},
        {"truncated zip", good.substr(0, good.size() / 2), PackageError::truncated},
        {"cut in the central directory", good.substr(0, good.size() - 30), PackageError::truncated},
        {"old binary workbook", compound_file(false), PackageError::legacy_binary},
        {"an encrypted entry", encrypted_entry, PackageError::encrypted},
        {"damaged compressed data", bad_crc, PackageError::corrupt_zip},
        {"encrypted workbook", compound_file(true), PackageError::encrypted},
        {"a document", std::string(docx_bytes.begin(), docx_bytes.end()), PackageError::not_a_workbook},
        {"OpenDocument", zip_of({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", "<x/>"}}),
         PackageError::not_a_workbook},
        {"no content types", zip_of({{"_rels/.rels", kRootRels}}), PackageError::missing_part},
        {"no package relationships", zip_of({{"[Content_Types].xml", kTypes}}), PackageError::missing_part},
        {"no workbook part", zip_of({{"[Content_Types].xml", kTypes}, {"_rels/.rels", kRootRels}}), PackageError::missing_part},
        {"sheet part missing",
         zip_of({{"[Content_Types].xml", kTypes}, {"_rels/.rels", kRootRels}, {"xl/workbook.xml", book(kOneSheet)},
                 {"xl/_rels/workbook.xml.rels", kBookRels}}),
         PackageError::missing_part},
        {"malformed workbook part",
         zip_of({{"[Content_Types].xml", kTypes}, {"_rels/.rels", kRootRels}, {"xl/workbook.xml", "<workbook><sheets>"},
                 {"xl/_rels/workbook.xml.rels", kBookRels}}),
         PackageError::malformed_part},
        {"malformed content types", zip_of({{"[Content_Types].xml", "<Types"}, {"_rels/.rels", kRootRels}}),
         PackageError::malformed_part},
        {"entity declarations",
         zip_of({{"[Content_Types].xml", kTypes}, {"_rels/.rels", kRootRels},
                 {"xl/workbook.xml", "<?xml version=\"1.0\"?><!DOCTYPE workbook [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
                                         book(kOneSheet)},
                 {"xl/_rels/workbook.xml.rels", kBookRels}, {"xl/worksheets/sheet1.xml", kSheetXml}}),
         PackageError::malformed_part},
        {"no sheets",
         zip_of({{"[Content_Types].xml", kTypes}, {"_rels/.rels", kRootRels}, {"xl/workbook.xml", book("")},
                 {"xl/_rels/workbook.xml.rels", kBookRels}}),
         PackageError::malformed_part},
        {"workbook part inflating to 65 MB",
         zip_of({{"[Content_Types].xml", kTypes}, {"_rels/.rels", kRootRels},
                 {"xl/workbook.xml", book(kOneSheet) + std::string(65u << 20, ' ')},
                 {"xl/_rels/workbook.xml.rels", kBookRels}, {"xl/worksheets/sheet1.xml", kSheetXml}}),
         PackageError::part_too_large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same path serves for each case, and writing truncates what the case before left
        // there.
        const std::string path = dir.file("bad.xlsx");
        write_text(path, c.bytes);
        auto wb = WorkbookPackage::open(path, st);
        EXPECT_EQ(st.error, c.error) << st.message();
        // A workbook is returned exactly when the error is none; callers may test either one.
        EXPECT_EQ(wb != nullptr, c.error == PackageError::none);
        EXPECT_FALSE(st.message().empty());
        // Opening only reads, so even a file that was refused must stay as it was, byte for byte.
        auto after = read_bytes(path);
        EXPECT_EQ(std::string(after.begin(), after.end()), c.bytes) << "file touched";
    }
    EXPECT_FALSE(WorkbookPackage::open(dir.file("missing.xlsx"), st));
    EXPECT_EQ(st.error, PackageError::file_not_found);
    // A directory exists but cannot be read as a file, so it gets a different reason from the
    // missing file above.
    EXPECT_FALSE(WorkbookPackage::open(dir.path, st));
    EXPECT_EQ(st.error, PackageError::read_failed);
}

TEST(WorkbookPackage, SheetNamesFollowTheHostsRules) {
    auto wb = WorkbookPackage::create();
    PackageStatus st;
    NewSheet first;
    // Added first so that "data" in the table meets a name that is still pending and not yet in a
    // saved file.
    first.name = "Data";
    ASSERT_TRUE(wb->add_sheet(first, st));
    // 31 characters pass and 32 do not, and seven characters are refused wherever they stand.
    // "zetacontrols" is taken because the package keeps the name of its own hidden sheet for
    // itself, even in a workbook without controls.
    struct Case {
        std::string name;
        PackageError error;
    } cases[] = {
        {"Trace 1", PackageError::none},
        {std::string(31, 'x'), PackageError::none},
        {"Fréquence µ", PackageError::none},
        {"", PackageError::invalid_sheet_name},
        {std::string(32, 'x'), PackageError::invalid_sheet_name},
        {"a:b", PackageError::invalid_sheet_name},   {"a\\b", PackageError::invalid_sheet_name},
        {"a/b", PackageError::invalid_sheet_name},   {"a?b", PackageError::invalid_sheet_name},
        {"a*b", PackageError::invalid_sheet_name},   {"a[b", PackageError::invalid_sheet_name},
        {"a]b", PackageError::invalid_sheet_name},
        {"SHEET1", PackageError::sheet_name_taken},  // the workbook's own, ignoring case
        {"data", PackageError::sheet_name_taken},    // one added before
        {"zetacontrols", PackageError::sheet_name_taken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewSheet s;
        s.name = c.name;
        bool added = wb->add_sheet(s, st).has_value();
        EXPECT_EQ(st.error, c.error) << st.message();
        EXPECT_EQ(added, c.error == PackageError::none);
    }
    NewSheet outside;
    outside.name = "Outside";
    // One row past the last. Adding the sheet succeeds because cells are checked when the sheet is
    // written, so a caller has to look at the result of the save too.
    outside.cells.push_back({kMaxRows + 1, 1, 1.0, "", std::nullopt, {}});
    ASSERT_TRUE(wb->add_sheet(outside, st));
    TempDir dir;
    EXPECT_FALSE(wb->save_as(dir.file("x.xlsx"), st));
    EXPECT_EQ(st.error, PackageError::invalid_argument) << st.message();
    // The refusal comes before anything appears under the target name.
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.xlsx")));
}

TEST(WorkbookPackage, ControlsBagsComeBackAfterASave) {
    TempDir dir;
    // A fixed seed gives the same bytes in each run. Random data hardly compress, so the bag is
    // stored at close to its full 100000 bytes.
    std::mt19937 rng(13);
    std::vector<std::uint8_t> big(100000);
    for (auto& b : big) b = static_cast<std::uint8_t>(rng());
    // The second control has an empty bag and must still come back as a control. The third has an
    // accent and XML's special characters in its name, which must survive escaping.
    std::vector<EmbeddedControl> controls = {
        {"ZetaControlProj.ZetaControl", "Sheet1", "ZetaControl1", big},
        {"NvlInstrumentState.StateManager", "Sheet1", "States", {}},
        {"Other.Control.1", "Sheet1", "Naïve & <odd> name", {1, 2, 3}},
    };
    auto wb = WorkbookPackage::create();
    wb->set_controls(controls);
    PackageStatus st;
    ASSERT_TRUE(wb->save_as(dir.file("c.xlsx"), st)) << st.message();
    auto again = WorkbookPackage::open(dir.file("c.xlsx"), st);
    ASSERT_TRUE(again) << st.message();
    ASSERT_EQ(again->controls().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(again->controls()[i].progid, controls[i].progid);
        EXPECT_EQ(again->controls()[i].name, controls[i].name);
        EXPECT_EQ(again->controls()[i].bag, controls[i].bag);
    }
    // The file does hold a second sheet for the bags, as the probe shows below, but sheets()
    // leaves it out.
    EXPECT_EQ(again->sheets().size(), 1u);  // the bags' sheet is not one of the user's
    // A save that does not touch them keeps them; new sheets go after the bags' sheet.
    ASSERT_TRUE(again->add_sheet(measurement_sheet("More"), st));
    ASSERT_TRUE(again->save(st)) << st.message();
    auto third = WorkbookPackage::open(dir.file("c.xlsx"), st);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->controls().size(), 3u);
    json j = probe("workbook " + quoted(dir.file("c.xlsx")));
    // openpyxl sees the sheet that our own list hides. It is veryHidden, and it keeps its place
    // when a user's sheet is added after it.
    EXPECT_EQ(j["sheets"], json::parse(R"j([["Sheet1","visible"],["ZetaControls","veryHidden"],["More","visible"]])j"));
}

// Handles stay usable after a save, so a sheet already written can be replaced as a whole: name,
// cells and chart.
TEST(WorkbookPackage, RepeatedSavesAndSheetsRewrittenAfterASave) {
    TempDir dir;
    auto wb = WorkbookPackage::create();
    PackageStatus st;
    auto first = wb->first_sheet_handle();
    ASSERT_TRUE(first);
    NewSheet s1;
    s1.name = "Sheet1";
    s1.cells.push_back({1, 1, std::string("written into the first sheet"), "", std::nullopt, {}});
    s1.cells.push_back({2, 1, true, "", std::nullopt, {}});
    // Fills the sheet a new workbook starts with. Giving its own name again must not count as a
    // name already taken.
    ASSERT_TRUE(wb->update_sheet(*first, s1, st)) << st.message();
    ASSERT_TRUE(wb->save_as(dir.file("r.xlsx"), st)) << st.message();
    auto h = wb->add_sheet(measurement_sheet("One"), st);
    ASSERT_TRUE(h);
    ASSERT_TRUE(wb->save(st)) << st.message();
    // Rewritten after its save: renamed, fewer points, its old chart gone.
    NewSheet changed = measurement_sheet("One renamed", 11);
    ASSERT_TRUE(wb->update_sheet(*h, changed, st)) << st.message();
    ASSERT_TRUE(wb->save(st)) << st.message();
    json j = probe("workbook " + quoted(dir.file("r.xlsx")) + " " + quoted("One renamed"));
    EXPECT_EQ(j["sheets"], json::parse(R"j([["Sheet1","visible"],["One renamed","visible"]])j"));
    // Eleven points fill rows 2 to 12, so the stop frequency moves from A402 to A12. A cell in row
    // 13 would mean that old rows were left behind.
    EXPECT_EQ(j["cells"]["A12"][0], 401000000);
    EXPECT_FALSE(j["cells"].contains("A13"));
    EXPECT_EQ(j["charts"].size(), 1u);
    // The references follow both the new name and the shorter range.
    EXPECT_EQ(j["charts"][0]["series"][0]["x"], "'One renamed'!$A$2:$A$12");
    json s1j = probe("workbook " + quoted(dir.file("r.xlsx")) + " Sheet1");
    EXPECT_EQ(s1j["cells"]["A1"][0], "written into the first sheet");
    EXPECT_EQ(s1j["cells"]["A2"][0], true);
    RunResult r = run("/usr/bin/python3 -W ignore -c " +
                      quoted("import zipfile,sys\nprint(sorted(n for n in zipfile.ZipFile(sys.argv[1]).namelist() if 'chart' in n or 'drawing' in n))") +
                      " " + quoted(dir.file("r.xlsx")));
    // The rewritten sheet gets new part numbers, and chart1 and drawing1 are gone. Parts left over
    // from the first version would show up in this list.
    EXPECT_EQ(r.output, "['xl/charts/chart2.xml', 'xl/drawings/_rels/drawing2.xml.rels', 'xl/drawings/drawing2.xml']\n");
}

// A sheet-local name refers to its sheet by position, counted from 0. Putting a sheet in front
// moves the positions, and an index left as it was would tie the name to the wrong sheet.
TEST(WorkbookPackage, InsertedSheetKeepsSheetLocalNamesOnTheirSheets) {
    TempDir dir;
    make_fixture("openpyxl " + quoted(dir.file("o.xlsx")));
    // Adds a name local to "Notes", which has index 1 before the insertion.
    RunResult add_local = run("/usr/bin/python3 -W ignore -c " +
                              quoted("import openpyxl,sys\nfrom openpyxl.workbook.defined_name import DefinedName\n"
                                     "wb=openpyxl.load_workbook(sys.argv[1])\nd=DefinedName('Local',attr_text='Notes!$A$1',localSheetId=1)\n"
                                     "wb.defined_names.append(d)\nwb.save(sys.argv[1])") +
                              " " + quoted(dir.file("o.xlsx")));
    ASSERT_EQ(add_local.status, 0) << add_local.output;
    PackageStatus st;
    auto wb = WorkbookPackage::open(dir.file("o.xlsx"), st);
    ASSERT_TRUE(wb) << st.message();
    NewSheet s;
    s.name = "First";
    // Positions count from 1, so this puts the sheet in front of all others.
    s.position = 1;
    ASSERT_TRUE(wb->add_sheet(s, st));
    ASSERT_TRUE(wb->save(st)) << st.message();
    EXPECT_EQ(wb->sheets().front().name, "First");
    RunResult r = run("/usr/bin/python3 -W ignore -c " +
                      quoted("import openpyxl,re,sys,zipfile\nwb=openpyxl.load_workbook(sys.argv[1])\n"
                             "x=zipfile.ZipFile(sys.argv[1]).read('xl/workbook.xml').decode()\n"
                             "print([ws.title for ws in wb.worksheets], re.search('name=.Local. localSheetId=.([0-9]+)', x).group(1), wb.active.title)") +
                      " " + quoted(dir.file("o.xlsx")));
    // "Notes" is now third, so the index of its name has gone from 1 to 2.
    EXPECT_EQ(r.output, "['First', 'Data', 'Notes', 'Hidden one'] 2 First\n") << r.output;
}

// ---- saving -----------------------------------------------------------------------------

TEST(WorkbookPackage, AFailedSaveLeavesTheOldFileAndSaysWhy) {
    TempDir dir;
    const std::string path = dir.file("keep.xlsx");
    auto wb = WorkbookPackage::create();
    PackageStatus st;
    ASSERT_TRUE(wb->save_as(path, st));
    const auto before = read_bytes(path);
    // Each case replaces one file operation with one that fails and sets errno, and leaves the
    // other two empty. The text in step must occur in the error detail, so the wording of the
    // messages is checked too.
    struct Case {
        const char* step;
        detail::SaveFileOps ops;
    } cases[] = {
        {"writing", {[](int, const std::uint8_t*, std::size_t) { errno = ENOSPC; return false; }, {}, {}}},
        {"flushing to disk", {{}, [](int) { errno = EIO; return -1; }, {}}},
        {"replacing the old file", {{}, {}, [](const char*, const char*) { errno = EACCES; return -1; }}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        // One more sheet per case. None of them reaches the disk, and they pile up in the open
        // workbook until a save succeeds.
        ASSERT_TRUE(wb->add_sheet(measurement_sheet(std::string("Try ") + c.step), st));
        detail::SaveFileOps old = detail::set_save_file_ops_for_testing(c.ops);
        bool saved = wb->save(st);
        // Put back before any check, since the replacement is shared by the whole process and
        // would make later saves fail.
        detail::set_save_file_ops_for_testing(old);
        EXPECT_FALSE(saved);
        EXPECT_EQ(st.error, PackageError::write_failed);
        EXPECT_NE(st.detail.find(c.step), std::string::npos) << st.detail;
        EXPECT_EQ(read_bytes(path), before);
        // Only keep.xlsx may be in the directory, so a failed save has to remove its temporary
        // file whichever step went wrong.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1) << "a temporary file was left";
    }
    // The sheets are still pending: the next save writes them all.
    ASSERT_TRUE(wb->save(st)) << st.message();
    // The first sheet and the three whose saves failed.
    EXPECT_EQ(probe("workbook " + quoted(path))["sheets"].size(), 4u);
    // Saving through a symbolic link replaces the file it leads to and keeps the link.
    std::filesystem::create_symlink(path, dir.file("link.xlsx"));
    ASSERT_TRUE(wb->save_as(dir.file("link.xlsx"), st)) << st.message();
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.xlsx")));
    EXPECT_EQ(probe("workbook " + quoted(path))["sheets"].size(), 4u);
    // The parent directory does not exist, so not even a temporary file can be created.
    EXPECT_FALSE(wb->save_as(dir.file("no/such/dir.xlsx"), st));
    EXPECT_EQ(st.error, PackageError::write_failed);
}

TEST(WorkbookPackage, AFileChangedInPlaceSinceItWasOpenedIsNotOverwritten) {
    TempDir dir;
    const std::string path = dir.file("shared.xlsx");
    PackageStatus st;
    ASSERT_TRUE(WorkbookPackage::create()->save_as(path, st));
    auto wb = WorkbookPackage::open(path, st);
    ASSERT_TRUE(wb) << st.message();
    // Another program rewrites the file in place (same inode) while it is open here.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Saved under another name first: saving straight to the shared path would replace the file,
    // while this test needs the same file with new contents.
    auto other = WorkbookPackage::create("Theirs");
    ASSERT_TRUE(other->save_as(dir.file("theirs.xlsx"), st));
    const auto theirs = read_bytes(dir.file("theirs.xlsx"));
    {
        // Truncating keeps the inode, so a check of the file's identity alone would notice
        // nothing. The pause above lets the modification time move on.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(theirs.data()), static_cast<std::streamsize>(theirs.size()));
    }
    ASSERT_TRUE(wb->add_sheet(measurement_sheet("Mine"), st));
    EXPECT_FALSE(wb->save(st));
    EXPECT_EQ(st.error, PackageError::read_failed);
    EXPECT_NE(st.detail.find("changed by another program"), std::string::npos) << st.detail;
    // The refused save leaves the other program's version in place; our sheet is not mixed into
    // it.
    EXPECT_EQ(read_bytes(path), theirs);
}

// A child process saves in a loop and is killed at an arbitrary moment, 25 times over on the same
// file. After each kill the path must hold a whole workbook, either the one before the interrupted
// save or the one after it.
TEST(WorkbookPackage, AKilledSaveAlwaysLeavesAWorkbookThatOpens) {
    TempDir dir;
    const std::string path = dir.file("crash.xlsx");
    {
        auto wb = WorkbookPackage::create();
        PackageStatus st;
        ASSERT_TRUE(wb->save_as(path, st));
    }
    // The seed fixes the waiting times, but where in a save a kill lands still depends on the
    // machine.
    std::mt19937 rng(7);
    int opened = 0;
    for (int round = 0; round < 25; ++round) {
        // The child sends one byte here after each finished save, so the parent can wait for real
        // progress instead of guessing a time.
        int saved[2];
        ASSERT_EQ(::pipe(saved), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Saves over and over until killed, each time with one more sheet, and says
            // so after each save.
            ::close(saved[0]);
            PackageStatus st;
            for (int i = 0;; ++i) {
                // Opened anew each time, so each save builds on what is really on the disk,
                // including what a killed child before it left there.
                auto wb = WorkbookPackage::open(path, st);
                // The child leaves by _exit so that it runs no destructors or test reporting of
                // its own: TempDir's destructor would delete the directory the parent is using.
                // The codes 3, 4 and 5 tell which step failed.
                if (!wb) ::_exit(3);
                // Round and counter together keep the names unique across all children, as the
                // sheets of earlier rounds stay in the file.
                wb->add_sheet(measurement_sheet("R" + std::to_string(round) + " " + std::to_string(i), 101), st);
                if (!wb->save(st)) ::_exit(4);
                const char done = 1;
                if (::write(saved[1], &done, 1) != 1) ::_exit(5);
            }
        }
        ::close(saved[1]);
        // The first round waits for one whole save, however busy the machine, so that the
        // rounds kill saves of a workbook that has grown; then each kill lands anywhere.
        if (round == 0) {
            pollfd p{saved[0], POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 120000), 1) << "the first save did not end within two minutes";
        }
        // Between 2 and just under 62 milliseconds, so the kills are spread over opening, writing
        // and replacing.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 60000));
        ::kill(child, SIGKILL);
        // The child is waited for before the file is opened, so no save is still running when the
        // result is judged.
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(saved[0]);
        // An ordinary exit means that the child could not open or save the file, which must not
        // pass as a successful kill.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself: " << WEXITSTATUS(status);
        PackageStatus st;
        auto wb = WorkbookPackage::open(path, st);
        ASSERT_TRUE(wb) << "round " << round << ": " << st.message();
        // Counts the rounds that found more than the first sheet. If no save had ever finished,
        // each check above would pass on the untouched file.
        opened += wb->sheets().size() > 1;
    }
    EXPECT_GT(opened, 0) << "no save ever completed";
    // Opening need not read each part, so testzip goes through all the data and checks the
    // checksums as well.
    json z = probe("testzip " + quoted(path));
    EXPECT_EQ(z["bad"], nullptr);
    EXPECT_GT(probe("workbook " + quoted(path))["sheets"].size(), 1u);
}

TEST(WorkbookPackage, ContentTypesStayTheFirstEntryWhetherTheyFitTheirRoomOrNot) {
    // Readers that sniff a file's kind look for the content types first. A save keeps
    // room for them at the start; a save adding many sheets outgrows it and writes the
    // archive again in one go.
    TempDir dir;
    const std::string path = dir.file("many.xlsx");
    PackageStatus st;
    {
        auto wb = WorkbookPackage::create();
        ASSERT_TRUE(wb->save_as(path, st)) << st.message();
    }
    // Looks for the entry with the lowest offset in the file rather than the first in the
    // directory, because the two orders can differ and a reader that sniffs sees the file's own
    // bytes.
    const std::string check = quoted(
        "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
        "first=min(z.infolist(),key=lambda i:i.header_offset)\n"
        "import openpyxl\nprint(first.filename,first.header_offset,len(openpyxl.load_workbook(sys.argv[1]).sheetnames))");
    // The large save comes first, so the small one starts from an archive that was written again
    // as a whole and has to find the content types in front there too.
    for (int count : {1000, 1}) {
        auto wb = WorkbookPackage::open(path, st);
        ASSERT_TRUE(wb) << st.message();
        const std::size_t before = wb->sheets().size();
        for (int i = 0; i < count; ++i) {
            NewSheet s;
            // Numbered from the sheets already present: the first pass adds "Added 1" to "Added
            // 1000", the second "Added 1001", so no name is used twice.
            s.name = "Added " + std::to_string(before + static_cast<std::size_t>(i));
            s.cells.push_back({1, 1, 1.5 * i, "", std::nullopt, {}});
            ASSERT_TRUE(wb->add_sheet(s, st)) << st.message();
        }
        ASSERT_TRUE(wb->save(st)) << st.message();
        RunResult r = run("/usr/bin/python3 -W ignore -c " + check + " " + quoted(path));
        // Expects offset 0 and 1001 sheets after the first pass, then 1002 after the second.
        EXPECT_EQ(r.output, "[Content_Types].xml 0 " + std::to_string(before + static_cast<std::size_t>(count)) + "\n");
    }
}

}  // namespace
}  // namespace zeta::office::package
