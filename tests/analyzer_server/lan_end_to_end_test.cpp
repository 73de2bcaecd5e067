// The analyzer server's main paths over VXI-11: the top-level object connected to a
// simulated analyzer behind the simulator's VXI-11 server, through the LAN I/O
// object and the real nvtcpi31 driver, by the I/O manager and by program identifier.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/veld_core/lan_io.h"
#include "simulator/models.h"
#include "simulator/vxi11/vxi11_server.h"
#include "tests/analyzer_server/ez_fixture.h"

namespace zeta::server::testing {
namespace {

using automation::SafeArray;
using automation::VARIANT_FALSE;
using automation::VARIANT_TRUE;
using automation::VT_ARRAY;
using automation::VT_R4;
using automation::VT_UI1;
namespace fs = std::filesystem;

// Drives the top-level object over a loopback socket: connecting, one setting, a trace, the screen
// image and a state round trip. One simulated K2602B and one VXI-11 server are made for the whole
// suite, so instrument settings carry over from test to test, while each test gets a new top-level
// object and utilities object. A test calls connect, which builds the address from the running
// server's port, then works through the client interfaces and checks what comes back.
class LanEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("ZETA_LAN_IO_DRIVER", NVTCPI31_PATH, 1);  // before any thread runs
        sim::InstrumentConfig config = sim::config_for_model("K2602B");
        config.time_scale = 0.01;
        // Held through a plain pointer so that TearDownTestSuite, and not static destruction at
        // exit, decides when it goes.
        instrument = new std::shared_ptr<sim::Instrument>(sim::Instrument::create(config));
        sim::vxi11::ServerConfig sc;
        sc.instruments.push_back({*instrument, -1});
        std::string why;
        // release() gives up the owning pointer; from here TearDownTestSuite must delete the
        // server.
        server = sim::vxi11::Server::start(sc, &why).release();
        ASSERT_NE(server, nullptr) << why;
    }
    static void TearDownTestSuite() {
        // The server was given the instrument, so it goes first. Both pointers are nulled so that
        // a repeated run of the suite starts from nothing.
        delete server;
        server = nullptr;
        delete instrument;
        instrument = nullptr;
    }
    void SetUp() override {
        // address() dereferences server, so a test must not go on without one.
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(register_test_classes(), S_OK);
        ASSERT_EQ(veld::register_lan_io_classes(), S_OK);
        ASSERT_EQ(classes_.result(), S_OK);
        automation::clear_error_info();
        ASSERT_EQ(make_zeta_ez(ez.put()), S_OK) << take_error().description.utf8();
        ASSERT_EQ(ez->get_Utilities(utilities.put()), S_OK);
    }
    void TearDown() override {
        utilities.reset();
        ez.reset();
        // Cleared after the releases, so that error information left by tear-down does not reach
        // the next test.
        automation::clear_error_info();
    }

    // The configuration sets no port, so it has to be read from the running server.
    static std::string address() { return "TCPIP0::127.0.0.1," + std::to_string(server->core_port()) + "::inst0"; }
    void connect(std::u16string_view progid = u"") {
        // take_error() is evaluated only when the assertion fails. A failed ASSERT returns from
        // this helper alone, not from the test that called it.
        ASSERT_EQ(ez->Connect(Bstr::from_utf8(address()), Bstr(progid)), S_OK) << take_error().description.utf8();
    }

    static inline std::shared_ptr<sim::Instrument>* instrument = nullptr;
    static inline sim::vxi11::Server* server = nullptr;
    ComPtr<IZetaEZ> ez;
    ComPtr<IUtilities> utilities;

private:
    LocalZetaClasses classes_;
};

TEST_F(LanEndToEnd, ConnectsAndIdentifies) {
    // An empty identifier leaves the choice of I/O object to the server; the other two name the
    // LAN class without and with its version. The Close at the end of each pass lets the same
    // top-level object connect again.
    for (std::u16string_view progid : {u"", u"NvlIOLan.LAN", u"NvlIOLan.LAN.1"}) {
        SCOPED_TRACE(automation::utf16_to_utf8(progid));
        connect(progid);
        Bstr text;
        ASSERT_EQ(utilities->get_InstrumentModel(&text), S_OK);
        EXPECT_EQ(text.utf8(), "K2602B");
        ASSERT_EQ(utilities->get_InstrumentSerialNumber(&text), S_OK);
        EXPECT_EQ(text.utf8(), (*instrument)->config().serial_number);
        ASSERT_EQ(ez->get_ConnectionName(&text), S_OK);
        EXPECT_EQ(text.utf8(), address());

        // The server's I/O object is the LAN one.
        ComPtr<IUnknown> unknown;
        ASSERT_EQ(utilities->get_IO(unknown.put()), S_OK);
        ComPtr<io::IIO> io = unknown.try_query<io::IIO>();
        ASSERT_TRUE(io);
        ASSERT_EQ(io->get_InterfaceType(&text), S_OK);
        EXPECT_EQ(text.view(), veld::kLanInterfaceType);
        ASSERT_EQ(ez->Close(), S_OK);
    }
}

TEST_F(LanEndToEnd, PutsAndGetsASetting) {
    connect();
    ASSERT_EQ(ez->put_StartFrequency(123e6), S_OK) << take_error().description.utf8();
    double value = 0;
    ASSERT_EQ(ez->get_StartFrequency(&value), S_OK) << take_error().description.utf8();
    EXPECT_DOUBLE_EQ(value, 123e6);
    // The instrument outlives this test, so the start frequency is not left at 123e6.
    ASSERT_EQ(ez->put_StartFrequency(1e6), S_OK);
}

TEST_F(LanEndToEnd, ReadsATrace) {
    connect();
    std::int32_t points = 0;
    ASSERT_EQ(ez->GetSweepNumPoints(&points), S_OK) << take_error().description.utf8();
    // Without this check an empty trace would match a count of zero below.
    ASSERT_GT(points, 0);
    Variant trace;
    ASSERT_EQ(ez->GetTrace(1, VARIANT_TRUE, &trace), S_OK) << take_error().description.utf8();
    ASSERT_EQ(trace.vt(), VT_ARRAY | VT_R4);
    EXPECT_EQ(trace.as_array()->size(), static_cast<std::size_t>(points));
}

TEST_F(LanEndToEnd, SavesTheScreen) {
    connect();
    // The process id keeps test processes running side by side from writing the same file.
    const fs::path file = fs::temp_directory_path() / ("lan_e2e_" + std::to_string(::getpid()) + ".bmp");
    ASSERT_EQ(ez->SaveScreenImage(Bstr::from_utf8(file.string()), Nvl_ImageFormat_UseSuffix), S_OK)
        << take_error().description.utf8();
    std::ifstream in(file, std::ios::binary);
    const std::string head(std::istreambuf_iterator<char>(in), {});
    // Removed before the assertions, so a failed check leaves no file behind.
    fs::remove(file);
    ASSERT_GE(head.size(), 2u);
    EXPECT_EQ(head.substr(0, 2), "BM");
}

TEST_F(LanEndToEnd, StateDataRoundTrip) {
    connect();
    ASSERT_EQ(ez->put_StartFrequency(123e6), S_OK);
    Variant state;
    ASSERT_EQ(utilities->ReadStateData(&state), S_OK) << take_error().description.utf8();
    ASSERT_EQ(state.vt(), VT_ARRAY | VT_UI1);
    ASSERT_GT(state.as_array()->size(), 0u);

    // Moves the setting away from the captured one: the 123e6 read at the end can then come only
    // from the restored state, not from the first put.
    ASSERT_EQ(ez->put_StartFrequency(456e6), S_OK);
    ASSERT_EQ(utilities->WriteStateData(state), S_OK) << take_error().description.utf8();
    double value = 0;
    ASSERT_EQ(ez->get_StartFrequency(&value), S_OK);
    EXPECT_DOUBLE_EQ(value, 123e6);
}

}  // namespace
}  // namespace zeta::server::testing
