// Document packages read back by python-docx and zipfile: pictures (WMF included),
// controls' bags in custom document properties, a document made elsewhere keeping its
// parts, the bad files refused.
#include "platform/office/package/document_package.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/office/package/workbook_package.h"
#include "tests/office/package/measurement_fixture.h"
#include "tests/office/package/package_test_support.h"

namespace zeta::office::package {
namespace {

using namespace testing;
using nlohmann::json;

// Builds a picture from the same metafile bytes for either placement. The offsets of 36 and 72
// points are filled in even when positioned is false. With w and h left at 0 the caller states no
// size, and the first test expects the saved picture to take the metafile's own.
Picture wmf(bool positioned, double w = 0, double h = 0) {
    Picture p;
    p.data = small_wmf();
    p.format = PictureFormat::wmf;
    p.positioned = positioned;
    p.left_pt = 36;
    p.top_pt = 72;
    p.width_pt = w;
    p.height_pt = h;
    return p;
}

// The generator has a fixed seed, so a given n yields the same bytes on each run and a failing bag
// comparison can be repeated. Each byte is the low eight bits of one draw.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::mt19937 rng(5);
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

TEST(DocumentPackage, PicturesAndControlsInANewDocument) {
    TempDir dir;
    auto doc = DocumentPackage::create();
    ASSERT_TRUE(doc);
    PackageStatus st;
    ASSERT_TRUE(doc->add_picture(wmf(false), st)) << st.message();      // inline, its own size
    ASSERT_TRUE(doc->add_picture(wmf(true, 480, 360), st)) << st.message();
    // Four bytes that form no picture. The refusal must also leave the document as it was: the
    // later checks still find just two media files and two pictures.
    Picture junk;
    junk.data = {1, 2, 3, 4};
    EXPECT_FALSE(doc->add_picture(junk, st));
    EXPECT_EQ(st.error, PackageError::unsupported_picture);
    // One bag large enough to be split over several properties and one that is empty, so that both
    // ends of the splitting are written and read back.
    const std::vector<EmbeddedControl> controls = {{"ZetaControlProj.ZetaControl", "", "ZetaControl1", random_bytes(100000)},
                                                   {"Empty.Bag", "", "Second", {}}};
    doc->set_controls(controls);
    ASSERT_TRUE(doc->save_as(dir.file("new.docx"), st)) << st.message();

    json j = probe("document " + quoted(dir.file("new.docx")));
    ASSERT_EQ(j["inline"].size(), 1u);
    // A 640 x 480 metafile at 100 units per inch: 6.4 x 4.8 inches.
    EXPECT_NEAR(j["inline"][0][0].get<double>(), 460.8, 0.01);
    EXPECT_NEAR(j["inline"][0][1].get<double>(), 345.6, 0.01);
    EXPECT_EQ(j["anchors"], 1);
    EXPECT_EQ(j["media"], json::parse(R"j(["word/media/image1.wmf","word/media/image2.wmf"])j"));
    EXPECT_EQ(j["wmf_type"], true);
    // 100000 bytes are 133336 characters of base64: five properties of at most 30000.
    EXPECT_EQ(j["custom"]["ZetaControl.1.Bag.5"], 13336);
    EXPECT_EQ(j["custom"]["ZetaControl.Count"], 1);

    // Reading the file back with the class itself checks what the probe does not: the pieces of
    // the bag must join into the same 100000 bytes, and the control with an empty bag must still
    // be listed, in its place.
    auto again = DocumentPackage::open(dir.file("new.docx"), st);
    ASSERT_TRUE(again) << st.message();
    ASSERT_EQ(again->controls().size(), 2u);
    EXPECT_EQ(again->controls()[0].bag, controls[0].bag);
    EXPECT_EQ(again->controls()[0].progid, "ZetaControlProj.ZetaControl");
    EXPECT_EQ(again->controls()[1].name, "Second");
    EXPECT_TRUE(again->controls()[1].bag.empty());
    ASSERT_EQ(again->pictures().size(), 2u);
    EXPECT_EQ(again->pictures()[1].format, PictureFormat::wmf);
    EXPECT_DOUBLE_EQ(again->pictures()[1].width_pt, 480);
}

TEST(DocumentPackage, ADocumentMadeElsewhereKeepsItsPartsAndProperties) {
    TempDir dir;
    // The edited document goes to a second path, so the original stays untouched for the part by
    // part comparison.
    const std::string original = dir.file("pd.docx"), saved = dir.file("saved.docx");
    make_fixture("docx " + quoted(original));
    PackageStatus st;
    auto doc = DocumentPackage::open(original, st);
    ASSERT_TRUE(doc) << st.message();
    EXPECT_TRUE(doc->controls().empty());
    ASSERT_TRUE(doc->add_picture(wmf(false), st));
    doc->set_controls({{"ZetaControlProj.ZetaControl", "", "ZetaControl1", {9, 8, 7}}});
    ASSERT_TRUE(doc->save_as(saved, st)) << st.message();
    json cmp = probe("compare " + quoted(original) + " " + quoted(saved));
    // The parts that adding a picture and setting controls may rewrite. A change reported in some
    // other part, such as styles, fails the test.
    const std::set<std::string> editable = {"word/document.xml", "word/_rels/document.xml.rels", "[Content_Types].xml",
                                            "docProps/custom.xml", "docProps/core.xml"};
    for (const json& c : cmp["changed"]) EXPECT_TRUE(editable.count(c.get<std::string>())) << c;
    EXPECT_TRUE(cmp["missing"].empty());
    EXPECT_TRUE(cmp["recompressed"].empty()) << cmp.dump();
    json j = probe("document " + quoted(saved));
    EXPECT_EQ(j["texts"], json::parse(R"j(["Measurement report","Screen image below."])j"));
    EXPECT_EQ(j["inline"].size(), 1u);
    EXPECT_EQ(j["custom"]["Project"], 4);  // the author's own property stays

    // Dropping the controls removes our properties and keeps the author's.
    auto again = DocumentPackage::open(saved, st);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->controls().size(), 1u);
    // An empty list replaces the control read from the file. The save that follows names no path,
    // and the probe then looks at the same file the document was opened from.
    again->set_controls({});
    ASSERT_TRUE(again->save(st)) << st.message();
    j = probe("document " + quoted(saved));
    EXPECT_EQ(j["custom"], json::parse(R"j({"Project":4})j"));
}

TEST(DocumentPackage, BadFilesAreRefused) {
    TempDir dir;
    auto wb = WorkbookPackage::create();
    PackageStatus st;
    ASSERT_TRUE(wb->save_as(dir.file("book.xlsx"), st));
    auto book = read_bytes(dir.file("book.xlsx"));
    auto doc = DocumentPackage::create();
    ASSERT_TRUE(doc->save_as(dir.file("good.docx"), st));
    auto good = read_bytes(dir.file("good.docx"));
    // Eight leading bytes followed by zeros up to 1024, so it is the start of the file that must
    // lead to legacy_binary rather than not_a_zip.
    std::string cfb("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    cfb.resize(1024, '\0');
    struct Case {
        const char* what;
        std::string bytes;
        PackageError error;
    } cases[] = {
        {"a good one", std::string(good.begin(), good.end()), PackageError::none},
        {"a workbook", std::string(book.begin(), book.end()), PackageError::not_a_document},
        {"text", "hello", PackageError::not_a_zip},
        {"truncated", std::string(good.begin(), good.begin() + static_cast<long>(good.size() / 3)), PackageError::truncated},
        {"old binary document", cfb, PackageError::legacy_binary},
    };
    // Each case overwrites the same file and reuses st, so an error left over from the case before
    // would show as a mismatch. The truncated case keeps the first third of a good package: it
    // still begins like a zip but has lost the directory at its end, which sets it apart from
    // plain text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(dir.file("x.docx"), c.bytes);
        auto d = DocumentPackage::open(dir.file("x.docx"), st);
        EXPECT_EQ(st.error, c.error) << st.message();
        // A document comes back exactly when no error is expected, so a refused file must not
        // yield a half-read object.
        EXPECT_EQ(d != nullptr, c.error == PackageError::none);
    }
    // A document whose main part is not XML.
    RunResult r = run("/usr/bin/python3 -c " +
                      quoted("import sys,zipfile\na=zipfile.ZipFile(sys.argv[1])\nb=zipfile.ZipFile(sys.argv[2],'w')\n"
                             "[b.writestr(n, a.read(n) if n!='word/document.xml' else b'<w:document') for n in a.namelist()]\nb.close()") +
                      " " + quoted(dir.file("good.docx")) + " " + quoted(dir.file("broken.docx")));
    // The script copies every part and swaps only the main one for an unclosed tag, so the zip
    // itself is sound and the refusal has to come from parsing. Its status is checked first,
    // because without the output file the open would fail for another reason.
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(DocumentPackage::open(dir.file("broken.docx"), st));
    EXPECT_EQ(st.error, PackageError::malformed_part);
    EXPECT_NE(st.detail.find("word/document.xml"), std::string::npos) << st.detail;
}

}  // namespace
}  // namespace zeta::office::package
