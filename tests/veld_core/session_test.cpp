// Sessions through the real nvtcpi31 driver against the simulator's VXI-11 server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/io_library/log_sink.h"
#include "platform/veld_core/veld_core.h"
#include "simulator/vxi11/vxi11_server.h"

namespace {

using namespace zeta::veld;
using zeta::sim::Instrument;
using zeta::sim::InstrumentConfig;
namespace sv = zeta::sim::vxi11;

// Each test gets its own server with fresh links, and every session in the tests runs the real
// driver over loopback TCP. Sessions are locals of the test bodies, so they are gone before the
// fixture tears down the server and the driver.
class VeldSession : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        driver = Driver::load(NVTCPI31_PATH, &why);
        ASSERT_NE(driver, nullptr) << why;
        sv::ServerConfig sc;
        // Two instruments, reached below as inst0 and inst1; inst9 is used as a device that does
        // not exist.
        for (int i = 0; i < 2; ++i) sc.instruments.push_back({Instrument::create(InstrumentConfig{}), -1});
        server = sv::Server::start(sc, &why);
        ASSERT_TRUE(server) << why;
        // The port is known only once the server runs, so config is completed here and the tests
        // pass it to open().
        config.server_port = std::to_string(server->core_port());
    }
    // A non-void function cannot use ASSERT_ macros, so a failed step is recorded and the query
    // goes on, returning whatever was read.
    std::string query(Session& s, const std::string& q) {
        EXPECT_EQ(s.write(q, kFlagEnd, 5000), 0);
        std::string reply;
        std::int32_t why = 0;
        EXPECT_EQ(s.read(reply, 512, 5000, &why), 0);
        // The END bit shows that the reply finished by itself and was not merely cut off at 512
        // bytes.
        EXPECT_NE(why & NV_REASON_END, 0);
        return reply;
    }

    std::shared_ptr<Driver> driver;
    std::unique_ptr<sv::Server> server;
    CoreConfig config;
};

TEST_F(VeldSession, LoadsTheDriverOnce) {
    EXPECT_EQ(driver->description(), "The TCP/INST Heron Driver");
    EXPECT_EQ(driver->interface_type(), NV_LAN_TYPE);
    // While the fixture holds the driver, loading the same path again must yield the same shared
    // object, not a second copy.
    EXPECT_EQ(Driver::load(NVTCPI31_PATH), driver);
    // By name: found beside the core library in the build tree.
    EXPECT_NE(Driver::load("nvtcpi31"), nullptr);
}

TEST_F(VeldSession, IdentityAndControls) {
    Session s;
    ASSERT_EQ(s.open(driver, "127.0.0.1", "inst0", config), 0);
    EXPECT_TRUE(s.is_open());
    EXPECT_EQ(server->link_count(), 1u);
    EXPECT_NE(query(s, "*IDN?\n").find("K2602B"), std::string::npos);

    for (Control c : {Control::Clear, Control::Trigger, Control::Remote, Control::Local})
        EXPECT_EQ(s.control(c, 2000), 0) << static_cast<int>(c);
    // Starting from 0xff sets bit 0x40 in advance, so a poll that returned 0 without storing a
    // status byte would fail the check below.
    std::uint8_t stb = 0xff;
    EXPECT_EQ(s.serial_poll(&stb, 2000), 0);
    EXPECT_EQ(stb & 0x40, 0);  // no service request pending
    EXPECT_EQ(s.serial_poll(nullptr, 2000), kErrBadArgument);

    // The session still talks after the controls; a moved session keeps the link.
    Session moved = std::move(s);
    EXPECT_FALSE(s.is_open());
    EXPECT_NE(query(moved, "*IDN?\n").find("K2602B"), std::string::npos);
    EXPECT_EQ(moved.close(), 0);
    // The count comes from the server's side, so it proves that close() ended the link there and
    // did not just reset the local object.
    EXPECT_EQ(server->link_count(), 0u);
    EXPECT_EQ(moved.write("*CLS\n", kFlagEnd, 1000), kErrNoDriver);
    std::string out;
    EXPECT_EQ(moved.read(out, 10, 1000), kErrNoDriver);
}

TEST_F(VeldSession, LocksAcrossSessions) {
    Session a, b;
    ASSERT_EQ(a.open(driver, "127.0.0.1", "inst0", config), 0);
    ASSERT_EQ(b.open(driver, "127.0.0.1", "inst0", config), 0);
    ASSERT_EQ(a.lock(1000), 0);
    // b.lock() blocks while a holds the lock, so it needs its own thread. Still waiting after 200
    // ms shows the lock is exclusive, and its 5000 ms limit leaves time for the unlock below.
    auto waiter = std::async(std::launch::async, [&] { return b.lock(5000); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(a.unlock(), 0);
    EXPECT_EQ(waiter.get(), 0);
    EXPECT_EQ(b.unlock(), 0);
    EXPECT_EQ(b.unlock(), 12);  // no lock held
}

TEST_F(VeldSession, AbortEndsABlockedRead) {
    Session s;
    ASSERT_EQ(s.open(driver, "127.0.0.1", "inst0", config), 0);
    // The 20 s read limit is longer than the 200 ms and 5 s waits below together, so a read that
    // ends within them was ended by abort() and not by its own timeout.
    auto reader = std::async(std::launch::async, [&] {
        std::string out;
        return s.read(out, 16, 20000);  // nothing was asked: waits
    });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(s.abort(), 0);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 23);
    // An aborted read must leave the link usable for the next exchange.
    EXPECT_NE(query(s, "*IDN?\n").find("K2602B"), std::string::npos);
}

TEST_F(VeldSession, BadHostAndDevice) {
    // The printer's callback refers to m and lines, so both are declared before it and outlive it.
    std::mutex m;
    std::vector<zeta::io::LogRecord> lines;
    zeta::io::ScopedLogPrinter printer([&](const zeta::io::LogRecord& r) {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(r);
    });
    Session s;
    // The .invalid top-level domain is reserved and never resolves, so this fails at the host
    // lookup on any network.
    EXPECT_EQ(s.open(driver, "no-such-host.invalid", "inst0", config), 2);
    EXPECT_FALSE(s.is_open());
    // Here the host answers but the device is unknown; the link count below confirms that the
    // failed open left nothing behind on the server.
    EXPECT_NE(s.open(driver, "127.0.0.1", "inst9", config), 0);
    EXPECT_FALSE(s.is_open());
    EXPECT_EQ(server->link_count(), 0u);
    EXPECT_EQ(s.open(driver, "", "inst0", config), kErrBadArgument);
    EXPECT_EQ(s.open(nullptr, "127.0.0.1", "inst0", config), kErrNoDriver);
    // The driver's error reports reach the application log.
    std::lock_guard<std::mutex> g(m);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().instance, "veld");
    EXPECT_EQ(lines.front().logging, zeta::io::NvlIO_Logging_Error);
}

TEST_F(VeldSession, OpensAParsedAddress) {
    const std::string text = "TCPIP0::127.0.0.1," + std::to_string(server->core_port()) + "::inst1::INSTR";
    auto address = parse_lan_address(text);
    ASSERT_TRUE(address);
    Session s;
    CoreConfig no_port = config;
    no_port.server_port.reset();  // the address's port is what reaches the server
    ASSERT_EQ(s.open(driver, *address, no_port), 0);
    EXPECT_NE(query(s, "*IDN?\n").find("K2602B"), std::string::npos);
}

TEST_F(VeldSession, InterruptStateHook) {
    EXPECT_TRUE(interrupts_enabled());
    set_interrupts_enabled(false);
    EXPECT_FALSE(interrupts_enabled());
    // Ends with interrupts enabled, the state the test found.
    set_interrupts_enabled(true);
    EXPECT_TRUE(interrupts_enabled());
}

}  // namespace
