// The callback traffic of the older LAN RPC build as a network analyser's RPC
// dissector decodes it: the enable requests on the core channel, the server's
// calls of procedures 30 and 31 on our callback program, none malformed. Needs
// tshark and the right to capture on the loopback interface; skips otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "lan_drivers/lanrpc/lancore.h"
#include "lan_drivers/sesscore.h"
#include "simulator/lanrpc/lanrpc_server.h"

namespace zeta::lan {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::mutex g_m;
std::condition_variable g_cv;
int g_calls = 0;
void on_srq(NvSession, intptr_t) {
    std::lock_guard<std::mutex> g(g_m);
    ++g_calls;
    g_cv.notify_all();
}
void on_intr(NvSession, intptr_t, std::int32_t, std::int32_t) { on_srq(0, 0); }

TEST(LanCallbackCapture, CallbacksDecodeAsWellFormedRpc) {
    if (system("command -v tshark > /dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    sim::lanrpc::ServerConfig config;
    config.instruments.push_back({sim::Instrument::create({}), -1});
    auto server = sim::lanrpc::Server::start(config);
    ASSERT_TRUE(server);
    Driver driver(std::make_unique<lanrpc::LanRpcProtocol>());
    const std::string core = std::to_string(server->core_port());
    NvConfig cfg{0, nullptr, nullptr, nullptr, core.c_str(), nullptr};
    char dir[] = "/tmp/lan_cb_capture_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/callbacks.pcapng";
    // Every TCP packet on lo: the callback port is known only once the service
    // runs, and the dissector needs each connection from its start. Bounded in size.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen((std::string(dir) + "/tshark.err").c_str(), "w", stderr);
        execlp("tshark", "tshark", "-q", "-i", "lo", "-f", "tcp", "-a", "filesize:51200", "-w", file.c_str(), nullptr);
        _exit(127);
    }
    bool capturing = false;
    for (int i = 0; i < 100 && !capturing; ++i) {
        std::this_thread::sleep_for(100ms);
        capturing = run("cat " + std::string(dir) + "/tshark.err").find("Capturing on") != std::string::npos;
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    }
    if (!capturing) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        const std::string why = run("cat " + std::string(dir) + "/tshark.err");
        run("rm -rf " + std::string(dir));
        GTEST_SKIP() << "cannot capture on lo: " << why;
    }
    std::this_thread::sleep_for(300ms);

    NvSession s = 0;
    ASSERT_EQ(driver.open(-1, -1, 0, "127.0.0.1", "inst0", &cfg, &s), 0);
    ASSERT_EQ(driver.set_srq_handler(s, on_srq, 0), 0);
    const std::string cb = std::to_string(driver.callback_port());
    ASSERT_EQ(driver.set_intr_handler(s, on_intr, 0), 0);
    std::uint32_t n = 0;
    ASSERT_EQ(driver.write(s, NV_FLAG_END, 2000, "*CLS;*SRE 16;*IDN?\n", 19, &n), 0);
    {
        std::unique_lock<std::mutex> lk(g_m);
        ASSERT_TRUE(g_cv.wait_for(lk, 5s, [] { return g_calls >= 2; }));
    }
    ASSERT_EQ(driver.set_intr_handler(s, nullptr, 0), 0);
    ASSERT_EQ(driver.set_srq_handler(s, nullptr, 0), 0);
    driver.close(s);

    std::this_thread::sleep_for(500ms);
    kill(pid, SIGINT);
    waitpid(pid, nullptr, 0);
    // Our programs are unknown to the analyser: it is told to dissect them as plain RPC.
    const std::string decode = "tshark -r " + file + " -o rpc.dissect_unknown_programs:TRUE -d tcp.port==" + core +
                               ",rpc -d tcp.port==" + cb + ",rpc";
    // Other programs' traffic on lo is in the file too; only ours is judged.
    const std::string ours = "(tcp.port == " + core + " || tcp.port == " + cb + ")";
    // Calls of our callback program: procedure, message type (0 call).
    const std::string calls = run(decode + " -Y '" + ours + " && rpc.program == 0x0607ae'" +
                                  " -T fields -e rpc.procedure -e rpc.msgtyp 2>/dev/null");
    const std::string enables = run(decode + " -Y '" + ours + " && rpc.program == 0x0607ac && rpc.procedure == 20'" +
                                    " -T fields -e rpc.msgtyp 2>/dev/null");
    const std::string malformed =
        run(decode + " -Y '" + ours + " && (_ws.malformed || _ws.expert.severity == error)' 2>/dev/null");
    EXPECT_NE(calls.find("30\t0"), std::string::npos) << calls;
    EXPECT_NE(calls.find("31\t0"), std::string::npos) << calls;
    // The four requests (30 on, 31 on, 31 off, 30 off), each a call and its reply.
    std::istringstream lines(enables);
    int call_count = 0, reply_count = 0;
    for (std::string line; std::getline(lines, line);) {
        call_count += line == "0";
        reply_count += line == "1";
    }
    EXPECT_EQ(call_count, 4) << enables;
    EXPECT_EQ(reply_count, 4) << enables;
    EXPECT_EQ(malformed, "") << malformed;
    run("rm -rf " + std::string(dir));
}

}  // namespace
}  // namespace zeta::lan
