// zeta find discovering a VXI-11 analyzer on a local network: two network namespaces
// joined by a bridge and a veth pair, one with its own rpcbind and a
// `zeta-sim --portmapper`, the other running `zeta find`. No packet leaves the
// namespaces. Needs root and network namespaces; skipped with a message otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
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

std::string ip_program() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

bool shell(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()) == 0; }

class ZetaDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root; LAN discovery is not tested here";
        ip_ = ip_program();
        if (ip_.empty()) GTEST_SKIP() << "no ip program (iproute2); LAN discovery is not tested here";
        if (::access("/usr/sbin/rpcbind", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/rpcbind for the namespace";
        const std::string tag = "zd" + std::to_string(::getpid());
        client_ = tag + "c";
        server_ = tag + "s";
        lonely_ = tag + "l";
        if (!shell(ip_ + " netns add " + client_)) GTEST_SKIP() << "no network namespace support here (ip netns add failed)";
        created_ = true;
        const std::string veth = tag + "a", peer = tag + "b";
        for (const std::string& step : {
                 ip_ + " netns add " + server_,
                 ip_ + " netns add " + lonely_,
                 ip_ + " -n " + client_ + " link add br0 type bridge",
                 ip_ + " link add " + veth + " type veth peer name " + peer,
                 ip_ + " link set " + veth + " netns " + client_,
                 ip_ + " link set " + peer + " netns " + server_,
                 ip_ + " -n " + client_ + " link set " + veth + " master br0",
                 // Addresses without "brd": the broadcast address comes from the mask.
                 ip_ + " -n " + client_ + " addr add 10.231.7.1/24 dev br0",
                 ip_ + " -n " + server_ + " addr add 10.231.7.2/24 dev " + peer,
                 ip_ + " -n " + client_ + " link set lo up",
                 ip_ + " -n " + client_ + " link set br0 up",
                 ip_ + " -n " + client_ + " link set " + veth + " up",
                 ip_ + " -n " + server_ + " link set lo up",
                 ip_ + " -n " + server_ + " link set " + peer + " up",
                 ip_ + " -n " + lonely_ + " link set lo up",
             }) {
            ASSERT_TRUE(shell(step)) << step;
        }
        char templ[] = "/tmp/zeta-discovery.XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        daemon_.reset();
        if (created_) {
            for (const std::string& ns : {server_, client_, lonely_}) {
                // rpcbind and whatever else runs in the namespace, then the namespace.
                shell(ip_ + " netns pids " + ns + " | xargs -r kill -9");
                shell(ip_ + " netns del " + ns);
            }
        }
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    /// rpcbind and zeta-sim --portmapper in the server namespace, with a /run of their
    /// own so that they meet each other's socket and no one else's.
    void start_analyzer() {
        const std::string script =
            "mount -t tmpfs tmpfs /run && mkdir -p /run/rpcbind && (/usr/sbin/rpcbind -w -f &) && "
            "for i in 1 2 3 4 5 6 7 8 9 10; do [ -S /run/rpcbind.sock ] && break; sleep 0.2; done; "
            "exec " ZETA_SIM_PROGRAM " --portmapper --no-announce --protocol vxi11,lanrpc";
        daemon_ = std::make_unique<SimDaemon>(ip_, std::vector<std::string>{"netns", "exec", server_, "sh", "-c", script});
        const std::string& printed = daemon_->printed();
        const auto first = printed.find("registered with the port mapper");
        if (first == std::string::npos || printed.find("registered with the port mapper", first + 1) == std::string::npos)
            GTEST_SKIP() << "zeta-sim could not register with an rpcbind in the namespace:\n" << daemon_->printed();
    }
    Result find(const std::string& ns, const std::vector<std::string>& args, const std::string& wait = "1000") {
        std::vector<std::string> all = {"netns", "exec", ns, ZETA_CLI_PROGRAM, "find"};
        all.insert(all.end(), args.begin(), args.end());
        // A runtime directory without announcements: only the network can list anything.
        return run_program(ip_, all,
                           child_environment({"ZETA_REGISTRY=" + dir_ + "/registry.db", "XDG_RUNTIME_DIR=" + dir_,
                                              "ZETA_LAN_DISCOVERY_MS=" + wait}));
    }

    Result identify(const std::string& ns, const std::string& address) {
        return run_program(ip_, {"netns", "exec", ns, ZETA_CLI_PROGRAM, "identify", "--json", "-a", address},
                           child_environment({"ZETA_REGISTRY=" + dir_ + "/registry.db", "XDG_RUNTIME_DIR=" + dir_}));
    }

    std::string ip_, client_, server_, lonely_, dir_;
    bool created_ = false;
    std::unique_ptr<SimDaemon> daemon_;
};

TEST_F(ZetaDiscovery, FindListsTheAnalyzerThePortMapperKnows) {
    start_analyzer();
    if (IsSkipped()) return;
    const std::string found = "TCPIP0::10.231.7.2::inst0::INSTR";
    const Result all = find(client_, {});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.out.find(found + "\n"), std::string::npos) << all.out << all.err;
    const Result j = find(client_, {"--json", "TCPIP0::10.*"});
    ASSERT_EQ(j.status, 0) << j.err;
    const json list = json::parse(j.out);
    ASSERT_EQ(list.size(), 1u) << j.out;
    EXPECT_EQ(list[0]["address"], found);
    EXPECT_EQ(list[0]["interface"], "TCPIP");

    // Patterns that cannot list it, and discovery switched off, ask no one.
    for (const auto& [pattern, wait] : std::vector<std::pair<std::string, std::string>>{
             {"lan*", "1000"}, {"ASRL*", "1000"}, {found, "1000"}, {"*", "0"}}) {
        const Result r = find(client_, {pattern}, wait);
        EXPECT_EQ(r.status, 0) << pattern << ": " << r.err;
        EXPECT_EQ(r.out.find("10.231.7.2"), std::string::npos) << pattern << " " << wait << ": " << r.out;
    }
}

TEST_F(ZetaDiscovery, BothServersAreFoundThroughThePortMapper) {
    start_analyzer();
    if (IsSkipped()) return;
    // Addresses without a port: the drivers ask the namespace's port mapper for the
    // VXI-11 core program and for the older protocol's.
    for (const std::string address : {"TCPIP0::127.0.0.1::inst0::INSTR", "lan[127.0.0.1]:inst0"}) {
        const Result r = identify(server_, address);
        ASSERT_EQ(r.status, 0) << address << ": " << r.err;
        EXPECT_EQ(json::parse(r.out)["model"], "K2602B") << address;
    }
}

TEST_F(ZetaDiscovery, NothingAnsweringAndLoopbackAloneFindNothing) {
    // No port mapper behind the bridge: the broadcast goes unanswered until the limit.
    const Result quiet = find(client_, {"TCPIP*"}, "300");
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    // Loopback alone: no interface to broadcast on.
    const Result lonely = find(lonely_, {"TCPIP*"});
    EXPECT_EQ(lonely.status, 0) << lonely.err;
    EXPECT_EQ(lonely.out, "");
}

}  // namespace
}  // namespace zeta::cli::testing
