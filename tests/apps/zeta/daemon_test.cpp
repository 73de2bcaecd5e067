// The framework's commands against a zeta-sim daemon over its printed VXI-11 address,
// through the LAN I/O object and the LAN driver: the analyzer lives in another
// process, so what one command sets the next one reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"

namespace zeta::cli::testing {

using namespace ::zeta::testing;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each stream is cut to its first 3000 characters to keep failure messages readable; substr from 0
// is valid for shorter or empty output too.
std::string describe_run(const std::vector<std::string>& args, const Result& r) {
    std::string text = "zeta";
    for (const auto& a : args) text += " '" + a + "'";
    return text + "\n  exit " + std::to_string(r.status) + "\n  stdout: " + r.out.substr(0, 3000) +
           "\n  stderr: " + r.err.substr(0, 3000);
}

/// One daemon and one registry for the suite.
class ZetaDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir_ = new fs::path(fs::temp_directory_path() / ("zeta-cli-daemon-" + std::to_string(::getpid())));
        // Process ids are reused, so a directory left by an earlier run is cleared first; a path
        // that does not exist is no error here.
        fs::remove_all(*dir_);
        fs::create_directories(*dir_);
        // The order of the models matters: the tests expect K2602B at inst0 and K2605B at inst1.
        daemon_ = new SimDaemon(ZETA_SIM_PROGRAM, {"--models", "K2602B,K2605B"});
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
        fs::remove_all(*dir_);
        delete dir_;
        dir_ = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
    // printed address.
    void SetUp() override { ASSERT_FALSE(daemon_->address().empty()) << daemon_->printed(); }

    static const std::string& address() { return daemon_->address(); }
    /// The second analyzer: same host and port, device inst1.
    static std::string second() {
        std::string a = address();
        // The 9 is the length of "::inst0::". If the address lacks that part, find gives npos and
        // replace throws std::out_of_range.
        a.replace(a.find("::inst0::"), 9, "::inst1::");
        return a;
    }

    // Runs the program once, in a new process, and hands back its output. env is taken by value so
    // that the registry entry can be added to the caller's variables.
    Result expect(int code, const std::vector<std::string>& args, std::vector<std::string> env = {}) {
        env.push_back("ZETA_REGISTRY=" + (*dir_ / "registry.db").string());
        Result r = run_program(ZETA_CLI_PROGRAM, args, child_environment(env));
        // A wrong exit code is recorded but does not stop the test, so callers still get the
        // result and may go on to parse unexpected output.
        EXPECT_EQ(r.status, code) << describe_run(args, r);
        return r;
    }

    static fs::path* dir_;
    static SimDaemon* daemon_;
};

fs::path* ZetaDaemon::dir_ = nullptr;
SimDaemon* ZetaDaemon::daemon_ = nullptr;

TEST_F(ZetaDaemon, IdentifiesEachAnalyzerByItsAddress) {
    const json first = json::parse(expect(0, {"identify", "--json", "-a", address()}).out);
    EXPECT_EQ(first["model"], "K2602B");
    EXPECT_EQ(first["serial_number"], "US00000001");
    EXPECT_EQ(first["address"], address());
    // The address from the environment reaches the second one.
    const json second_id = json::parse(expect(0, {"identify", "--json"}, {"ZETA_ADDRESS=" + second()}).out);
    EXPECT_EQ(second_id["model"], "K2605B");
}

TEST_F(ZetaDaemon, WhatSetWritesTheNextGetReads) {
    expect(0, {"set", "start=100MHz", "stop=200MHz", "rangechecking=off", "-a", second()});
    EXPECT_EQ(expect(0, {"get", "start", "stop", "-a", second()}).out,
              "StartFrequency=100000000\nStopFrequency=200000000\n");
    // The centre of 100 MHz and 200 MHz is 150 MHz, 1.5e8. Only the first six characters of the
    // raw reply are compared, which leaves its exponent and line end unchecked.
    EXPECT_EQ(expect(0, {"scpi", ":FREQ:CENT?", "-a", second()}).out.substr(0, 6), "+1.500");
    EXPECT_EQ(expect(0, {"call", "CenterFrequency", "-a", second()}).out, "150000000\n");
    expect(0, {"call", "Utilities.Preset", "-a", second()});
    // Start was 100000000 before the preset, so 0 shows that a method called by one process
    // changed what the next one reads.
    EXPECT_EQ(expect(0, {"get", "start", "-a", second()}).out, "0\n");
}

TEST_F(ZetaDaemon, ScpiAndCallOverTheLan) {
    // rfind with position 0 can match only at the start, so 0 means the reply has this prefix;
    // what follows the serial number is left open.
    EXPECT_EQ(expect(0, {"scpi", "*IDN?", "-a", address()}).out.rfind("Norvale Technologies,K2602B,US00000001,", 0),
              0u);
    const json points = json::parse(expect(0, {"call", "--json", "GetSweepNumPoints", "-a", address()}).out);
    EXPECT_EQ(points["result"], 401);
    Result log = expect(0, {"get", "points", "--log", "-a", address()});
    // The log goes to standard error, so standard output still holds the bare value.
    EXPECT_EQ(log.out, "401\n");
    EXPECT_NE(log.err.find("io: "), std::string::npos) << log.err;
}

TEST_F(ZetaDaemon, FindListsTheAnalyzersTheDaemonAnnounces) {
    // Other daemons of this user may be listed too; ours must be.
    const std::string listed = expect(0, {"find", "TCPIP*"}).out;
    // The newline in the search text makes the match end where the line ends.
    EXPECT_NE(listed.find(address() + "\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find(second() + "\n"), std::string::npos) << listed;
    const json j = json::parse(expect(0, {"find", "--json", address()}).out);
    // Fatal, because j[0] on an empty const array would be undefined behaviour.
    ASSERT_EQ(j.size(), 1u) << j.dump();
    EXPECT_EQ(j[0]["address"], address());
    EXPECT_EQ(j[0]["interface"], "TCPIP");
}

TEST_F(ZetaDaemon, AddressesThatReachNoAnalyzerFailCleanly) {
    std::string no_device = address();
    // Host and port stay those of the running daemon, so only the device name is wrong.
    no_device.replace(no_device.find("::inst0::"), 9, "::inst9::");
    Result r = expect(1, {"identify", "-a", no_device, "--timeout", "2000"});
    // Only the start of the message is fixed; the reason after the last colon may vary.
    EXPECT_EQ(r.err.rfind("zeta: cannot connect to " + no_device + ": ", 0), 0u) << r.err;
    // A port where nothing listens.
    Result closed = expect(1, {"identify", "-a", "TCPIP0::127.0.0.1,1::inst0::INSTR", "--timeout", "2000"});
    EXPECT_EQ(closed.err.rfind("zeta: cannot connect to TCPIP0::127.0.0.1,1::inst0::INSTR: ", 0), 0u) << closed.err;
}

}  // namespace
}  // namespace zeta::cli::testing
