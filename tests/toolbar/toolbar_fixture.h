// Test support for the toolbar: the analyzer server over a simulated analyzer, the
// office hosts entered as local classes (created by program identifier and called
// through IDispatch by name, as the toolbar calls them), a scripted user installed for
// every test, a private directory, and the independent readers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/automation/module.h"
#include "platform/office/interfaces.h"
#include "platform/office/registration.h"
#include "platform/ui/scripted_ui.h"
#include "tests/analyzer_server/ez_fixture.h"
#include "tests/support/child_process.h"
#include "toolbar/host_calls.h"

namespace zeta::toolbar::testing {

namespace fs = std::filesystem;
using automation::ComPtr;
using automation::IDispatch;
using automation::Variant;

/// The hosts' classes in this process's local class table for the life of the object.
class LocalOfficeClasses {
public:
    LocalOfficeClasses() {
        for (const auto& entry : office::office_classes())
            registrations_.push_back(std::make_unique<automation::LocalClassRegistration>(entry));
    }
    bool ok() const {
        for (const auto& r : registrations_)
            if (automation::failed(r->result())) return false;
        return true;
    }

private:
    std::vector<std::unique_ptr<automation::LocalClassRegistration>> registrations_;
};

class ToolbarTest : public server::testing::SimZetaTest {
protected:
    void SetUp() override {
        server::testing::SimZetaTest::SetUp();
        ASSERT_TRUE(office_.ok());
        std::string pattern = (fs::temp_directory_path() / "zeta-toolbar-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        for (auto& a : apps_) {
            try {
                call(a.get(), u"Quit");
            } catch (...) {
            }
        }
        apps_.clear();
        std::error_code ec;
        fs::remove_all(dir, ec);
        server::testing::SimZetaTest::TearDown();
    }

    /// A new spreadsheet application with one new workbook.
    ComPtr<IDispatch> spreadsheet() {
        automation::HRESULT hr = automation::S_OK;
        auto app = automation::create<IDispatch>(office::kSpreadsheetProgId, &hr);
        EXPECT_TRUE(app) << automation::hresult_hex(hr);
        if (!app) return nullptr;
        call(object(app.get(), u"Workbooks").get(), u"Add");
        apps_.push_back(app);
        return app;
    }
    ComPtr<IDispatch> document_app() {
        automation::HRESULT hr = automation::S_OK;
        auto app = automation::create<IDispatch>(office::kDocumentProgId, &hr);
        EXPECT_TRUE(app) << automation::hresult_hex(hr);
        if (!app) return nullptr;
        call(object(app.get(), u"Documents").get(), u"Add");
        apps_.push_back(app);
        return app;
    }
    static ComPtr<IDispatch> active_sheet(IDispatch* app) { return object(app, u"ActiveSheet"); }
    static Variant cell(IDispatch* sheet, const std::string& a1_address) {
        return get(object(sheet, u"Range", {text(a1_address)}).get(), u"Value");
    }
    std::string file(const std::string& name) const { return (dir / name).string(); }

    /// Debian's Python on a script of this directory.
    static ::zeta::testing::Result python(const std::string& script, std::vector<std::string> args) {
        args.insert(args.begin(), std::string(ZETA_TOOLBAR_TEST_DIR) + "/" + script);
        return ::zeta::testing::run_program("/usr/bin/python3", std::move(args), ::zeta::testing::child_environment({}));
    }

    ui::ScriptedUi user;
    ui::ScopedUi installed{user};
    fs::path dir;

private:
    LocalOfficeClasses office_;
    std::vector<ComPtr<IDispatch>> apps_;
};

}  // namespace zeta::toolbar::testing
