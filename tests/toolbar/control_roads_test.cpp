// One Get Data click through the toolbar control on the roads to a real instrument
// connection: the simulated analyzer on the simulated GPIB bus (GPIB0::18::INSTR
// through the NI-488 I/O object) and on a zeta-sim pseudo terminal (its connection
// text through the serial I/O object). From DoConnect with the connect dialog
// choosing the I/O object, through DoDataTransfer and StartTransfer, to the sheet
// with its values and chart.
#include <dlfcn.h>

#include <cstdlib>
#include <regex>

#include "ni488_server/ni488.h"
#include "platform/io_library/io_manager.h"
#include "platform/io_library/serial_io.h"
#include "tests/toolbar/toolbar_fixture.h"
#include "toolbar/control_dialogs.h"
#include "toolbar/frm_data_transfer.h"
#include "toolbar/zeta_control.h"

namespace zeta::toolbar::testing {
namespace {

using automation::Bstr;
using automation::DATE;
using automation::S_OK;
using automation::VARIANT_BOOL;
using automation::VARIANT_FALSE;
using automation::VARIANT_TRUE;

class ControlRoads : public ToolbarTest {
protected:
    void SetUp() override {
        // The simulated NI-488.2 library, loaded by the NI-488 I/O object in this process.
        ::setenv("ZETA_GPIB_LIBRARY", ZETA_SIM_GPIB_LIBRARY, 1);
        ::setenv("ZETA_SIM_GPIB_TIME_SCALE", "0.001", 1);
        // Held for the whole process, as a bus outlives its clients: the I/O object's
        // binding loads and unloads it with every connection.
        static void* bus = ::dlopen(ZETA_SIM_GPIB_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(bus, nullptr) << ::dlerror();
        ToolbarTest::SetUp();
        ASSERT_EQ(io::register_io_library_classes(), S_OK);
        ASSERT_EQ(io::register_serial_io_classes(), S_OK);
        ASSERT_EQ(ni488::register_ni488_classes(), S_OK);
        control = make_zeta_control();
        impl = static_cast<CZetaControl*>(control.get());
    }
    void TearDown() override {
        impl = nullptr;
        control.reset();
        ToolbarTest::TearDown();
    }

    /// The connect dialog answered by choosing the I/O object the I/O manager opens on address.
    void choose(const std::string& address) {
        user.expect_form("frmConnect1", {ui::custom("choose " + address,
                                                    [address](ui::Presenter& p) {
                                                        auto settings = static_cast<frmConnect1&>(p).IOsetting();
                                                        if (!settings) return false;
                                                        ComPtr<io::IIO> io;
                                                        if (automation::failed(io::create_io(
                                                                Bstr::from_utf8(address), io.put())))
                                                            return false;
                                                        return automation::succeeded(
                                                            settings->put_IOObject(io.get()));
                                                    }),
                                         ui::press("closeButton")});
    }

    /// DoConnect to address, then one Get Data click, then the sheet it made.
    void get_data_click(const std::string& address) {
        auto app = spreadsheet();
        ASSERT_EQ(control->put_ConnectedApplication(app.get()), S_OK);  // the control's own server
        ASSERT_NE(impl->data_connection(), nullptr);
        choose(address);
        ASSERT_EQ(control->DoConnect(), S_OK);
        ASSERT_TRUE(user.message_texts().empty()) << ::testing::PrintToString(user.message_texts());
        ASSERT_TRUE(impl->setups_enabled()) << address;
        ComPtr<io::IIO> in_settings;
        ASSERT_EQ(impl->settings()->get_IOObject(in_settings.put()), S_OK);
        Bstr connected;
        ASSERT_EQ(in_settings->get_Address(&connected), S_OK);
        EXPECT_NE(connected.utf8().find(address.substr(0, address.find("::INSTR"))), std::string::npos)
            << connected.utf8();

        user.expect_form("frmDataTransfer", {ui::press("getDataBtn")});
        VARIANT_BOOL go = VARIANT_FALSE, more = VARIANT_TRUE;
        DATE start = 0;
        ASSERT_EQ(control->DoDataTransfer(&go, &start), S_OK);
        ASSERT_EQ(go, VARIANT_TRUE) << ::testing::PrintToString(user.message_texts());
        ASSERT_EQ(control->StartTransfer(&more, &start), S_OK);
        EXPECT_EQ(more, VARIANT_FALSE);
        for (const std::string& m : user.message_texts())
            if (m.find("announced length is larger than the data") != std::string::npos) {
                // The serial I/O object's Read ends a response at the first line-feed byte,
                // also inside a binary trace block; the road stops there until it reads blocks whole.
                block_cut = m;
                return;
            }
        EXPECT_TRUE(user.message_texts().empty()) << ::testing::PrintToString(user.message_texts());

        auto sheet = active_sheet(app.get());
        EXPECT_EQ(utf8_of(cell(sheet.get(), "A1")), "Frequency (Hz)");
        EXPECT_EQ(utf8_of(cell(sheet.get(), "B1")), "Trace1 (dBm)");
        // The trace's values below its heading: numbers, the frequencies rising.
        const Variant f1 = cell(sheet.get(), "A2"), f2 = cell(sheet.get(), "A3"), level = cell(sheet.get(), "B2");
        ASSERT_EQ(f1.vt(), automation::VT_R8) << address;
        ASSERT_EQ(f2.vt(), automation::VT_R8);
        ASSERT_EQ(level.vt(), automation::VT_R8);
        EXPECT_LT(f1.as_r8(), f2.as_r8());
        EXPECT_LT(level.as_r8(), 50.0);
        // And its chart, with the one trace as its series.
        auto chart = object(object(sheet.get(), u"ChartObjects", {text(u"Chart 1")}).get(), u"Chart");
        ASSERT_TRUE(chart);
        EXPECT_EQ(get(object(chart.get(), u"SeriesCollection").get(), u"Count").as_i4(), 1);
    }

    ComPtr<IToolbarSupport> control;
    CZetaControl* impl = nullptr;
    std::string block_cut;  ///< the message of a trace block cut short on the way
};

TEST_F(ControlRoads, OneGetDataClickOverTheSimulatedGpibBus) {
    get_data_click("GPIB0::18::INSTR");
    EXPECT_EQ(block_cut, "");
}

TEST_F(ControlRoads, OneGetDataClickOverASerialPseudoTerminal) {
    ::zeta::testing::SimDaemon sim(std::string(ZETA_BUILD_BIN) + "/zeta-sim",
                                   {"--serial", "--no-announce", "--time-scale", "0.001"});
    std::smatch m;
    const std::string printed = sim.printed();
    ASSERT_TRUE(std::regex_search(printed, m, std::regex(R"(connection text (\S+))"))) << printed;
    // The trace blocks hold line-feed bytes: the serial I/O object takes a definite-length
    // block whole instead of ending the response at the first of them.
    get_data_click(m[1]);
    EXPECT_EQ(block_cut, "");
}

}  // namespace
}  // namespace zeta::toolbar::testing
