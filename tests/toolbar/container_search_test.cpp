// A data connection made for a control embedded in a workbook or document finds its
// host through the host utilities' container search, as when a saved file is opened.
#include <dlfcn.h>

#include "host_utilities/registration.h"
#include "tests/toolbar/toolbar_fixture.h"
#include "toolbar/data_connection.h"

namespace zeta::toolbar::testing {
namespace {

automation::HRESULT register_module(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) return automation::E_FAIL;
    auto fn = reinterpret_cast<automation::HRESULT (*)()>(dlsym(h, "DllRegisterServer"));
    const automation::HRESULT hr = fn ? fn() : automation::E_NOTIMPL;
    dlclose(h);
    return hr;
}

class ContainerSearchTest : public ToolbarTest {
protected:
    void SetUp() override {
        ToolbarTest::SetUp();
        ASSERT_EQ(hostutil_.result(), automation::S_OK);
        ASSERT_EQ(register_module(ZETA_TEST_CONTROL_MODULE), automation::S_OK);
        automation::HRESULT hr = automation::S_OK;
        utilities_ = automation::create<IDispatch>("hostutil.VCUtilities", &hr);
        ASSERT_TRUE(utilities_) << automation::hresult_hex(hr);
    }
    ComPtr<IDispatch> embed(std::u16string_view method, IDispatch* file) {
        return object(utilities_.get(), method, {Variant::dispatch(file), text(u"ZetaOfficeTest.Control"), boolean(true)});
    }

    hostutil::LocalHostUtilClasses hostutil_;
    ComPtr<IDispatch> utilities_;
};

TEST_F(ContainerSearchTest, EachConnectionFindsItsHostFromTheControl) {
    connect();
    auto sheet_app = spreadsheet();
    auto book = object(sheet_app.get(), u"ActiveWorkbook");
    auto in_book = embed(u"AddObjectToExcelWorkbook", book.get());
    ExcelDataConnection excel;
    ASSERT_TRUE(excel.Init(nullptr, ez.get(), in_book.get(), 7));
    EXPECT_EQ(utf8_of(get(excel.app().get(), u"Name")), utf8_of(get(sheet_app.get(), u"Name")));
    EXPECT_NE(excel.data_transfer(), nullptr);

    auto doc_app = document_app();
    auto doc = object(doc_app.get(), u"ActiveDocument");
    auto in_doc = embed(u"AddObjectToWordDocument", doc.get());
    WordDataConnection word;
    ASSERT_TRUE(word.Init(nullptr, ez.get(), in_doc.get(), 7));
    EXPECT_NE(word.app(), nullptr);

    // A control in a document is not in a workbook, and the other way round.
    ExcelDataConnection wrong;
    EXPECT_FALSE(wrong.Init(nullptr, ez.get(), in_doc.get(), 7));
    WordDataConnection wrong_word;
    EXPECT_FALSE(wrong_word.Init(nullptr, ez.get(), in_book.get(), 7));
}

}  // namespace
}  // namespace zeta::toolbar::testing
