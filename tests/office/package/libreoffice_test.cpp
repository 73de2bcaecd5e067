// LibreOffice as the independent reader: it renders what we wrote (WMF pictures and
// charts included) to PDF, re-saves our workbook and document, and we append to a
// workbook it saved itself. LibreOffice runs four times in all, headless, each with a
// scratch profile.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/office/package/document_package.h"
#include "platform/office/package/workbook_package.h"
#include "tests/office/package/measurement_fixture.h"
#include "tests/office/package/package_test_support.h"

namespace zeta::office::package {
namespace {

using namespace testing;
using nlohmann::json;

// The commas and spaces make this name need quoting both on the command line and in formula
// references. At 22 characters it stays under the 31 that the workbook tests show to be the limit.
const std::string kSheet = "Dec 20, 2000 16h 5m 8s";

// Asked twice, because the suite's set-up has no way to skip the tests: SetUpTestSuite returns
// early and leaves dir_ null, and SetUp then skips each test before file() could dereference it.
bool have_libreoffice() { return std::filesystem::exists("/usr/bin/soffice"); }

/// One headless LibreOffice run converting files into out_dir.
RunResult soffice(const std::string& filter, const std::vector<std::string>& files, const std::string& out_dir) {
    // A fresh HOME for each run keeps settings and profile locks from passing between runs or from
    // the user's own LibreOffice. The directory must outlive run(), so it is a local of this
    // function and is removed once the command has ended.
    TempDir profile;
    // A hung conversion is stopped after 180 seconds; timeout then exits with 124, which the
    // callers see as a status other than 0.
    std::string cmd = "HOME=" + testing::quoted(profile.path) + " timeout 180 /usr/bin/soffice --headless --norestore --convert-to " +
                      testing::quoted(filter) + " --outdir " + testing::quoted(out_dir);
    // Several inputs go into one launch, which is how the workbook and the document are rendered
    // by a single run.
    for (const std::string& f : files) cmd += " " + testing::quoted(f);
    return run(cmd);
}

/// Pixels of a PDF's first page near an RGB colour, through pdftoppm and PIL.
int pixels_near(const std::string& pdf, int r, int g, int b) {
    // At 100 dpi one inch of page is 100 pixels. pdftoppm adds the page number to the ".page"
    // prefix, so the script finds the image by pattern. A pixel counts when each channel is less
    // than 60 away: for pink (255, 0, 192), a yellow (255, 255, 0) fails on green and on blue.
    RunResult res = run("pdftoppm -r 100 -png -f 1 -l 1 " + testing::quoted(pdf) + " " + testing::quoted(pdf + ".page") + " && /usr/bin/python3 -c " +
                        testing::quoted("import glob,sys\nfrom PIL import Image\nim=Image.open(sorted(glob.glob(sys.argv[1]+'*.png'))[0]).convert('RGB')\n"
                               "r,g,b=map(int,sys.argv[2:5])\n"
                               "print(sum(1 for p in im.getdata() if abs(p[0]-r)<60 and abs(p[1]-g)<60 and abs(p[2]-b)<60))") +
                        " " + testing::quoted(pdf + ".page") + " " + std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b));
    EXPECT_EQ(res.status, 0) << res.output;
    // Output that is not a number becomes 0, so the callers' lower bounds fail as well as the
    // status check above.
    return std::atoi(res.output.c_str());
}

// The bytes depend on nothing but the index, so the tests can call this again and compare with
// what was stored at set-up. For i = 1, 7919 >> 3 is 989, and its low byte is 221.
std::vector<std::uint8_t> bag_bytes() {
    std::vector<std::uint8_t> b(200000);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
    return b;
}

// The suite's set-up makes the files once and the tests mostly read them: source.xlsx becomes
// lo/source.xlsx, our sheet turns that into book.xlsx, and book.xlsx and report.docx go on to pdf/
// and resaved/. The run results and package statuses are kept in statics, so a failed step is
// reported by the tests that need it. The one test that saves over a shared file does so to
// resaved/book.xlsx, which no other test reads.
class LibreOffice : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!have_libreoffice()) return;
        // Held by pointer because the directory has to live from here to TearDownTestSuite, across
        // the separate fixture objects of the tests.
        dir_ = new TempDir;
        const TempDir& d = *dir_;
        // The converter keeps the base name, so each stage needs its own output directory:
        // re-saving book.xlsx next to itself would write over the input that the tests still
        // compare.
        std::filesystem::create_directories(d.file("lo"));
        std::filesystem::create_directories(d.file("pdf"));
        std::filesystem::create_directories(d.file("resaved"));
        // 1. A workbook LibreOffice saved itself (from one openpyxl made, with a chart,
        //    formulas, formats and defined names).
        make_fixture("openpyxl " + testing::quoted(d.file("source.xlsx")));
        // The text after the colon names the export filter, so the file is written by
        // LibreOffice's own xlsx writer and not copied through.
        lo_made_ = soffice("xlsx:Calc MS Excel 2007 XML", {d.file("source.xlsx")}, d.file("lo"));

        // Ours: the measurement sheet appended to it, and a document with a picture.
        PackageStatus st;
        auto wb = WorkbookPackage::open(d.file("lo/source.xlsx"), st);
        // When LibreOffice produced nothing, open gives null and st holds the reason. The block is
        // skipped and SetUp reports that status for each test.
        if (wb) {
            NewSheet sheet = measurement_sheet(kSheet);
            Picture p;
            p.name = "Screen";
            p.data = small_wmf();
            p.format = PictureFormat::wmf;
            p.left_pt = 20;
            p.top_pt = 260;
            p.width_pt = 240;
            p.height_pt = 180;
            sheet.pictures.push_back(p);
            wb->add_sheet(sheet, st);
            // The control names the sheet it sits on, and the re-save test expects that link back
            // along with the 200000 bytes. The document below has no sheets, so its control leaves
            // the name empty.
            wb->set_controls({{"ZetaControlProj.ZetaControl", kSheet, "ZetaControl1", bag_bytes()}});
            wb->save_as(d.file("book.xlsx"), st);
        }
        // Copied before st is used again for the document, so that a workbook failure is not
        // overwritten by the document's result.
        save_status_ = st;
        auto doc = DocumentPackage::create();
        Picture p;
        p.data = small_wmf();
        p.format = PictureFormat::wmf;
        p.positioned = false;
        doc->add_picture(p, st);
        doc->set_controls({{"ZetaControlProj.ZetaControl", "", "ZetaControl1", bag_bytes()}});
        doc->save_as(d.file("report.docx"), st);
        doc_status_ = st;

        // 2. Both rendered; 3. and 4. both re-saved.
        pdf_ = soffice("pdf", {d.file("book.xlsx"), d.file("report.docx")}, d.file("pdf"));
        resave_xlsx_ = soffice("xlsx:Calc MS Excel 2007 XML", {d.file("book.xlsx")}, d.file("resaved"));
        resave_docx_ = soffice("docx:MS Word 2007 XML", {d.file("report.docx")}, d.file("resaved"));
    }
    static void TearDownTestSuite() {
        // When the suite was skipped the pointer is null, and deleting it does nothing. Otherwise
        // this removes the whole tree of files.
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // Skipping or failing an assertion in SetUp keeps the test body from running, so the
        // bodies may take dir_ and both saved files for granted.
        if (!have_libreoffice()) GTEST_SKIP() << "LibreOffice (soffice) is not installed; scripts/install-deps --test installs it";
        ASSERT_TRUE(save_status_.ok()) << save_status_.message();
        ASSERT_TRUE(doc_status_.ok()) << doc_status_.message();
    }
    static std::string file(const std::string& name) { return dir_->file(name); }

    static TempDir* dir_;
    static RunResult lo_made_, pdf_, resave_xlsx_, resave_docx_;
    static PackageStatus save_status_, doc_status_;
};

// Each RunResult starts with status -1, so a conversion that was not run cannot pass for one that
// succeeded.
TempDir* LibreOffice::dir_ = nullptr;
RunResult LibreOffice::lo_made_, LibreOffice::pdf_, LibreOffice::resave_xlsx_, LibreOffice::resave_docx_;
PackageStatus LibreOffice::save_status_, LibreOffice::doc_status_;

// The comparison runs from the file LibreOffice saved to ours: parts may be added, but only the
// listed ones may change, none may vanish, and the untouched ones must keep their compressed form.
TEST_F(LibreOffice, AppendingToAWorkbookItSavedKeepsItsParts) {
    ASSERT_EQ(lo_made_.status, 0) << lo_made_.output;
    json cmp = probe("compare " + testing::quoted(file("lo/source.xlsx")) + " " + testing::quoted(file("book.xlsx")));
    // These are the parts that have to tell of a new sheet, its styles and the document
    // properties, plus the old active sheet, which gives up its selected flag.
    const std::set<std::string> editable = {"xl/workbook.xml", "xl/_rels/workbook.xml.rels", "[Content_Types].xml",
                                            "xl/styles.xml", "docProps/app.xml", "docProps/core.xml",
                                            "xl/worksheets/sheet2.xml"};  // the sheet that was active
    for (const json& c : cmp["changed"]) EXPECT_TRUE(editable.count(c.get<std::string>())) << c;
    EXPECT_TRUE(cmp["missing"].empty());
    EXPECT_TRUE(cmp["recompressed"].empty()) << cmp.dump();
    json j = probe("workbook " + testing::quoted(file("book.xlsx")) + " " + testing::quoted(kSheet));
    EXPECT_EQ(j["active"], kSheet);
    // The source workbook has a chart of its own on another sheet, so a count of one here means
    // that ours was attached to our sheet alone.
    EXPECT_EQ(j["charts"].size(), 1u);
}

TEST_F(LibreOffice, RendersTheMeasurementSheetWithItsChartAndPicture) {
    ASSERT_EQ(pdf_.status, 0) << pdf_.output;
    ASSERT_TRUE(std::filesystem::exists(file("pdf/book.pdf"))) << pdf_.output;
    // The active sheet is not the first: the PDF holds every sheet; find ours by its text.
    RunResult text = run("pdftotext " + testing::quoted(file("pdf/book.pdf")) + " -");
    // One string is a column header and the other an annotation label from column E, so both
    // blocks of the sheet must have been rendered.
    EXPECT_NE(text.output.find("Frequency (Hz)"), std::string::npos);
    EXPECT_NE(text.output.find("Sweep Number Of Points"), std::string::npos);
    // Our sheet's first page: the chart's black plot area, its yellow trace and the
    // metafile's pink rectangle.
    RunResult pages = run("/usr/bin/python3 -c " +
                          testing::quoted("import subprocess,sys\nn=0\nwhile True:\n n+=1\n"
                                 " t=subprocess.run(['pdftotext','-f',str(n),'-l',str(n),sys.argv[1],'-'],capture_output=True,text=True)\n"
                                 " if t.returncode or not t.stdout and n>50: break\n"
                                 " if 'Trace1 (dB' in t.stdout: print(n); break") +
                          " " + testing::quoted(file("pdf/book.pdf")));
    // The script tries pages in turn until one holds the header of trace 1. Its search text stops
    // before the "m", which is set in the Symbol font and may be extracted as another character.
    // With no match nothing is printed and atoi gives 0, which the next assertion catches.
    int page = std::atoi(pages.output.c_str());
    ASSERT_GT(page, 0) << pages.output;
    // pixels_near looks at a first page only, so the page found above is cut out into a PDF of its
    // own.
    run("pdfseparate -f " + std::to_string(page) + " -l " + std::to_string(page) + " " + testing::quoted(file("pdf/book.pdf")) + " " +
        testing::quoted(file("pdf/page.pdf")));
    // LibreOffice draws the chart's texts as outlines, so the chart shows by its colours.
    EXPECT_GT(pixels_near(file("pdf/page.pdf"), 0, 0, 0), 2000) << "no black plot area";
    // The trace is a thin line, hence a far lower bound than for the filled areas.
    EXPECT_GT(pixels_near(file("pdf/page.pdf"), 255, 255, 0), 20) << "no yellow trace 1";
    // The colour comes from the brush in small_wmf: the words 0x00FF and 0x00C0 make red 255,
    // green 0, blue 192. The rectangle covers 480 x 320 of the 640 x 480 picture, which at 240 x
    // 180 pt and 100 dpi is about 41,600 pixels, so 200 leaves ample room for scaling.
    EXPECT_GT(pixels_near(file("pdf/page.pdf"), 255, 0, 192), 200) << "the WMF picture is not drawn";
}

TEST_F(LibreOffice, RendersTheDocumentPicture) {
    ASSERT_TRUE(std::filesystem::exists(file("pdf/report.pdf"))) << pdf_.output;
    EXPECT_GT(pixels_near(file("pdf/report.pdf"), 255, 0, 192), 500) << "the WMF picture is not drawn";
}

// The test has two halves: first what LibreOffice kept of our sheet and bag, then whether its
// output can be appended to again, saved in place and read by both openpyxl and ourselves.
TEST_F(LibreOffice, AWorkbookItReSavedStillHoldsOurSheetAndTheControlsBag) {
    ASSERT_EQ(resave_xlsx_.status, 0) << resave_xlsx_.output;
    PackageStatus st;
    auto wb = WorkbookPackage::open(file("resaved/book.xlsx"), st);
    ASSERT_TRUE(wb) << st.message();
    ASSERT_EQ(wb->controls().size(), 1u);
    EXPECT_EQ(wb->controls()[0].bag, bag_bytes());
    EXPECT_EQ(wb->controls()[0].sheet, kSheet);
    bool found = false;
    for (const SheetInfo& s : wb->sheets()) found |= s.name == kSheet;
    EXPECT_TRUE(found);
    // Appending once more to what LibreOffice wrote; openpyxl reads both sheets' charts.
    ASSERT_TRUE(wb->add_sheet(measurement_sheet("Second run"), st)) << st.message();
    ASSERT_TRUE(wb->save(st)) << st.message();
    json j = probe("workbook " + testing::quoted(file("resaved/book.xlsx")) + " " + testing::quoted("Second run"));
    EXPECT_EQ(j["active"], "Second run");
    ASSERT_EQ(j["charts"].size(), 1u);
    // The third series uses colour index 7, which must come out as magenta.
    EXPECT_EQ(j["charts"][0]["series"][2]["color"], "FF00FF");
    json first = probe("workbook " + testing::quoted(file("resaved/book.xlsx")) + " " + testing::quoted(kSheet));
    // The first x value is the start frequency, 1e6, so the older sheet's data has come through
    // LibreOffice's rewrite and our second save.
    EXPECT_EQ(first["cells"]["A2"][0], 1000000);
    EXPECT_EQ(first["charts"].size(), 1u);
    // Opening once more shows that a save which did not touch the controls still wrote the bag it
    // had read.
    auto again = WorkbookPackage::open(file("resaved/book.xlsx"), st);
    ASSERT_TRUE(again) << st.message();
    EXPECT_EQ(again->controls().size(), 1u);
}

TEST_F(LibreOffice, ADocumentItReSavedStillHoldsTheControlsBag) {
    ASSERT_EQ(resave_docx_.status, 0) << resave_docx_.output;
    PackageStatus st;
    auto doc = DocumentPackage::open(file("resaved/report.docx"), st);
    ASSERT_TRUE(doc) << st.message();
    ASSERT_EQ(doc->controls().size(), 1u);
    EXPECT_EQ(doc->controls()[0].bag, bag_bytes());
    // The bag must not turn up as a picture of its own: just the metafile added at set-up counts.
    EXPECT_EQ(doc->pictures().size(), 1u);
}

}  // namespace
}  // namespace zeta::office::package
