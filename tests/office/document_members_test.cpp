// The word-processor host as the document data connection and the installer call
// it: documents, shapes, add-ins and templates, the system cursor, the status bar,
// command bars, and the errors of bad pictures and bad files.
#include "platform/office/interfaces.h"
#include "tests/office/office_fixture.h"

namespace zeta::office::testing {
namespace {

// Checks a document host through its late-bound members, with a new application and a temporary
// directory for each test. Steps meant to work go through obj, get, put and call; a step meant to
// be refused goes through invoke, whose Call result lets the test look at the failure and its
// description. Several tests keep a pointer past the closing of its document, to check that the
// object then answers with an error.
class OfficeWords : public ::testing::Test {
protected:
    // A failed assertion here makes GoogleTest skip the test body, so the tests can use app
    // without checking it.
    void SetUp() override {
        clear_host_settings();
        app = create_host(kDocumentProgId);
        ASSERT_TRUE(app);
    }
    // Runs even after SetUp stopped at its assertion, hence the check for a null app.
    void TearDown() override {
        if (app) call(app.get(), u"Quit");
    }
    ComPtr<IDispatch> app;
    TempDir dir;
};

TEST_F(OfficeWords, ApplicationMembersAndTheirConstants) {
    // The object pointer is borrowed; app and the local system keep the objects alive while the
    // rows are walked.
    struct Row {
        IDispatch* object;
        std::u16string_view name;
        Variant initial;
        std::vector<Variant> accepted;
        std::vector<Variant> refused;
    };
    auto system = obj(app.get(), u"System");
    // The initial value comes last in the accepted lists of Cursor, WindowState and
    // DisplayStatusBar. Written first, it would read back correctly even if the put did nothing;
    // WindowState goes 0, 1, 2, 0, so each step is a real change.
    const Row rows[] = {
        {system.get(), u"Cursor", integer(2), {integer(0), integer(2)}, {integer(4), integer(-1)}},
        {app.get(), u"WindowState", integer(0), {integer(1), integer(2), integer(0)}, {integer(-4143)}},
        {app.get(), u"DisplayStatusBar", Variant(true), {Variant(false), Variant(true)}, {}},
        {app.get(), u"Visible", Variant(false), {Variant(true)}, {}},
        {app.get(), u"StatusBar", text(u""), {text(u"Connecting")}, {}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(get(r.object, r.name), r.initial) << utf16_to_utf8(r.name);
        for (const Variant& v : r.accepted) {
            put(r.object, r.name, v);
            EXPECT_EQ(get(r.object, r.name), v) << utf16_to_utf8(r.name);
        }
        // A refusal has to carry a description as well as a failing result, since that text is
        // what a script's user gets to see.
        for (const Variant& v : r.refused) {
            Call c = invoke(r.object, r.name, DISPATCH_PROPERTYPUT, {v});
            EXPECT_FALSE(c.ok()) << utf16_to_utf8(r.name);
            EXPECT_FALSE(c.description.empty());
        }
    }
    EXPECT_EQ(get(obj(app.get(), u"Application").get(), u"Name"), get(app.get(), u"Name"));
}

TEST_F(OfficeWords, DocumentsAndTheActiveOne) {
    // Asked before any document exists, so there is no active one to return.
    Call none = invoke(app.get(), u"ActiveDocument", DISPATCH_PROPERTYGET, {});
    EXPECT_FALSE(none.ok());
    EXPECT_FALSE(none.description.empty());
    auto docs = obj(app.get(), u"Documents");
    auto first = obj(docs.get(), u"Add");
    auto second = obj(docs.get(), u"Add");
    EXPECT_EQ(get(docs.get(), u"Count").as_i4(), 2);
    // Adding a document makes it the active one. The documents are told apart by name.
    EXPECT_EQ(get(obj(app.get(), u"ActiveDocument").get(), u"Name"), get(second.get(), u"Name"));
    call(first.get(), u"Activate");
    EXPECT_EQ(get(obj(app.get(), u"ActiveDocument").get(), u"Name"), get(first.get(), u"Name"));
    // Activating the first document does not reorder the collection: position 2 is still the one
    // added second.
    EXPECT_EQ(get(obj(docs.get(), u"Item", {integer(2)}).get(), u"Name"), get(second.get(), u"Name"));
    EXPECT_EQ(get(obj(first.get(), u"Application").get(), u"Name"), get(app.get(), u"Name"));
    EXPECT_FALSE(invoke(first.get(), u"Save", DISPATCH_METHOD, {}).ok());  // no file yet
    call(second.get(), u"Close");
    EXPECT_EQ(get(docs.get(), u"Count").as_i4(), 1);
    // The test's pointer outlives the Close, so the object still exists but has to refuse its
    // members.
    EXPECT_FALSE(invoke(second.get(), u"Shapes", DISPATCH_PROPERTYGET, {}).ok());
}

TEST_F(OfficeWords, TemplateAddInsAreInstalledAndMarkedSaved) {
    const std::string file = dir.file("Zeta.DOT");
    // Two bytes are content enough here: Add is expected to accept the file without a complete
    // template in it.
    write_file(file, {0xD0, 0xCF});
    auto addins = obj(app.get(), u"AddIns");
    auto addin = obj(addins.get(), u"Add", {text(utf8_to_utf16(file)), Variant(true)});
    EXPECT_EQ(get(addin.get(), u"Installed"), Variant(true));
    EXPECT_EQ(get(addin.get(), u"Name").as_bstr().view(), u"Zeta.DOT");
    auto templates = obj(app.get(), u"Templates");
    ComPtr<IDispatch> zeta;
    // Positions count from 1. The template is searched by name because the test makes no
    // assumption about where in the list it stands.
    for (std::int32_t i = 1; i <= get(templates.get(), u"Count").as_i4(); ++i) {
        auto t = obj(templates.get(), u"Item", {integer(i)});
        if (get(t.get(), u"Name").as_bstr().view() == u"Zeta.DOT") zeta = t;
    }
    ASSERT_TRUE(zeta);
    // Set to false first, so that the true written next is a change and not the value it may
    // already have had.
    put(zeta.get(), u"Saved", Variant(false));
    put(zeta.get(), u"Saved", Variant(true));
    // Looked up again in lower case: the name matches without regard to case, and the flag is seen
    // through a separately fetched object.
    EXPECT_EQ(get(obj(app.get(), u"Templates", {text(u"zeta.dot")}).get(), u"Saved"), Variant(true));
    // Uninstalled, it is no longer a loaded template.
    put(addin.get(), u"Installed", Variant(false));
    EXPECT_FALSE(invoke(templates.get(), u"Item", DISPATCH_PROPERTYGET, {text(u"Zeta.DOT")}).ok());
}

TEST_F(OfficeWords, CommandBarsByNameWithControlsByPosition) {
    auto bar = obj(obj(app.get(), u"CommandBars").get(), u"Add", {text(u"Omni/Zeta Spectrum Analyzer")});
    // Six controls make position 4 an inner one and position 7, tried at the end, the first beyond
    // the last.
    for (int i = 0; i < 6; ++i) call(obj(bar.get(), u"Controls").get(), u"Add");
    // The bar is fetched anew by name, and Controls with an argument gives a single control where
    // without one it gives the collection.
    auto c4 = obj(obj(app.get(), u"CommandBars", {text(u"Omni/Zeta Spectrum Analyzer")}).get(), u"Controls", {integer(4)});
    put(c4.get(), u"Enabled", Variant(false));
    put(c4.get(), u"TooltipText", text(u"Capture/Restore Settings"));
    EXPECT_EQ(get(c4.get(), u"Enabled"), Variant(false));
    EXPECT_EQ(get(c4.get(), u"Index").as_i4(), 4);
    EXPECT_FALSE(invoke(bar.get(), u"Controls", DISPATCH_PROPERTYGET, {integer(7)}).ok());
}

TEST_F(OfficeWords, PicturesAndControlsAsShapes) {
    auto doc = obj(obj(app.get(), u"Documents").get(), u"Add");
    auto shapes = obj(doc.get(), u"Shapes");
    write_file(dir.file("screen.png"), small_png(96, 48));
    write_file(dir.file("notes.txt"), {'h', 'i'});
    auto pic = obj(shapes.get(), u"AddPicture", {text(utf8_to_utf16(dir.file("screen.png")))});
    EXPECT_EQ(get(pic.get(), u"Type").as_i4(), msoPicture);
    EXPECT_EQ(get(pic.get(), u"Width"), number(72));  // 96 pixels at 96 per inch
    // A picture has no OLE format, so asking for it is an error and not an empty object.
    EXPECT_FALSE(invoke(pic.get(), u"OLEFormat", DISPATCH_PROPERTYGET, {}).ok());
    struct Bad {
        std::string file;
        const char* says;
    };
    // The first file was never written and the second exists but holds two letters, so the two
    // messages must tell a missing file from an unreadable one.
    const Bad bad[] = {{dir.file("missing.png"), "not found"}, {dir.file("notes.txt"), "Not a picture"}};
    for (const Bad& b : bad) {
        Call c = invoke(shapes.get(), u"AddPicture", DISPATCH_METHOD, {text(utf8_to_utf16(b.file))});
        EXPECT_FALSE(c.ok()) << b.file;
        EXPECT_NE(c.description.find(b.says), std::string::npos) << c.description;
    }
    auto control = obj(shapes.get(), u"AddOLEControl", {text(u"ZetaOfficeTest.Control")});
    EXPECT_EQ(get(control.get(), u"Type").as_i4(), msoOLEControlObject);
    // One picture and one control: the two refused pictures left no shape behind.
    EXPECT_EQ(get(shapes.get(), u"Count").as_i4(), 2);
    EXPECT_EQ(get(obj(control.get(), u"OLEFormat").get(), u"ProgID").as_bstr().view(), u"ZetaOfficeTest.Control");
    EXPECT_FALSE(invoke(shapes.get(), u"AddOLEControl", DISPATCH_METHOD, {}).ok());
    // Closed, the document's shapes answer with an error, not a crash.
    auto format = obj(control.get(), u"OLEFormat");
    // The format object is fetched before the close, because afterwards the shape could no longer
    // be asked for it.
    call(doc.get(), u"Close");
    for (auto name : {u"ProgID", u"Object", u"ClassType"}) EXPECT_FALSE(invoke(format.get(), name, DISPATCH_PROPERTYGET, {}).ok());
}

TEST_F(OfficeWords, BadFilesAreRefusedAndNothingIsLost) {
    // A workbook where a document is expected, and a file that is no package at all.
    auto sheets = create_host(kSpreadsheetProgId);
    auto book = obj(obj(sheets.get(), u"Workbooks").get(), u"Add");
    const std::string xlsx = dir.file("book.xlsx");
    call(book.get(), u"SaveAs", {text(utf8_to_utf16(xlsx))});
    write_file(dir.file("junk.docx"), {'n', 'o', 't', ' ', 'a', ' ', 'z', 'i', 'p'});
    auto docs = obj(app.get(), u"Documents");
    // Three different failures: a valid package of the wrong kind, a file that is no package, and
    // a path with no file.
    for (const std::string& f : {xlsx, dir.file("junk.docx"), dir.file("absent.docx")}) {
        Call c = invoke(docs.get(), u"Open", DISPATCH_METHOD, {text(utf8_to_utf16(f))});
        EXPECT_FALSE(c.ok()) << f;
        EXPECT_FALSE(c.description.empty()) << f;
    }
    // A refused file must not leave a half-opened document in the collection.
    EXPECT_EQ(get(docs.get(), u"Count").as_i4(), 0);
    // A save into a directory that does not exist fails and leaves the saved file as it was.
    const auto before = fs::file_size(xlsx);
    // Gives the open workbook content that the saved file lacks; the file size taken just before
    // then serves as the sign that the file was not rewritten.
    put(obj(obj(sheets.get(), u"ActiveSheet").get(), u"Range", {text(u"A1")}).get(), u"Value", number(1));
    Call c = invoke(book.get(), u"SaveAs", DISPATCH_METHOD, {text(utf8_to_utf16(dir.file("no/such/dir/book.xlsx")))});
    EXPECT_FALSE(c.ok());
    EXPECT_FALSE(c.description.empty());
    EXPECT_EQ(fs::file_size(xlsx), before);
    // The same workbook twice is refused; a document where a workbook is expected too.
    EXPECT_FALSE(invoke(obj(sheets.get(), u"Workbooks").get(), u"Open", DISPATCH_METHOD, {text(utf8_to_utf16(xlsx))}).ok());
    // The document is saved as a valid file first, so the spreadsheet host refuses it for its kind
    // and not for damage.
    auto doc = obj(docs.get(), u"Add");
    const std::string docx = dir.file("doc.docx");
    call(doc.get(), u"SaveAs", {text(utf8_to_utf16(docx))});
    EXPECT_FALSE(invoke(obj(sheets.get(), u"Workbooks").get(), u"Open", DISPATCH_METHOD, {text(utf8_to_utf16(docx))}).ok());
    // This second host belongs to the test alone; TearDown quits only app.
    call(sheets.get(), u"Quit");
}

}  // namespace
}  // namespace zeta::office::testing
