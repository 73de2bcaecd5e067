// The add operations and the container search against the real office hosts
// (module ZetaOffice, created by program identifier) with the office tests' control
// (module zeta_office_test_control): in a new workbook and a new document, addCtl
// false finds nothing and adds nothing, addCtl true embeds the control (in a very
// hidden worksheet, with the application's screen updating put back as it was),
// the same call then finds it again, also after a save and reopen with its saved
// properties; the control finds its workbook or document and its frame window. An
// error the host raises is shown in a topmost "Error" box and answered with E_FAIL.
// The hosts are set up by name through IDispatch, as a script does.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "host_utilities/vc_utilities.h"
#include "platform/ui/message_box.h"
#include "tests/host_utilities/host_test_support.h"
#include "tests/storage/storage_test_support.h"

namespace zeta::hostutil_test {
namespace {

using storage_test::TempDir;

constexpr char kControl[] = "ZetaOfficeTest.Control";
using hostutil::BOOL;
constexpr BOOL kAdd = -1;

HRESULT register_module(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) return E_FAIL;
    auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer"));
    const HRESULT hr = fn ? fn() : E_NOTIMPL;
    dlclose(h);
    return hr;
}

// ---- calls by name, for setting up and looking at the hosts ----

Variant invoke(IDispatch* o, std::u16string_view name, std::uint16_t flags, std::vector<Variant> args) {
    Variant result;
    ExcepInfo ei;
    const HRESULT hr = dispatch_call(o, name, flags, std::span<const Variant>(args), &result, &ei);
    EXPECT_EQ(hr, S_OK) << utf16_to_utf8(name) << ": " << ei.bstrDescription.utf8() << " " << description();
    return result;
}
Variant get(IDispatch* o, std::u16string_view name, std::vector<Variant> args = {}) {
    return invoke(o, name, DISPATCH_PROPERTYGET | DISPATCH_METHOD, std::move(args));
}
void put(IDispatch* o, std::u16string_view name, Variant v) { invoke(o, name, DISPATCH_PROPERTYPUT, {std::move(v)}); }
ComPtr<IDispatch> obj(IDispatch* o, std::u16string_view name, std::vector<Variant> args = {}) {
    Variant v = get(o, name, std::move(args));
    return ComPtr<IDispatch>(v.vt() == VT_DISPATCH ? v.as_dispatch() : nullptr);
}
std::int32_t count_of(IDispatch* collection) { return get(collection, u"Count").as_i4(); }

class OfficeHostsTest : public HostUtilTest {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(register_module(ZETA_OFFICE_MODULE), S_OK);
        ASSERT_EQ(register_module(ZETA_TEST_CONTROL_MODULE), S_OK);
    }
    void SetUp() override {
        HostUtilTest::SetUp();
        ASSERT_TRUE(dir_.ok());
    }
    ComPtr<IDispatch> spreadsheet() {
        HRESULT hr = S_OK;
        auto app = create<IDispatch>("ZetaOffice.SpreadsheetApplication", &hr);
        EXPECT_TRUE(app) << hresult_hex(hr) << " " << description();
        return app;
    }
    ComPtr<IDispatch> word_processor() {
        HRESULT hr = S_OK;
        auto app = create<IDispatch>("ZetaOffice.DocumentApplication", &hr);
        EXPECT_TRUE(app) << hresult_hex(hr) << " " << description();
        return app;
    }
    HRESULT add_to_workbook(IDispatch* wb, BOOL add, ComPtr<IDispatch>* control, const char* progid = kControl) {
        return util_->AddObjectToExcelWorkbook(wb, Bstr::from_utf8(progid), add, control->put());
    }
    HRESULT add_to_document(IDispatch* doc, BOOL add, ComPtr<IDispatch>* control) {
        return util_->AddObjectToWordDocument(doc, Bstr::from_utf8(kControl), add, control->put());
    }
    void expect_in_workbook(IDispatch* control, IDispatch* wb) {
        ComPtr<IDispatch> found;
        ASSERT_EQ(util_->GetContainingExcelWorkbook(control, found.put()), S_OK) << description();
        EXPECT_EQ(get(found.get(), u"FullName").as_bstr().utf8(), get(wb, u"FullName").as_bstr().utf8());
        EXPECT_EQ(util_->GetContainingWordDocument(control, found.put()), E_FAIL);
        std::int32_t hwnd = 0;
        EXPECT_EQ(util_->GetAppFrameWindow(control, &hwnd), S_OK) << description();
        EXPECT_NE(hwnd, 0);
    }

    TempDir dir_;
};

TEST_F(OfficeHostsTest, WorkbookControlIsEmbeddedOnceAndFoundAgainAfterReopening) {
    auto app = spreadsheet();
    ASSERT_TRUE(app);
    auto books = obj(app.get(), u"Workbooks");
    auto wb = obj(books.get(), u"Add");
    ASSERT_TRUE(wb);
    auto sheets = obj(wb.get(), u"Worksheets");
    const std::int32_t before = count_of(sheets.get());

    // Not there, not asked to add: nothing found, nothing added.
    ComPtr<IDispatch> control;
    ASSERT_EQ(add_to_workbook(wb.get(), 0, &control), S_OK) << description();
    EXPECT_EQ(control, nullptr);
    ASSERT_EQ(add_to_workbook(wb.get(), 1, &control), S_OK);  // only -1 is true
    EXPECT_EQ(control, nullptr);
    EXPECT_EQ(count_of(sheets.get()), before);

    // Added in a new very hidden sheet; screen updating as it was before (off here).
    put(app.get(), u"ScreenUpdating", Variant(false));
    ASSERT_EQ(add_to_workbook(wb.get(), kAdd, &control), S_OK) << description();
    ASSERT_TRUE(control);
    EXPECT_EQ(get(app.get(), u"ScreenUpdating").as_bool(), VARIANT_FALSE);
    put(app.get(), u"ScreenUpdating", Variant(true));
    ASSERT_EQ(count_of(sheets.get()), before + 1);
    int very_hidden = 0;
    std::string control_sheet;
    for (std::int32_t i = 1; i <= before + 1; ++i) {
        auto sheet = obj(sheets.get(), u"Item", {Variant(i)});
        if (get(sheet.get(), u"Visible").as_i4() == 2) {
            ++very_hidden;
            control_sheet = get(sheet.get(), u"Name").as_bstr().utf8();
            EXPECT_EQ(count_of(obj(sheet.get(), u"OLEObjects").get()), 1);
        }
    }
    EXPECT_EQ(very_hidden, 1);
    expect_in_workbook(control.get(), wb.get());

    // Found again, not added twice; screen updating stays on.
    ComPtr<IDispatch> again;
    ASSERT_EQ(add_to_workbook(wb.get(), kAdd, &again), S_OK);
    EXPECT_TRUE(same_object(again.get(), control.get()));
    EXPECT_EQ(count_of(sheets.get()), before + 1);
    EXPECT_EQ(get(app.get(), u"ScreenUpdating").as_bool(), VARIANT_TRUE);

    put(control.get(), u"Text", Variant(u"kept with the workbook"));
    const std::string path = dir_.file("toolbar.xlsx");
    invoke(wb.get(), u"SaveAs", DISPATCH_METHOD, {Variant(Bstr::from_utf8(path))});
    invoke(wb.get(), u"Close", DISPATCH_METHOD, {});
    control.reset();
    again.reset();
    // openpyxl sees the control's sheet as very hidden, the user's as they were.
    int status = 0;
    const std::string states = storage_test::run_command(
        "/usr/bin/python3 -c \"import openpyxl,sys; wb=openpyxl.load_workbook(sys.argv[1]); "
        "print(wb[sys.argv[2]].sheet_state, sum(ws.sheet_state == 'visible' for ws in wb.worksheets))\" " +
            storage_test::quoted(path) + " " + storage_test::quoted(control_sheet) + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << states;
    EXPECT_EQ(states, "veryHidden " + std::to_string(before) + "\n");

    auto reopened = obj(books.get(), u"Open", {Variant(Bstr::from_utf8(path))});
    ASSERT_TRUE(reopened);
    ComPtr<IDispatch> found;
    ASSERT_EQ(add_to_workbook(reopened.get(), 0, &found), S_OK) << description();
    ASSERT_TRUE(found);
    EXPECT_EQ(get(found.get(), u"Text").as_bstr().utf8(), "kept with the workbook");
    ASSERT_EQ(add_to_workbook(reopened.get(), kAdd, &again), S_OK);
    EXPECT_TRUE(same_object(again.get(), found.get()));
    EXPECT_EQ(count_of(obj(reopened.get(), u"Worksheets").get()), before + 1);
    expect_in_workbook(found.get(), reopened.get());
}

TEST_F(OfficeHostsTest, DocumentControlIsEmbeddedOnceAndFoundAgainAfterReopening) {
    auto app = word_processor();
    ASSERT_TRUE(app);
    auto docs = obj(app.get(), u"Documents");
    auto doc = obj(docs.get(), u"Add");
    ASSERT_TRUE(doc);
    auto shapes = obj(doc.get(), u"Shapes");

    ComPtr<IDispatch> control;
    ASSERT_EQ(add_to_document(doc.get(), 0, &control), S_OK) << description();
    EXPECT_EQ(control, nullptr);
    EXPECT_EQ(count_of(shapes.get()), 0);
    ASSERT_EQ(add_to_document(doc.get(), kAdd, &control), S_OK) << description();
    ASSERT_TRUE(control);
    EXPECT_EQ(count_of(shapes.get()), 1);
    ComPtr<IDispatch> again;
    ASSERT_EQ(add_to_document(doc.get(), kAdd, &again), S_OK);
    EXPECT_TRUE(same_object(again.get(), control.get()));
    EXPECT_EQ(count_of(shapes.get()), 1);

    ComPtr<IDispatch> found;
    ASSERT_EQ(util_->GetContainingWordDocument(control.get(), found.put()), S_OK) << description();
    EXPECT_EQ(get(found.get(), u"FullName").as_bstr().utf8(), get(doc.get(), u"FullName").as_bstr().utf8());
    EXPECT_EQ(util_->GetContainingExcelWorkbook(control.get(), found.put()), E_FAIL);
    std::int32_t hwnd = 0;
    EXPECT_EQ(util_->GetAppFrameWindow(control.get(), &hwnd), S_OK) << description();
    EXPECT_NE(hwnd, 0);

    put(control.get(), u"Text", Variant(u"kept with the document"));
    const std::string path = dir_.file("toolbar.docx");
    invoke(doc.get(), u"SaveAs", DISPATCH_METHOD, {Variant(Bstr::from_utf8(path))});
    invoke(doc.get(), u"Close", DISPATCH_METHOD, {});
    control.reset();
    again.reset();

    auto reopened = obj(docs.get(), u"Open", {Variant(Bstr::from_utf8(path))});
    ASSERT_TRUE(reopened);
    ASSERT_EQ(add_to_document(reopened.get(), kAdd, &found), S_OK) << description();
    ASSERT_TRUE(found);
    EXPECT_EQ(get(found.get(), u"Text").as_bstr().utf8(), "kept with the document");
    EXPECT_EQ(count_of(obj(reopened.get(), u"Shapes").get()), 1);
}

HRESULT refuse_creation(IUnknown*, const Guid&, void** out) {
    *out = nullptr;
    return E_OUTOFMEMORY;
}
constexpr ClassEntry kBrokenControl{Guid::literal("{0C1D2E3F-4A5B-4C6D-8E7F-901A2B3C4D5E}"), refuse_creation,
                                    "ZetaTest.BrokenControl.1", "ZetaTest.BrokenControl", "Broken Control"};

TEST_F(OfficeHostsTest, HostErrorIsShownOnTopAndAnsweredWithFail) {
    LocalClassRegistration broken(kBrokenControl);
    ui::CapturingMessageBox boxes;
    ui::ScopedMessageBox scope(boxes);
    auto app = spreadsheet();
    ASSERT_TRUE(app);
    auto wb = obj(obj(app.get(), u"Workbooks").get(), u"Add");
    put(app.get(), u"ScreenUpdating", Variant(true));

    ComPtr<IDispatch> control;
    EXPECT_EQ(add_to_workbook(wb.get(), kAdd, &control, "ZetaTest.BrokenControl"), E_FAIL);
    EXPECT_EQ(control, nullptr);
    const std::string d = description();
    ASSERT_EQ(boxes.count(), 1u);
    const ui::MessageBoxRequest box = boxes.shown()[0];
    EXPECT_EQ(box.title, "Error");
    EXPECT_TRUE(box.topmost);
    EXPECT_EQ(box.text, d);
    EXPECT_NE(box.text.find("ZetaTest.BrokenControl"), std::string::npos) << box.text;
    // Screen updating is back on after the failure too.
    EXPECT_EQ(get(app.get(), u"ScreenUpdating").as_bool(), VARIANT_TRUE);

    // Failures that are not the host's raise no box.
    boxes.clear();
    EXPECT_EQ(add_to_workbook(nullptr, kAdd, &control), E_FAIL);
    EXPECT_EQ(add_to_workbook(wb.get(), kAdd, &control, "No.Such.Control"), CO_E_CLASSSTRING);
    auto doc = obj(obj(word_processor().get(), u"Documents").get(), u"Add");
    EXPECT_EQ(add_to_workbook(doc.get(), kAdd, &control), E_FAIL);  // a document is no workbook
    EXPECT_EQ(boxes.count(), 0u);
}

}  // namespace
}  // namespace zeta::hostutil_test
