// Test support for the state manager: a small ISetupInterface over the real analyzer
// server connected to a simulated analyzer (so capture and restore move real state
// data through ReadStateData and WriteStateData), the state manager's classes and the
// host utilities entered as local classes, a scripted user installed for every test,
// and a private directory for files.
//
//   class CaptureTest : public zeta::state::testing::StateManagerTest {};
//   TEST_F(CaptureTest, NewStateIsMarked) {
//       connect();                                   // SIM::<name>, a K2602B
//       auto control = make_control();               // InstrumentState over a fresh StateInfo
//       user.expect_form("frmEditName", {press("OK")});
//       control->press("cmdCapture");
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_utilities/registration.h"
#include "io_contract/interfaces.h"
#include "platform/automation/error_info.h"
#include "platform/ui/busy_cursor.h"
#include "platform/ui/scripted_ui.h"
#include "state_manager/collection.h"
#include "state_manager/instrument_state.h"
#include "state_manager/item_state_info.h"
#include "state_manager/legacy_state_file.h"
#include "state_manager/registration.h"
#include "state_manager/state_info.h"
#include "tests/analyzer_server/ez_fixture.h"

namespace zeta::state::testing {

using automation::Bstr;
using automation::ComPtr;
using automation::HRESULT;
using automation::S_OK;
using automation::Variant;

/// The instrument side as the toolbar control offers it: model, version and state
/// data from the analyzer server's utilities object, and the older-product reader.
/// Counts the instrument reads and writes and notes whether the busy cursor was
/// shown during each.
class ServerSetup final : public automation::Object<ServerSetup, automation::DispatchImpl<ISetupInterface>> {
public:
    ServerSetup(ComPtr<server::IUtilities> utilities, const ui::ScriptedUi* user)
        : utilities_(std::move(utilities)), user_(user) {}

    HRESULT get_Model(Bstr* pVal) override {
        if (fail_model)
            return automation::report_error(automation::E_FAIL, ISetupInterface::iid, u"ServerSetup",
                                            u"The instrument did not say its model");
        return utilities_->get_InstrumentModel(pVal);
    }
    HRESULT get_SetupValue(Variant* pVal) override {
        ++reads;
        busy_during_io = busy_during_io && user_ && user_->busy();
        const HRESULT hr = utilities_->ReadStateData(pVal);
        go_to_local();
        return hr;
    }
    HRESULT put_SetupValue(const Variant& newVal) override {
        ++writes;
        busy_during_io = busy_during_io && user_ && user_->busy();
        const HRESULT hr = utilities_->WriteStateData(newVal);
        go_to_local();
        return hr;
    }
    HRESULT get_Version(Bstr* pVal) override { return utilities_->get_InstrumentFirmwareVersion(pVal); }
    HRESULT GetLegacyTessaroFileInfo(const Bstr& fileName, const Bstr& returnObjectProgID,
                                     automation::IDispatch** result) override {
        ++legacy_reads;
        return get_legacy_tessaro_file_info(fileName, returnObjectProgID, result);
    }

    int reads = 0;
    int writes = 0;
    int legacy_reads = 0;
    bool busy_during_io = true;  ///< every read and write so far ran under the busy cursor
    bool fail_model = false;     ///< Model fails (with error information)

private:
    void go_to_local() {
        // Back to front-panel control after every exchange; a failure there is ignored.
        automation::SavedErrorInfo keep;
        ComPtr<automation::IUnknown> io;
        if (automation::succeeded(utilities_->get_IO(io.put())) && io)
            if (auto gpib = io.try_query<io::IIOGpib>()) gpib->GoToLocal();
    }

    ComPtr<server::IUtilities> utilities_;
    const ui::ScriptedUi* user_;
};

class StateManagerTest : public server::testing::SimZetaTest {
protected:
    void SetUp() override {
        server::testing::SimZetaTest::SetUp();
        ASSERT_EQ(state_classes_.result(), S_OK);
        ASSERT_EQ(hostutil_classes_.result(), S_OK);
        std::string pattern = (std::filesystem::temp_directory_path() / "zeta-state-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        setup.reset();
        server::testing::SimZetaTest::TearDown();
    }

    /// Connects the server to a new simulated analyzer and makes the setup interface.
    void connect_analyzer(const sim::InstrumentConfig& config = sim::config_for_model("K2602B")) {
        connect(config);
        setup = automation::make_object<ServerSetup>(utilities, &user);
    }

    /// A StateInfo pointed at the setup interface (when there is one).
    ComPtr<_StateInfo> make_info() {
        ComPtr<_StateInfo> info = make_state_info();
        if (setup) info->put_SetupInterface(setup.get());
        return info;
    }
    /// The control over info (a fresh one when null).
    ComPtr<CInstrumentState> make_control(ComPtr<_StateInfo> info = nullptr) {
        if (!info) info = make_info();
        auto control = automation::make_object<CInstrumentState>();
        EXPECT_EQ(control->put_InstrumentStateInfo(info.get()), S_OK);
        return control;
    }

    /// A new item with the given fields (data: bytes, or Empty when none).
    static ComPtr<_ItemStateInfo> item(const std::string& name, const std::string& model = "K2602B",
                                       const std::string& version = "A.03.05", const std::string& description = "",
                                       const std::vector<std::uint8_t>* data = nullptr) {
        ComPtr<_ItemStateInfo> it = make_item_state_info();
        it->put_Name(Bstr::from_utf8(name));
        it->put_Model(Bstr::from_utf8(model));
        it->put_Version(Bstr::from_utf8(version));
        it->put_Description(Bstr::from_utf8(description));
        if (data) it->put_data(bytes_variant(*data));
        return it;
    }
    static Variant bytes_variant(const std::vector<std::uint8_t>& bytes) {
        return Variant::array(automation::SafeArray::from<std::uint8_t>(automation::VT_UI1, std::span(bytes)));
    }
    static std::vector<std::uint8_t> bytes_of(const Variant& v) {
        const automation::SafeArray* a = v.as_array();
        if (!a || a->element_type() != automation::VT_UI1) return {};
        auto d = a->data<std::uint8_t>();
        return {d.begin(), d.end()};
    }
    static void add(_StateInfo* info, _ItemStateInfo* it) {
        ComPtr<_Collection> items;
        ASSERT_EQ(info->get_Items(items.put()), S_OK);
        Bstr name;
        it->get_Name(&name);
        ASSERT_EQ(items->Add(Variant::dispatch(static_cast<automation::IDispatch*>(it)), Variant::bstr(name),
                             Variant::missing(), Variant::missing()),
                  S_OK);
    }
    static std::vector<std::string> names(_StateInfo* info) {
        std::vector<std::string> out;
        ComPtr<_Collection> items;
        info->get_Items(items.put());
        std::int32_t n = 0;
        items->Count(&n);
        for (std::int32_t i = 1; i <= n; ++i) {
            Variant v;
            items->Item(Variant::i4(i), &v);
            ComPtr<_ItemStateInfo> it = ComPtr<automation::IUnknown>(v.as_unknown()).try_query<_ItemStateInfo>();
            Bstr name;
            if (it) it->get_Name(&name);
            out.push_back(name.utf8());
        }
        return out;
    }
    /// The list entries' first and second columns, and which carries the marker.
    static std::vector<std::string> entries(const CInstrumentState& c) {
        std::vector<std::string> out;
        for (const auto& r : c.stateListView.rows)
            out.push_back(r.cells.at(0) + (r.cells.size() > 1 && !r.cells[1].empty() ? " | " + r.cells[1] : "") +
                          (r.icon.empty() ? "" : " *"));
        return out;
    }
    static bool state_buttons_enabled(const CInstrumentState& c) {
        const bool all = c.restoreButton.enabled && c.editNameButton.enabled && c.removeButton.enabled &&
                         c.exportButton.enabled;
        const bool none = !c.restoreButton.enabled && !c.editNameButton.enabled && !c.removeButton.enabled &&
                          !c.exportButton.enabled;
        EXPECT_TRUE(all || none) << "the four state buttons are enabled together";
        return all;
    }

    /// Writes bytes to a file in the test's directory and returns its path.
    std::string write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const std::string path = (std::filesystem::path(dir) / name).string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::string path(const std::string& name) const { return (std::filesystem::path(dir) / name).string(); }

    /// Messages the instrument received that change or read its state registers.
    std::vector<std::string> state_traffic() const {
        std::vector<std::string> out;
        for (const std::string& m : sent())
            if (m.find("MMEM") != std::string::npos || m.find("*RCL") != std::string::npos ||
                m.find("*SAV") != std::string::npos)
                out.push_back(m);
        return out;
    }

    ui::ScriptedUi user;
    ui::ScopedUi installed{user};
    ComPtr<ServerSetup> setup;
    std::string dir;

private:
    LocalStateClasses state_classes_;
    hostutil::LocalHostUtilClasses hostutil_classes_;
};

/// An older-product state file: a 100-byte text header whose fourth line names the
/// model, the block head "#<n><L>" in the header, then L data bytes.
inline std::vector<std::uint8_t> legacy_file(const std::string& model_line, const std::vector<std::uint8_t>& data,
                                             std::size_t pad_to = 100) {
    // The empty line does not count: a line feed right after another ends no line.
    std::string head = "TESSARO\r\nSTATE FILE\r\n\r\nsaved 1999-12-01\r\n" + model_line + "\r\n";
    const std::string len = std::to_string(data.size());
    head += "#" + std::to_string(len.size()) + len;
    std::vector<std::uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), data.begin(), data.end());
    while (out.size() < pad_to) out.push_back(' ');
    return out;
}

}  // namespace zeta::state::testing
