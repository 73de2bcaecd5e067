// Service requests through the LAN I/O object over both protocols: the address
// chooses the driver (TCPIP... nvtcpi31 against the simulator's VXI-11 server,
// lan[...] nvilan31 against its older LAN RPC server), and the analyzer raises its
// requests as analyzers do (message available, operation complete after a sweep).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "io_contract/enums.h"
#include "io_contract/errors.h"
#include "platform/automation/convert.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/error_info.h"
#include "platform/io_library/io_manager.h"
#include "platform/veld_core/lan_io.h"
#include "simulator/lanrpc/lanrpc_server.h"
#include "simulator/vxi11/vxi11_server.h"
#include "tests/support/child_process.h"

namespace {

using namespace zeta;
using namespace std::chrono_literals;
using automation::Bstr;
using automation::ComPtr;
using automation::HRESULT;
using automation::Variant;
using io::IIO;
using io::IIOGpib;

// Gives the text the failed call left behind. Use it right after that call, before another one can
// leave its own error.
std::u16string take_description() {
    return automation::read_error_fields(automation::take_error_info().get()).description.str();
}

// Cuts the file name off the driver's path, so /build/lib/driver.so gives /build/lib. The driver
// for the other protocol is looked up in the same directory.
std::string driver_directory() {
    std::string path = NVTCPI31_PATH;
    return path.substr(0, path.rfind('/'));
}

/// One analyzer behind each protocol's server for the whole suite.
class LanIOSrq : public ::testing::TestWithParam<const char*> {
protected:
    // Both servers start once and are shared by the tests of this suite, so each test has to leave
    // the analyzer's request enables at zero or a later one would see requests it did not ask for.
    static void SetUpTestSuite() {
        // Each address form loads its own driver from the build's directory.
        ::unsetenv("ZETA_LAN_IO_DRIVER");
        ::unsetenv("ZETA_VELD_SERVER_PORT");
        ::setenv("ZETA_VELD_DRIVER_DIR", driver_directory().c_str(), 1);
        sim::InstrumentConfig ic;
        // Simulated time runs a hundred times faster, which keeps a 20 s sweep to 200 ms while
        // still letting it end after a wait has begun.
        ic.time_scale = 0.01;
        std::string why;
        sim::vxi11::ServerConfig vc;
        vc.instruments.push_back({sim::Instrument::create(ic), -1});
        // Ownership passes to the raw static pointer and ends in TearDownTestSuite. A failed start
        // gives null here, and the assertion below prints the reason.
        vxi11 = sim::vxi11::Server::start(vc, &why).release();
        ASSERT_NE(vxi11, nullptr) << why;
        sim::lanrpc::ServerConfig lc;
        lc.instruments.push_back({sim::Instrument::create(ic), -1});
        lanrpc = sim::lanrpc::Server::start(lc, &why).release();
        ASSERT_NE(lanrpc, nullptr) << why;
        ASSERT_EQ(veld::register_lan_io_classes(), automation::S_OK);
    }
    // Deleting null does nothing, so this also works when the setup stopped before the second
    // server.
    static void TearDownTestSuite() {
        delete vxi11;
        delete lanrpc;
    }

    static std::string address(const std::string& protocol) {
        if (protocol == "vxi11") return "TCPIP0::127.0.0.1," + std::to_string(vxi11->core_port()) + "::inst0::INSTR";
        return "lan[127.0.0.1," + std::to_string(lanrpc->core_port()) + "]:inst0";
    }
    // Records a failure and returns null instead of asserting, because a fatal assertion cannot be
    // used in a function that returns a value. Callers therefore check the pointer before using
    // it.
    ComPtr<IIOGpib> connect() {
        HRESULT hr = automation::S_OK;
        ComPtr<IIO> io = veld::connect_lan_io(address(GetParam()), &hr);
        EXPECT_TRUE(io) << std::hex << hr << " " << automation::utf16_to_utf8(take_description());
        ComPtr<IIOGpib> gpib;
        if (io) {
            // The second interface holds its own reference, so the object stays alive when the
            // first pointer goes out of scope.
            EXPECT_EQ(io->QueryInterface(IIOGpib::iid, gpib.put_void()), automation::S_OK);
        }
        return gpib;
    }
    // A failed assertion here leaves only this helper; the calling test goes on.
    static void output(IIOGpib* io, const char* text) {
        ASSERT_EQ(io->Output(Variant(Bstr::from_utf8(text))), automation::S_OK)
            << text << ": " << automation::utf16_to_utf8(take_description());
    }
    // Gives an empty string when the answer is not text, so the caller's search fails as an
    // ordinary expectation.
    static std::string read(IIOGpib* io) {
        Variant v;
        EXPECT_EQ(io->Enter(&v, Bstr(u"K")), automation::S_OK) << automation::utf16_to_utf8(take_description());
        return v.vt() == automation::VT_BSTR ? v.as_bstr().utf8() : std::string();
    }

    static inline sim::vxi11::Server* vxi11 = nullptr;
    static inline sim::lanrpc::Server* lanrpc = nullptr;
};

// The expected bytes are the request bit 0x40 plus the cause. *SRE 32 enables the event summary
// 0x20, which *ESE 1 lets operation complete set, giving 0x60; *SRE 16 enables message available
// 0x10, giving 0x50.
TEST_P(LanIOSrq, WaitsForTheAnalyzersRequest) {
    ComPtr<IIOGpib> io = connect();
    ASSERT_TRUE(io);
    struct Case {
        const char* what;
        const char* message;
        std::uint8_t status;
        bool answer;
    } cases[] = {
        // The sweep (20 s simulated, 200 ms here) ends after the wait began: the callback wakes it.
        {"operation complete after a sweep", "*CLS;*ESE 1;*SRE 32;:INIT:CONT OFF;:SWE:TIME 20;:INIT:IMM;*OPC", 0x60,
         false},
        {"message available", "*CLS;*SRE 16;*IDN?", 0x50, true},
    };
    for (const Case& c : cases) {
        output(io.get(), "*SRE 0;*ESE 0;*CLS");  // the summary falls, so the next request is a rising edge
        output(io.get(), c.message);
        std::uint8_t status = 0;
        ASSERT_EQ(io->WaitForSRQ(10000, &status), automation::S_OK)
            << c.what << ": " << automation::utf16_to_utf8(take_description());
        EXPECT_EQ(status, c.status) << c.what;
        // Only the second case leaves an answer waiting. It must be read before the next command,
        // which would otherwise interrupt an unread answer.
        if (c.answer) {
            EXPECT_NE(read(io.get()).find("K2602B"), std::string::npos) << c.what;
        }
        // The poll took the request: the next poll shows the request bit clear.
        std::uint8_t after = 0xFF;
        // The byte starts as 0xFF, so a clear request bit shows that the poll really wrote it.
        ASSERT_EQ(io->SerialPoll(&after), automation::S_OK);
        EXPECT_EQ(after & 0x40, 0) << c.what;
    }
    // The shared analyzer gets a short sweep again, since the first case left it at 20 s.
    output(io.get(), ":SWE:TIME 0.1;*SRE 0;*ESE 0;*CLS");
}

TEST_P(LanIOSrq, ARequestRaisedBeforeTheWaitIsNotMissed) {
    ComPtr<IIOGpib> io = connect();
    ASSERT_TRUE(io);
    // No handler yet when the analyzer asserts its request, so no callback comes for it.
    output(io.get(), "*CLS;*SRE 16;*IDN?");
    // Gives the request time to be raised before the wait starts. The wait then has to find it by
    // looking at the status, and one that only listened for a callback would run into its 2000 ms
    // limit.
    std::this_thread::sleep_for(200ms);
    std::uint8_t status = 0;
    ASSERT_EQ(io->WaitForSRQ(2000, &status), automation::S_OK) << automation::utf16_to_utf8(take_description());
    EXPECT_EQ(status, 0x50);
    (void)read(io.get());
    output(io.get(), "*SRE 0;*CLS");
}

// Keeps two limits apart: the 300 ms belongs to this wait alone, and the 1234 ms set for ordinary
// calls must read back unchanged after it.
TEST_P(LanIOSrq, AQuietAnalyzerTimesOutAndTimeoutStays) {
    ComPtr<IIOGpib> io = connect();
    ASSERT_TRUE(io);
    output(io.get(), "*SRE 0;*CLS");
    ASSERT_EQ(io->put_Timeout(1234), automation::S_OK);
    // The 7 is a marker: still there after the timeout, it shows that a failed wait leaves the
    // caller's status alone.
    std::uint8_t status = 7;
    EXPECT_EQ(io->WaitForSRQ(300, &status), io::NVLIO_E_TIMEOUT);
    EXPECT_EQ(take_description(), io::kMsgNoSRQ);
    EXPECT_EQ(status, 7);
    std::int32_t timeout = 0;
    ASSERT_EQ(io->get_Timeout(&timeout), automation::S_OK);
    EXPECT_EQ(timeout, 1234);
    // The object is still usable.
    output(io.get(), "*IDN?");
    // The link must carry a full query and answer after the timeout, not just report its settings.
    EXPECT_NE(read(io.get()).find("K2602B"), std::string::npos);
}

// A limit of 0 means wait without end, so only Close can finish this wait. The future is declared
// after the pointer its thread uses and is destroyed first, and its destructor waits for the
// thread, so the object outlives the call.
TEST_P(LanIOSrq, CloseEndsAWaitWithoutLimit) {
    ComPtr<IIOGpib> io = connect();
    ASSERT_TRUE(io);
    output(io.get(), "*SRE 0;*CLS");
    auto waiting = std::async(std::launch::async, [&] {
        std::uint8_t status = 0;
        return io->WaitForSRQ(0, &status);
    });
    // Still running after 300 ms, which shows that 0 is not taken as an immediate timeout and that
    // Close meets a wait in progress.
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    ComPtr<io::IInitialize> init;
    ASSERT_EQ(io->get_Initializer(init.put()), automation::S_OK);
    ASSERT_EQ(init->Close(), automation::S_OK);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    // A wait ended by Close reports a failure, which callers can tell from a timeout.
    EXPECT_EQ(waiting.get(), io::NVLIO_E_FAILED);
}

// Polling is the one mechanism accepted here. The event mechanism and 3 are refused with one pair
// of texts, and 0 with the text for a bad mechanism both ways.
TEST_P(LanIOSrq, MechanismsDrainAndTheClosedObject) {
    ComPtr<IIOGpib> io = connect();
    ASSERT_TRUE(io);
    struct Case {
        std::int32_t mechanism;
        HRESULT enable, disable;
        std::u16string_view enable_text, disable_text;
    } cases[] = {
        {io::NvlIO_SRQMechanism_Poll, automation::S_OK, automation::S_OK, u"", u""},
        {io::NvlIO_SRQMechanism_IOEvent, io::NVLIO_E_FAILED, io::NVLIO_E_FAILED, veld::kMsgAsyncSRQ,
         veld::kMsgAsyncSRQDisable},
        {3, io::NVLIO_E_FAILED, io::NVLIO_E_FAILED, veld::kMsgAsyncSRQ, veld::kMsgAsyncSRQDisable},
        {0, io::NVLIO_E_FAILED, io::NVLIO_E_FAILED, veld::kMsgBadSRQMechanism, veld::kMsgBadSRQMechanism},
    };
    for (const Case& c : cases) {
        // Clears what an earlier call left, so the text read below belongs to this row.
        automation::clear_error_info();
        EXPECT_EQ(io->EnableSRQEvent(c.mechanism), c.enable) << c.mechanism;
        // An empty text marks a call that succeeds and leaves no description to compare.
        if (!c.enable_text.empty()) {
            EXPECT_EQ(take_description(), c.enable_text) << c.mechanism;
        }
        EXPECT_EQ(io->DisableSRQEvent(c.mechanism), c.disable) << c.mechanism;
        if (!c.disable_text.empty()) {
            EXPECT_EQ(take_description(), c.disable_text) << c.mechanism;
        }
    }

    // Switched on before the request: the callback is already counted when the wait begins.
    ASSERT_EQ(io->EnableSRQEvent(io::NvlIO_SRQMechanism_Poll), automation::S_OK);
    output(io.get(), "*CLS;*SRE 16;*IDN?");
    // Time for the callback to arrive, so that the drain has a counted request to remove.
    std::this_thread::sleep_for(200ms);
    // Drained: the request bit is clear afterwards and a wait finds nothing.
    ASSERT_EQ(io->DrainServiceRequests(), automation::S_OK);
    std::uint8_t status = 0;
    // The answer is still unread, so message available stays set. The wait must still time out,
    // because the request itself was drained and no new one has been raised.
    EXPECT_EQ(io->WaitForSRQ(200, &status), io::NVLIO_E_TIMEOUT);
    (void)read(io.get());
    output(io.get(), "*SRE 0;*CLS");

    ComPtr<io::IInitialize> init;
    ASSERT_EQ(io->get_Initializer(init.put()), automation::S_OK);
    ASSERT_EQ(init->Close(), automation::S_OK);
    // After Close the wait is refused with the not-connected text instead of running to its 100 ms
    // limit.
    EXPECT_EQ(io->WaitForSRQ(100, &status), io::NVLIO_E_FAILED);
    EXPECT_EQ(take_description(), io::kMsgNotConnected);
    EXPECT_EQ(io->DrainServiceRequests(), io::NVLIO_E_FAILED);
    EXPECT_EQ(take_description(), io::kMsgNotConnected);
    // Closed, the mechanism is only recorded; the next Connect hears requests from its start.
    EXPECT_EQ(io->EnableSRQEvent(io::NvlIO_SRQMechanism_Poll), automation::S_OK);
}

// The parameter becomes the last part of each test's name, so a failure names its protocol. Such
// names may hold only letters, digits and underscores, a rule for new values too.
INSTANTIATE_TEST_SUITE_P(Protocols, LanIOSrq, ::testing::Values("vxi11", "lanrpc"),
                         [](const auto& test) { return std::string(test.param); });

// A script's way: zeta-sim serving both protocols, objects from the I/O manager, and
// every call by name through dispatch.
TEST(LanIOSrqScript, WaitsForOperationCompleteOverBothProtocols) {
    ASSERT_EQ(veld::register_lan_io_classes(), automation::S_OK);
    // The simulator runs as a child process for as long as this object lives, so it must outlast
    // the calls below.
    zeta::testing::SimDaemon daemon(ZETA_SIM_PROGRAM, {"--protocol", "vxi11,lanrpc", "--no-announce"});
    const std::string& printed = daemon.printed();
    ASSERT_FALSE(daemon.address().empty()) << printed;
    std::smatch m;
    // The match points into the printed text, so that string must stay unchanged until the address
    // is copied out of it in the loop.
    ASSERT_TRUE(std::regex_search(printed, m, std::regex(R"((lan\[127\.0\.0\.1,\d+\]:inst0))"))) << printed;
    for (const std::string& address : {daemon.address(), std::string(m[1])}) {
        ComPtr<IIO> io;
        ASSERT_EQ(io::create_io(Bstr::from_utf8(address), io.put()), automation::S_OK)
            << address << ": " << automation::utf16_to_utf8(take_description());
        ComPtr<automation::IDispatch> disp = io.query<automation::IDispatch>();
        ASSERT_EQ(automation::dispatch_call(disp.get(), u"Output", automation::DISPATCH_METHOD,
                                            {Variant(u"*CLS;*ESE 1;*SRE 32;:INIT:CONT OFF;:INIT:IMM;*OPC")}),
                  automation::S_OK)
            << address;
        // The result arrives in whatever type the object gives it, so it is converted to a long
        // before it is compared. 0x60 is again the request bit plus the event summary.
        Variant status;
        ASSERT_EQ(automation::dispatch_call(disp.get(), u"WaitForSRQ", automation::DISPATCH_METHOD,
                                            {Variant(std::int32_t{10000})}, &status),
                  automation::S_OK)
            << address << ": " << automation::utf16_to_utf8(take_description());
        Variant as_long;
        ASSERT_EQ(automation::change_type(as_long, status, automation::VT_I4), automation::S_OK);
        EXPECT_EQ(as_long.as_i4(), 0x60) << address;
    }
}

}  // namespace
