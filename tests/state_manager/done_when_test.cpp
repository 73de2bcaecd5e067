// States moving between analyzers and documents, end to end: two states captured from
// a simulated analyzer, one exported to a state file, imported into another list that
// a workbook of the spreadsheet host (module ZetaOffice) keeps as an embedded object
// and saves (a real .xlsx, read by openpyxl), made anew by the host when the workbook
// is opened again, and restored into the analyzer and into a second analyzer of the
// same kind; the settings come back, read through the server.
#include <cstdlib>

#include <dlfcn.h>

#include "platform/automation/dispatch.h"
#include "tests/state_manager/state_fixture.h"

namespace zeta::state::testing {
namespace {

using namespace automation;
using ui::press;
using ui::set_text;

constexpr std::u16string_view kStateInfoProgId = u"NvlInstrumentState.StateInfo";

HRESULT register_module(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) return E_FAIL;
    auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer"));
    const HRESULT hr = fn ? fn() : E_NOTIMPL;
    dlclose(h);
    return hr;
}

// Calls by name, as a script drives the hosts.
Variant call(IDispatch* o, std::u16string_view name, std::vector<Variant> args) {
    Variant result;
    ExcepInfo ei;
    const HRESULT hr = dispatch_call(o, name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, std::span<const Variant>(args),
                                     &result, &ei);
    EXPECT_EQ(hr, S_OK) << utf16_to_utf8(name) << ": " << ei.bstrDescription.utf8();
    return result;
}
ComPtr<IDispatch> object(IDispatch* o, std::u16string_view name, std::vector<Variant> args = {}) {
    if (!o) return nullptr;
    Variant v = call(o, name, std::move(args));
    return ComPtr<IDispatch>(v.vt() == VT_DISPATCH ? v.as_dispatch() : nullptr);
}

struct Settings {
    double start = 0, stop = 0, rbw = 0;
};

class DoneWhenTest : public StateManagerTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(register_module(ZETA_OFFICE_MODULE), S_OK); }
    Settings read_settings() {
        Settings s;
        EXPECT_EQ(ez->get_StartFrequency(&s.start), S_OK);
        EXPECT_EQ(ez->get_StopFrequency(&s.stop), S_OK);
        EXPECT_EQ(ez->get_ResolutionBandwidth(&s.rbw), S_OK);
        return s;
    }
    void apply(const Settings& s) {
        ASSERT_EQ(ez->put_StartFrequency(s.start), S_OK);
        ASSERT_EQ(ez->put_StopFrequency(s.stop), S_OK);
        ASSERT_EQ(ez->put_ResolutionBandwidth(s.rbw), S_OK);
    }
    void expect_settings(const Settings& want) {
        const Settings got = read_settings();
        EXPECT_DOUBLE_EQ(got.start, want.start);
        EXPECT_DOUBLE_EQ(got.stop, want.stop);
        EXPECT_DOUBLE_EQ(got.rbw, want.rbw);
    }
};

TEST_F(DoneWhenTest, ACapturedStateTravelsThroughAFileAndAnotherWorkbookBackIntoTheAnalyzer) {
    connect_analyzer();
    const Settings wide{10e6, 2.5e9, 1e6};
    const Settings narrow{899e6, 901e6, 3e3};

    // Two states from the analyzer.
    ComPtr<_StateInfo> book1 = make_info();
    auto control = make_control(book1);
    apply(wide);
    user.expect_form("frmEditName", {set_text("nameTextBox", "Wide"), set_text("descriptionText", "full band"),
                                     press("OK")});
    control->press("cmdCapture");
    apply(narrow);
    user.expect_form("frmEditName", {set_text("nameTextBox", "Narrow"), press("OK")});
    control->press("cmdCapture");
    ASSERT_EQ(entries(*control), (std::vector<std::string>{"Wide | full band", "Narrow *"}));

    // "Wide" to a state file.
    control->stateListView.selected = 0;
    user.answer_file(path("wide.sta"));
    control->press("cmdExport");
    ASSERT_TRUE(std::filesystem::exists(path("wide.sta")));

    // Imported into another list: the one a new workbook of the spreadsheet host keeps
    // as an embedded object, saved with the workbook.
    HRESULT hr = S_OK;
    ComPtr<IDispatch> app = create<IDispatch>("ZetaOffice.SpreadsheetApplication", &hr);
    ASSERT_TRUE(app) << hresult_hex(hr) << " " << read_error_fields(take_error_info().get()).description.utf8();
    ComPtr<hostutil::IVCUtilities> util = create<hostutil::IVCUtilities>("hostutil.VCUtilities", &hr);
    ASSERT_TRUE(util) << hresult_hex(hr);
    {
        ComPtr<IDispatch> workbook = object(object(app.get(), u"Workbooks").get(), u"Add");
        ASSERT_TRUE(workbook);
        ComPtr<IDispatch> embedded;
        ASSERT_EQ(util->AddObjectToExcelWorkbook(workbook.get(), Bstr(kStateInfoProgId), -1, embedded.put()), S_OK)
            << read_error_fields(take_error_info().get()).description.utf8();
        ComPtr<_StateInfo> book2 = embedded.try_query<_StateInfo>();
        ASSERT_TRUE(book2);
        book2->put_SetupInterface(setup.get());
        auto second = make_control(book2);
        user.answer_file(path("wide.sta"));
        second->press("cmdImport");
        ASSERT_EQ(entries(*second), std::vector<std::string>{"Wide | full band"});
        book2->put_SetupInterface(nullptr);
        call(workbook.get(), u"SaveAs", {Variant(Bstr::from_utf8(path("book2.xlsx")))});
        call(workbook.get(), u"Close", {});
    }
    // An independent reader takes it for a workbook.
    EXPECT_EQ(std::system(("/usr/bin/python3 -c \"import openpyxl; openpyxl.load_workbook('" + path("book2.xlsx") +
                           "')\"")
                              .c_str()),
              0);

    // The workbook opened again: the host makes the list anew from what it saved.
    ComPtr<IDispatch> reopened =
        object(object(app.get(), u"Workbooks").get(), u"Open", {Variant(Bstr::from_utf8(path("book2.xlsx")))});
    ASSERT_TRUE(reopened);
    ComPtr<IDispatch> found;
    ASSERT_EQ(util->AddObjectToExcelWorkbook(reopened.get(), Bstr(kStateInfoProgId), 0, found.put()), S_OK);
    ComPtr<_StateInfo> loaded = found.try_query<_StateInfo>();
    ASSERT_TRUE(loaded);
    loaded->put_SetupInterface(setup.get());
    auto third = make_control(loaded);
    ASSERT_EQ(entries(*third), std::vector<std::string>{"Wide | full band"});

    // Restored into the analyzer, which is at the narrow settings now.
    expect_settings(narrow);
    third->stateListView.selected = 0;
    third->press("cmdRestore");
    expect_settings(wide);
    EXPECT_EQ(entries(*third), std::vector<std::string>{"Wide | full band *"});

    // And into another analyzer of the same model and firmware, fresh from its preset.
    connect_analyzer();
    loaded->put_SetupInterface(setup.get());
    third->press("cmdRestore");
    expect_settings(wide);
    EXPECT_EQ(setup->writes, 1);

    EXPECT_TRUE(user.message_texts().empty());
    EXPECT_TRUE(user.problems().empty());
    EXPECT_EQ(user.unused_answers(), 0u);
    EXPECT_FALSE(user.busy());
}

}  // namespace
}  // namespace zeta::state::testing
