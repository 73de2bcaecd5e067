// The data connections over the real hosts: which host each accepts, the command
// bar's button sets, the status bar, help through the add-ins, workbook switching,
// the document connection's refusals, and the screen image placed into a sheet, a
// document or a file.
#include <fstream>

#include "tests/toolbar/toolbar_fixture.h"
#include "toolbar/data_connection.h"

namespace zeta::toolbar::testing {
namespace {

using automation::Bstr;

// The helpers go through the host's own object model by name, so an assertion sees the bar as the
// host holds it and not what the connection believes it has set.
class ConnectionTest : public ToolbarTest {
protected:
    /// The add-in's bar with its controls, as the add-in creates it.
    static void add_bar(IDispatch* app, int controls) {
        auto bar = object(object(app, u"CommandBars").get(), u"Add", {text(kCommandBarName)});
        auto list = object(bar.get(), u"Controls");
        for (int i = 0; i < controls; ++i) call(list.get(), u"Add");
    }
    // Gives one character per control, counted from position 1: E is visible and enabled, d is
    // visible but disabled, - is hidden. Visibility is tested first, so a dash says nothing about
    // the enabled flag. "EE-ddddE" therefore means 1, 2 and 8 usable, 3 hidden, and 4 to 7 greyed.
    static std::string bar_state(IDispatch* app, int controls) {
        std::string s;
        auto bar = object(app, u"CommandBars", {text(kCommandBarName)});
        for (int i = 1; i <= controls; ++i) {
            auto c = object(bar.get(), u"Controls", {integer(i)});
            s += truth_of(get(c.get(), u"Visible")) ? (truth_of(get(c.get(), u"Enabled")) ? "E" : "d") : "-";
        }
        return s;
    }
    // Positions count from 1 and hidden controls keep their place, so a number here matches the
    // same place in a bar_state string.
    static std::string tooltip(IDispatch* app, int position) {
        auto bar = object(app, u"CommandBars", {text(kCommandBarName)});
        return utf8_of(get(object(bar.get(), u"Controls", {integer(position)}).get(), u"TooltipText"));
    }
};

// Each Init is first tried with the wrong host and then with the right one on the same object,
// which shows that a refusal leaves the connection free to be set up later.
TEST_F(ConnectionTest, EachConnectionAcceptsOnlyItsHost) {
    connect();
    auto sheet_app = spreadsheet();
    auto doc_app = document_app();
    ExcelDataConnection excel;
    EXPECT_FALSE(excel.Init(doc_app.get(), ez.get(), nullptr, 0));
    WordDataConnection word;
    EXPECT_FALSE(word.Init(sheet_app.get(), ez.get(), nullptr, 0));
    EXPECT_TRUE(word.Init(doc_app.get(), ez.get(), nullptr, 0));
    EXPECT_TRUE(excel.Init(sheet_app.get(), ez.get(), nullptr, 0));
    EXPECT_TRUE(excel.Init(doc_app.get(), ez.get(), nullptr, 0));  // already set: True, nothing changes
    // The repeated Init was given the document host, so this comparison is what proves that the
    // first host was kept and not replaced.
    EXPECT_EQ(excel.app().get(), sheet_app.get());
    EXPECT_NE(excel.data_transfer(), nullptr);
    EXPECT_EQ(excel.SavedDataCValue(), ExcelSaved);
    EXPECT_EQ(word.SavedDataCValue(), WordSaved);
    // The base class has no host behind it: its transfer reports False instead of raising an
    // error, and its saved-data value is the neutral one.
    DataConnection plain;
    bool immed = false;
    automation::DATE d = 0;
    std::int32_t n = 0, interval = 0;
    EXPECT_FALSE(plain.DoDataTransfer(&immed, &d, &n, &interval));
    EXPECT_EQ(plain.SavedDataCValue(), NoneSaved);
}

TEST_F(ConnectionTest, SpreadsheetButtonSets) {
    connect();
    auto app = spreadsheet();
    ExcelDataConnection excel;
    ASSERT_TRUE(excel.Init(app.get(), ez.get(), nullptr, 0));
    excel.SetInitialToolbarState();  // no bar yet: nothing happens, nothing fails
    add_bar(app.get(), 8);
    struct Row {
        std::function<void()> action;
        const char* state;
    };
    // The rows run in order on one connection and one bar, so each state builds on the row before.
    // The last row shows this: it takes "EE-EEdEE" and swaps positions 2 and 3, hiding the connect
    // button and showing the connected one, to give "E-EEEdEE". Repeating leaves just position 6,
    // the stop button, enabled.
    const Row rows[] = {
        {[&] { excel.SetInitialToolbarState(); }, "EE-ddddE"},
        {[&] { excel.EnableToolbarButtons(); }, "EE-EEdEE"},
        {[&] { excel.EnableRepeatMeaureButtons(); }, "dd-ddEdd"},
        {[&] { excel.EnableSingleMeaureButtons(); }, "EE-EEdEE"},
        {[&] { excel.UpdateConnectedIconAndTooltip("lab-pc"); }, "E-EEEdEE"},
    };
    for (const Row& r : rows) {
        r.action();
        EXPECT_EQ(bar_state(app.get(), 8), r.state);
    }
    // This relies on the last row having run with "lab-pc". A host name is appended after " on ",
    // while "My Computer" below stands for the local machine and adds no such part.
    EXPECT_EQ(tooltip(app.get(), 3), "Connected to K2602B Spectrum Analyzer at " + address().utf8() + " on lab-pc");
    excel.UpdateConnectedIconAndTooltip("My Computer");
    EXPECT_EQ(tooltip(app.get(), 3), "Connected to K2602B Spectrum Analyzer at " + address().utf8());
    excel.SetInitialToolbarState();
    EXPECT_EQ(tooltip(app.get(), 2), "Connect to Omni/Zeta-R/S/T Spectrum Analyzer");
    EXPECT_EQ(tooltip(app.get(), 6), "Stop Repeated Measurement");

    // Another workbook resets the bar; back again while connected, the single set and
    // a tooltip without a host part.
    excel.EnableToolbarButtons();
    // Adding a workbook also makes it the active one, and that activation alone resets the bar; no
    // method of the connection is called in between.
    auto other = object(object(app.get(), u"Workbooks").get(), u"Add");
    EXPECT_EQ(bar_state(app.get(), 8), "EE-ddddE");
    call(object(object(app.get(), u"Workbooks").get(), u"Item", {integer(1)}).get(), u"Activate");
    EXPECT_EQ(bar_state(app.get(), 8), "E-EEEdEE");
    // The repeat flag decides which set comes back on return to the connection's workbook. With it
    // set, "d-dddEdd" leaves the stop button at position 6 enabled, and position 3 rather than 2
    // is shown because the analyzer is still connected.
    excel.SetInRepeatDataTransfer(true);
    call(other.get(), u"Activate");
    call(object(object(app.get(), u"Workbooks").get(), u"Item", {integer(1)}).get(), u"Activate");
    EXPECT_EQ(bar_state(app.get(), 8), "d-dddEdd");
}

TEST_F(ConnectionTest, StatusBarCursorAndHelp) {
    connect();
    auto app = spreadsheet();
    ExcelDataConnection excel;
    ASSERT_TRUE(excel.Init(app.get(), ez.get(), nullptr, 0));
    excel.UpdateStatus("Repeated Measurement 1 of 3, 5 second intervals");
    EXPECT_EQ(utf8_of(get(app.get(), u"StatusBar")), "Repeated Measurement 1 of 3, 5 second intervals");
    // With the status bar switched off, UpdateStatus must leave the text alone. Reading back the
    // earlier message, and not "hidden", is the proof that nothing was written.
    put(app.get(), u"DisplayStatusBar", boolean(false));
    excel.UpdateStatus("hidden");
    EXPECT_EQ(utf8_of(get(app.get(), u"StatusBar")), "Repeated Measurement 1 of 3, 5 second intervals");
    excel.SetBusyCursor(true);
    // In the spreadsheet host 2 is the wait pointer and -4143 the default one. The picture tests
    // below use the same -4143 to check that the pointer was put back.
    EXPECT_EQ(get(app.get(), u"Cursor").as_i4(), 2);
    excel.SetBusyCursor(false);
    EXPECT_EQ(get(app.get(), u"Cursor").as_i4(), -4143);
    // Help: nothing without the add-in; the add-in's help file with context 0 for -1.
    excel.DoHelp(0, -1);
    EXPECT_TRUE(utf8_of(get(app.get(), u"LastHelpFile")).empty());
    // The help path is built from the folder of the registered add-in, so the file is created in
    // the test directory and the expected name is that directory, a backslash and the help file's
    // name.
    const std::string addin = file("Zeta.XLA");
    std::ofstream(addin) << "add-in";
    call(object(app.get(), u"AddIns").get(), u"Add", {text(addin)});
    excel.DoHelp(0, -1);
    EXPECT_EQ(utf8_of(get(app.get(), u"LastHelpFile")), dir.string() + "\\Zetaxltool.hlp");
}

TEST_F(ConnectionTest, SettingsTravelInTheControlsBag) {
    connect();
    auto app = spreadsheet();
    ExcelDataConnection excel;
    ASSERT_TRUE(excel.Init(app.get(), ez.get(), nullptr, 0));
    // A start cell other than the default "A1" is needed here; with the default, a connection that
    // ignored the bag would pass as well.
    excel.data_transfer()->put_startCell("D4");
    auto bag = automation::make_object<automation::PropertyBag>();
    excel.WriteProperties(*bag);
    // The marker has to be the first entry in the bag, ahead of the transfer settings, since
    // ReadProperties depends on it to decide whether settings follow.
    EXPECT_EQ(automation::utf16_to_utf8(bag->names().at(0)), "dataTransferSaved");
    ExcelDataConnection loaded;
    // ReadProperties comes before Init, the order used when a saved control is loaded. Init must
    // therefore keep settings that were already read and not replace them with defaults.
    loaded.ReadProperties(*bag);
    ASSERT_TRUE(loaded.Init(app.get(), ez.get(), nullptr, 0));
    EXPECT_EQ(loaded.data_transfer()->get_startCell(), "D4");
    // Without the flag the entries are not read.
    auto empty = automation::make_object<automation::PropertyBag>();
    ExcelDataConnection fresh;
    fresh.ReadProperties(*empty);
    ASSERT_TRUE(fresh.Init(app.get(), ez.get(), nullptr, 0));
    EXPECT_EQ(fresh.data_transfer()->get_startCell(), "A1");
}

TEST_F(ConnectionTest, DocumentConnectionRefusesTraceTransfersAndFailsWithoutItsBar) {
    connect();
    auto app = document_app();
    WordDataConnection word;
    ASSERT_TRUE(word.Init(app.get(), ez.get(), nullptr, 0));
    bool immed = false;
    automation::DATE d = 0;
    std::int32_t n = 0, interval = 0;
    struct Row {
        const char* what;
        std::function<void()> call;
    };
    // Each lambda captures the connection and the output variables by reference, so the table has
    // to stay inside the scope that owns them. The name beside each call is there to tell the rows
    // apart in a failure message.
    const Row refused[] = {
        {"DoDataTransfer", [&] { word.DoDataTransfer(&immed, &d, &n, &interval); }},
        {"TransferDataToApp", [&] { word.TransferDataToApp(); }},
        {"EnableRepeatMeaureButtons", [&] { word.EnableRepeatMeaureButtons(); }},
        {"EnableSingleMeaureButtons", [&] { word.EnableSingleMeaureButtons(); }},
    };
    for (const Row& r : refused) {
        try {
            r.call();
            // Reached when the call returned without throwing. A plain EXPECT_THROW would not do
            // here, because the error code has to be checked too.
            ADD_FAILURE() << r.what;
        } catch (const automation::HResultError& e) {
            // HRESULT failure codes are negative as signed 32-bit numbers, so the code is cast to
            // unsigned before it is compared with the hexadecimal constant.
            EXPECT_EQ(static_cast<std::uint32_t>(e.code()), 0x80040005u) << r.what;
        }
    }
    // No bar: the bar members fail.
    EXPECT_THROW(word.SetInitialToolbarState(), automation::HResultError);
    // With the template add-in installed and its bar of six controls.
    const std::string dot = file("Zeta.DOT");
    std::ofstream(dot) << "template";
    auto addin = object(object(app.get(), u"AddIns").get(), u"Add", {text(dot), boolean(true)});
    put(addin.get(), u"Installed", boolean(true));
    add_bar(app.get(), 6);
    auto zeta_template = object(object(app.get(), u"Templates").get(), u"Item", {text(u"Zeta.DOT")});
    // Changing a bar marks the template that holds it as modified. Saved is set to False first so
    // that the True found afterwards can come just from the connection, which clears the mark so
    // that the user is not asked to save the template.
    put(zeta_template.get(), u"Saved", boolean(false));
    word.SetInitialToolbarState();
    EXPECT_EQ(bar_state(app.get(), 6), "EE-ddE");
    EXPECT_EQ(get(zeta_template.get(), u"Saved"), Variant(true));
    put(zeta_template.get(), u"Saved", boolean(false));
    word.UpdateConnectedIconAndTooltip("");
    // Compared with "EE-ddE", positions 2 and 3 change places as in the spreadsheet host and the
    // two greyed buttons become usable. The empty host name leaves the " on " part out of the
    // tooltip checked below.
    EXPECT_EQ(bar_state(app.get(), 6), "E-EEEE");
    EXPECT_EQ(get(zeta_template.get(), u"Saved"), Variant(true));
    EXPECT_EQ(tooltip(app.get(), 3), "Connected to K2602B Spectrum Analyzer at " + address().utf8());
    // Disconnected: the initial state.
    ASSERT_EQ(utilities->put_IO(nullptr), automation::S_OK);
    word.UpdateConnectedIconAndTooltip("");
    EXPECT_EQ(bar_state(app.get(), 6), "EE-ddE");
    word.DoHelp(7, 12);
    ASSERT_EQ(word.help_requests.size(), 1u);
    // The two arguments are recorded in reverse: DoHelp(7, 12) ends in "12|7". The help file is
    // looked for beside the installed template.
    EXPECT_EQ(word.help_requests[0], dir.string() + "\\Zetawtool.HLP|1|12|7");
}

class ScreenImageTest : public ConnectionTest {
protected:
    // A temporary directory of this test's own, so that what other tests running
    // beside it leave in the shared one does not count.
    void SetUp() override {
        ConnectionTest::SetUp();
        const char* was = std::getenv("TMPDIR");
        // The text is copied at once because the pointer from getenv may become invalid when
        // setenv changes the variable. The separate flag tells an unset variable from one set to
        // an empty string.
        if (was) saved_tmpdir_ = was;
        had_tmpdir_ = was != nullptr;
        std::string pattern = (fs::temp_directory_path() / "zeta-screen-test-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer. If it
        // fails, the assertion leaves SetUp with own_tmpdir_ still empty.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        own_tmpdir_ = pattern;
        setenv("TMPDIR", own_tmpdir_.c_str(), 1);
    }
    void TearDown() override {
        if (had_tmpdir_)
            setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
        else
            unsetenv("TMPDIR");
        std::error_code ec;
        // An empty path means that SetUp stopped before it had a directory, and nothing may be
        // removed then. The error code keeps a failed removal from throwing out of TearDown.
        if (!own_tmpdir_.empty()) fs::remove_all(own_tmpdir_, ec);
        ConnectionTest::TearDown();
    }
    // Counts names that begin with "zeta-picture-" as well as those with "k2600"; rfind with
    // position 0 is a starts-with test. It searches the directory TMPDIR names at the time of the
    // call, so both counts of a test must be taken after SetUp.
    static std::size_t files_named_k2600() {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
            if (e.path().filename().string().rfind("zeta-picture-", 0) == 0) ++n;
            if (e.path().filename().string().rfind("k2600", 0) == 0) ++n;
        }
        return n;
    }

private:
    std::string saved_tmpdir_, own_tmpdir_;
    bool had_tmpdir_ = false;
};

TEST_F(ScreenImageTest, PlacedAtTheActiveCellMeasuredByTheScreen) {
    connect();
    auto app = spreadsheet();
    ExcelDataConnection excel;
    ASSERT_TRUE(excel.Init(app.get(), ez.get(), nullptr, 0));
    auto sheet = active_sheet(app.get());
    call(object(sheet.get(), u"Range", {text(u"C5")}).get(), u"Select");
    const std::size_t before = files_named_k2600();
    std::string placing;
    // The script must be in place before DoPictureTransfer, which shows the form and returns after
    // it closes. The label is read while the form is open, ahead of the press on OK that ends it.
    user.expect_form("frmGetScreenImage", {ui::custom("read the option", [&](ui::Presenter& p) {
                                               placing = static_cast<frmGetScreenImage&>(p).picturePlacement.label;
                                               return true;
                                           }),
                                           ui::press("OK")});
    excel.DoPictureTransfer();
    ASSERT_EQ(user.forms().size(), 1u);
    EXPECT_EQ(user.forms()[0].caption, "Get Screen Image");
    EXPECT_EQ(placing, "Place In Active Sheet at cursor");
    auto shapes = object(sheet.get(), u"Shapes");
    ASSERT_EQ(get(shapes.get(), u"Count").as_i4(), 1);
    auto picture = object(shapes.get(), u"Item", {integer(1)});
    EXPECT_EQ(get(picture.get(), u"Width").as_r8(), 480);
    EXPECT_EQ(get(picture.get(), u"Height").as_r8(), 360);
    // The expected corner is read from the cell itself, so the test does not depend on column
    // widths or row heights.
    EXPECT_EQ(get(picture.get(), u"Left"), get(object(sheet.get(), u"Range", {text(u"C5")}).get(), u"Left"));
    EXPECT_EQ(get(picture.get(), u"Top"), get(object(sheet.get(), u"Range", {text(u"C5")}).get(), u"Top"));
    EXPECT_EQ(get(app.get(), u"Cursor").as_i4(), -4143);
    EXPECT_EQ(files_named_k2600(), before) << "the temporary picture does not remain";
}

TEST_F(ScreenImageTest, FailedCaptureLeavesNoTemporaryFileAndRestoresTheCursor) {
    connect();
    auto app = spreadsheet();
    ExcelDataConnection excel;
    ASSERT_TRUE(excel.Init(app.get(), ez.get(), nullptr, 0));
    const std::size_t before = files_named_k2600();
    sim::Faults faults;
    faults.malformed_blocks = true;
    // The fault is switched on after Init, so it strikes the image fetch and not the connection.
    // It is cleared again before the last checks.
    instrument().set_faults(faults);
    user.expect_form("frmGetScreenImage", {ui::press("OK")});
    EXPECT_THROW(excel.DoPictureTransfer(), automation::HResultError);
    instrument().set_faults(sim::Faults{});
    EXPECT_EQ(files_named_k2600(), before);
    EXPECT_EQ(get(app.get(), u"Cursor").as_i4(), -4143);
}

TEST_F(ScreenImageTest, SavedToAFileOrCancelled) {
    connect();
    auto app = spreadsheet();
    ExcelDataConnection excel;
    ASSERT_TRUE(excel.Init(app.get(), ez.get(), nullptr, 0));
    // Cancelling the file dialog is "Cancel": no image is fetched.
    clear_sent();
    user.expect_form("frmGetScreenImage", {ui::custom("Save to File", [](ui::Presenter& p) {
                                               static_cast<frmGetScreenImage&>(p).choose_file();
                                               return true;
                                           }),
                                           ui::press("OK")});
    user.cancel_file();
    excel.DoPictureTransfer();
    EXPECT_TRUE(sent().empty());
    // A chosen file is written in the format its suffix names.
    const std::string gif = file("screen.gif");
    user.expect_form("frmGetScreenImage", {ui::custom("Save to File", [](ui::Presenter& p) {
                                               static_cast<frmGetScreenImage&>(p).choose_file();
                                               return true;
                                           }),
                                           ui::press("OK")});
    user.answer_file(gif);
    excel.DoPictureTransfer();
    std::ifstream in(gif, std::ios::binary);
    // Four zeroed bytes with three read leave a terminator, so the signature can be turned into a
    // string directly.
    char magic[4] = {};
    in.read(magic, 3);
    EXPECT_EQ(std::string(magic), "GIF");
    const auto requests = user.file_requests();
    // The cancelled dialog counts as a request too, so the one answered with the GIF path is at
    // index 1.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].title, "Save Screen Image");
    EXPECT_EQ(requests[1].filters.size(), 6u);
    EXPECT_TRUE(requests[1].has(ui::FileDialogOverwritePrompt) && requests[1].has(ui::FileDialogPathMustExist));
}

TEST_F(ScreenImageTest, PlacedIntoTheActiveDocument) {
    connect();
    auto app = document_app();
    WordDataConnection word;
    ASSERT_TRUE(word.Init(app.get(), ez.get(), nullptr, 0));
    std::string placing;
    user.expect_form("frmGetScreenImage", {ui::custom("read the option", [&](ui::Presenter& p) {
                                               placing = static_cast<frmGetScreenImage&>(p).picturePlacement.label;
                                               return true;
                                           }),
                                           ui::press("OK")});
    word.DoPictureTransfer();
    EXPECT_EQ(placing, "Place In Active Document");
    auto shapes = object(object(app.get(), u"ActiveDocument").get(), u"Shapes");
    EXPECT_EQ(get(shapes.get(), u"Count").as_i4(), 1);
    // The document host numbers its pointers differently from the spreadsheet: here 2 is the
    // normal pointer, not the busy one, so this checks that the pointer was restored.
    EXPECT_EQ(get(object(app.get(), u"System").get(), u"Cursor").as_i4(), 2);
}

}  // namespace
}  // namespace zeta::toolbar::testing

namespace zeta::toolbar::testing {
namespace {

// The inner blocks matter: the connection's destructor runs at the closing brace, and the bar is
// read after that. The bar itself outlives both connections.
TEST_F(ConnectionTest, AConnectionThatEndsInAnotherWorkbookResetsTheBar) {
    connect();
    auto app = spreadsheet();
    add_bar(app.get(), 8);
    {
        ExcelDataConnection excel;
        ASSERT_TRUE(excel.Init(app.get(), ez.get(), nullptr, 0));
        excel.SetInitialToolbarState();
        excel.EnableToolbarButtons();
    }
    EXPECT_EQ(bar_state(app.get(), 8), "EE-EEdEE");  // its own workbook active: left alone
    {
        ExcelDataConnection excel;
        ASSERT_TRUE(excel.Init(app.get(), ez.get(), nullptr, 0));
        // Adding the workbook already resets the bar through the activation. The buttons are
        // enabled again afterwards so that the final "EE-ddddE" has to come from the destructor
        // and not from that earlier reset.
        call(object(app.get(), u"Workbooks").get(), u"Add");
        excel.EnableToolbarButtons();  // as if the bar had been set meanwhile
    }
    EXPECT_EQ(bar_state(app.get(), 8), "EE-ddddE");
}

}  // namespace
}  // namespace zeta::toolbar::testing
