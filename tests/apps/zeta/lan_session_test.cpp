// The zeta command line's connection to a LAN analyzer: the device lock it holds for
// one command, the timeout that bounds the connection and the identification, and the
// log of the traffic from the first byte. The analyzer is the simulator's VXI-11
// server started in this process (so that its faults can be set), the command line
// the built program.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/veld_core/veld_core.h"
#include "simulator/instrument.h"
#include "simulator/vxi11/vxi11_server.h"
#include "tests/support/child_process.h"

namespace zeta::cli::testing {

using namespace ::zeta::testing;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string describe_run(const std::vector<std::string>& args, const Result& r) {
    std::string text = "zeta";
    for (const auto& a : args) text += " '" + a + "'";
    return text + "\n  exit " + std::to_string(r.status) + "\n  stdout: " + r.out.substr(0, 3000) +
           "\n  stderr: " + r.err.substr(0, 3000);
}

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

/// A TCP peer that accepts connections (the kernel does, from its backlog) and never
/// answers a byte.
class SilentPeer {
public:
    SilentPeer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
    }
    ~SilentPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class ZetaLan : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zeta-cli-lan-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (server_) server_->stop();
        fs::remove_all(dir_);
    }

    /// Starts the VXI-11 server in front of one analyzer of model.
    std::string serve(const std::string& model = "K2602B") {
        sim::InstrumentConfig config;
        config.model = model;
        instrument_ = sim::Instrument::create(config);
        sim::vxi11::ServerConfig sc;
        sc.instruments.push_back({instrument_, -1});
        std::string why;
        server_ = sim::vxi11::Server::start(sc, &why);
        EXPECT_TRUE(server_) << why;
        if (!server_) return {};
        return "TCPIP0::127.0.0.1," + std::to_string(server_->core_port()) + "::inst0::INSTR";
    }

    Result zeta(const std::vector<std::string>& args) {
        return run_program(ZETA_CLI_PROGRAM, args, child_environment({"ZETA_REGISTRY=" + (dir_ / "registry.db").string()}));
    }
    Result expect(int code, const std::vector<std::string>& args) {
        Result r = zeta(args);
        EXPECT_EQ(r.status, code) << describe_run(args, r);
        return r;
    }

    /// A link of this process to the analyzer, as another client would hold it.
    veld::Session other_client() {
        std::string why;
        auto driver = veld::Driver::load("nvtcpi31", &why);
        EXPECT_TRUE(driver) << why;
        veld::Session s;
        veld::CoreConfig config;
        config.server_port = std::to_string(server_->core_port());
        EXPECT_EQ(s.open(driver, "127.0.0.1", "inst0", config), 0);
        return s;
    }

    fs::path dir_;
    std::shared_ptr<sim::Instrument> instrument_;
    std::unique_ptr<sim::vxi11::Server> server_;
};

TEST_F(ZetaLan, ACommandWaitsForAnotherClientsLockAndThenGetsItsOwnAnswer) {
    const std::string address = serve();
    veld::Session other = other_client();
    ASSERT_EQ(other.lock(1000), 0);
    // The other client gives the instrument up while the command waits for it.
    auto release = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        return other.unlock();
    });
    const Result r = expect(0, {"scpi", "*IDN?", "-a", address, "--timeout", "8000"});
    EXPECT_EQ(release.get(), 0);
    EXPECT_EQ(r.out.rfind("Norvale Technologies,K2602B,", 0), 0u) << r.out;
}

TEST_F(ZetaLan, ALockThatStaysHeldFailsTheCommandSayingWhy) {
    const std::string address = serve();
    veld::Session other = other_client();
    ASSERT_EQ(other.lock(1000), 0);
    const Result r = expect(1, {"scpi", "*IDN?", "-a", address, "--timeout", "600"});
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("another client holds the instrument"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("zeta: cannot lock " + address + ": ", 0), 0u) << r.err;
    // The run gave its link back: the instrument is free once the other client unlocks.
    ASSERT_EQ(other.unlock(), 0);
    expect(0, {"scpi", "*IDN?", "-a", address, "--timeout", "2000"});
}

TEST_F(ZetaLan, TheRunHoldsTheLockSoAnotherClientCannotTalkMeanwhile) {
    const std::string address = serve();
    sim::Faults slow;
    slow.answer_delay = std::chrono::milliseconds(1500);
    instrument_->set_faults(slow);
    auto run = std::async(std::launch::async,
                          [&] { return zeta({"scpi", "*IDN?", "-a", address, "--timeout", "8000"}); });
    // While the command waits for its slow answer, another client's request is refused.
    veld::Session other = other_client();
    const auto start = Clock::now();
    int rc = 0;
    while (ms_since(start) < 1000 && (rc = other.write(":FREQ:CENT?\n", veld::kFlagEnd, 200)) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rc, 11) << "another client wrote to the instrument while the command held it";
    const Result r = run.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Norvale Technologies,K2602B,", 0), 0u) << r.out;
}

TEST_F(ZetaLan, ASilentPeerFailsTheConnectionWithinTheTimeoutAndASecond) {
    SilentPeer peer;
    ASSERT_NE(peer.port(), 0);
    // What starting the program and failing at once costs, measured with a port where
    // nothing listens, is not the connection's.
    const auto closed_start = Clock::now();
    expect(1, {"identify", "-a", "TCPIP0::127.0.0.1,1::inst0::INSTR", "--timeout", "1500"});
    const long long startup = ms_since(closed_start);
    const std::string address = "TCPIP0::127.0.0.1," + std::to_string(peer.port()) + "::inst0::INSTR";
    const auto start = Clock::now();
    const Result r = expect(1, {"identify", "-a", address, "--timeout", "1500"});
    const long long taken = ms_since(start) - startup;
    EXPECT_LT(taken, 1500 + 1000) << r.err;
    EXPECT_EQ(r.err.rfind("zeta: cannot connect to " + address + ": ", 0), 0u) << r.err;
}

TEST_F(ZetaLan, AnInstrumentSlowToIdentifyItselfIsReachedWithALongerTimeout) {
    // A model outside the table: the identification is the one answer of the connection.
    const std::string address = serve("K9999Z");
    sim::Faults slow;
    slow.answer_delay = std::chrono::milliseconds(3000);
    instrument_->set_faults(slow);
    const Result r = expect(0, {"identify", "-a", address, "--timeout", "10000"});
    EXPECT_NE(r.out.find("K9999Z"), std::string::npos) << r.out;
}

TEST_F(ZetaLan, TheLogShowsTheIdentificationBothWays) {
    const std::string address = serve();
    const Result r = expect(0, {"identify", "--log", "-a", address});
    const auto sent = r.err.find(": out write 5 bytes: \"*IDN?\"");
    const auto answered = r.err.find(": in read ");
    ASSERT_NE(sent, std::string::npos) << r.err;
    ASSERT_NE(answered, std::string::npos) << r.err;
    EXPECT_LT(sent, answered) << r.err;
    EXPECT_NE(r.err.find("Norvale Technologies,K2602B,", answered), std::string::npos) << r.err;
}

TEST_F(ZetaLan, TheLogSummarisesABlockByItsLength) {
    const std::string address = serve();
    const Result r = expect(0, {"trace", "--trace", "1", "--format", "csv", "-o", (dir_ / "t.csv").string(), "--log",
                                "-a", address});
    // 401 points of 4-byte reals: a block of 1604 bytes, shown by its length, not byte by byte.
    EXPECT_NE(r.err.find("bytes: block of 1604 bytes, #41604..."), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zeta::cli::testing
