// zeta over the older LAN RPC protocol: a zeta-sim daemon serving only that protocol,
// reached by its lan[host,port]:device addresses through nvilan31.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"

namespace zeta::cli::testing {

using namespace ::zeta::testing;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests share one daemon, started once for the suite, and with it the port and the registry
// file under dir_. The set-up order matters: the directory gives runtime_, runtime_ goes into the
// daemon's environment, and the daemon's printed text gives port_.
class ZetaOlderProtocol : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A writable array, because mkdtemp puts the name it chose in place of the X's.
        char templ[] = "/tmp/zeta-cli-lanrpc.XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = new fs::path(templ);
        // A runtime directory of its own, so that zeta find sees this daemon's announcement.
        runtime_ = "XDG_RUNTIME_DIR=" + dir_->string();
        daemon_ = new SimDaemon(ZETA_SIM_PROGRAM, {"--protocol", "lanrpc", "--models", "K2602B,K2605B"},
                                child_environment({runtime_}));
        std::smatch m;
        // The port is read from the address the daemon prints for inst0. Without a match port_
        // stays empty, and SetUp then fails each test before its body runs.
        if (std::regex_search(daemon_->printed(), m, std::regex(R"(lan\[127\.0\.0\.1,(\d+)\]:inst0)")))
            port_ = m[1];
    }
    static void TearDownTestSuite() {
        // The daemon goes before the directory, which is its runtime directory while it lives.
        delete daemon_;
        fs::remove_all(*dir_);
        delete dir_;
    }
    void SetUp() override { ASSERT_FALSE(port_.empty()) << daemon_->printed(); }

    static std::string address(const std::string& device) { return "lan[127.0.0.1," + port_ + "]:" + device; }
    Result expect(int code, const std::vector<std::string>& args) {
        const std::vector<std::string> env = {"ZETA_REGISTRY=" + (*dir_ / "registry.db").string(), runtime_};
        Result r = run_program(ZETA_CLI_PROGRAM, args, child_environment(env));
        // A wrong exit status is recorded without ending the test, so the caller still gets the
        // output to check.
        EXPECT_EQ(r.status, code) << "zeta " << args[0] << "\n  stdout: " << r.out << "\n  stderr: " << r.err;
        return r;
    }

    static inline fs::path* dir_ = nullptr;
    static inline SimDaemon* daemon_ = nullptr;
    static inline std::string runtime_;
    static inline std::string port_;
};

// inst1 and gpib0,2 must report the same serial number: they are two routes to one analyzer.
TEST_F(ZetaOlderProtocol, IdentifiesTheAnalyzersByDeviceAndThroughTheGateway) {
    struct Case {
        std::string device, model, serial;
    } cases[] = {
        {"inst0", "K2602B", "US00000001"},
        {"inst1", "K2605B", "US00000002"},
        {"gpib0,2", "K2605B", "US00000002"},  // the analyzer at bus address 2 behind the gateway
    };
    for (const Case& c : cases) {
        const json id = json::parse(expect(0, {"identify", "--json", "-a", address(c.device)}).out);
        EXPECT_EQ(id["model"], c.model) << c.device;
        EXPECT_EQ(id["serial_number"], c.serial) << c.device;
        EXPECT_EQ(id["address"], address(c.device));
    }
    const Result none = expect(1, {"identify", "-a", address("inst9"), "--timeout", "2000"});
    // rfind from position 0 can match only at the start, so this checks how the message begins.
    EXPECT_EQ(none.err.rfind("zeta: cannot connect to " + address("inst9") + ": ", 0), 0u) << none.err;
}

TEST_F(ZetaOlderProtocol, FindListsTheAnnouncedAddresses) {
    const std::string listed = expect(0, {"find", "lan*"}).out;
    // The newline makes each match end with its line; without it gpib0 would also be found inside
    // gpib0,1.
    for (const char* device : {"inst0", "inst1", "gpib0", "gpib0,1"})
        EXPECT_NE(listed.find(address(device) + "\n"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("TCPIP"), std::string::npos) << listed;
}

}  // namespace
}  // namespace zeta::cli::testing
