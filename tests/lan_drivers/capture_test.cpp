// The driver's traffic as a network analyser decodes it: every packet a
// VXI-11 message, none malformed. Needs tshark and the right to capture on
// the loopback interface; skips with the reason otherwise.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/veld_core/driver_abi.h"
#include "simulator/vxi11/vxi11_server.h"

namespace {

using namespace zeta::sim;

// Runs the real driver module through one whole session against an in-process simulator server
// while a forked tshark records the loopback interface. Once the session is closed and tshark has
// ended, the recorded file is decoded three times: for the core channel, for the abort channel,
// and for anything malformed or rated an error. Shell commands go through one helper that returns
// their standard output, both to poll for the start of the capture and to fetch the decodes. The
// capture must be running before the driver is loaded, or the opening packets would be missed.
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

TEST(LanCapture, TrafficDecodesAsVxi11WithoutMalformedPackets) {
    if (system("command -v tshark > /dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    vxi11::ServerConfig config;
    config.instruments.push_back({Instrument::create({}), -1});
    std::string error;
    auto server = vxi11::Server::start(config, &error);
    ASSERT_TRUE(server) << error;
    const std::string core = std::to_string(server->core_port());
    const std::string abort = std::to_string(server->abort_port());
    char dir[] = "/tmp/lan_capture_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Both the capture and tshark's messages live in a fresh directory, so runs at the same time
    // do not mix their files.
    const std::string file = std::string(dir) + "/vxi11.pcapng";
    const std::string filter = "tcp port " + core + " or tcp port " + abort;

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        // The parent learns from this file when the capture starts, and quotes it in the skip
        // message when it does not.
        freopen((std::string(dir) + "/tshark.err").c_str(), "w", stderr);
        execlp("tshark", "tshark", "-q", "-i", "lo", "-f", filter.c_str(), "-w", file.c_str(), nullptr);
        _exit(127);
    }
    // Wait until the capture runs (tshark says "Capturing on" when it starts).
    bool capturing = false;
    // At most 100 polls of 100 ms, so about ten seconds, and less if tshark exits early.
    for (int i = 0; i < 100 && !capturing; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        capturing = run("cat " + std::string(dir) + "/tshark.err").find("Capturing on") != std::string::npos;
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    }
    if (!capturing) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        GTEST_SKIP() << "cannot capture on lo: " << run("cat " + std::string(dir) + "/tshark.err");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    void* h = dlopen(NVTCPI31_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    NvDriverTable table{};
    NvDriverInfo info{};
    reinterpret_cast<NvGetEntryFn>(dlsym(h, "nvtcpi_getentry"))(&table, nullptr, nullptr, &info);
    auto open = reinterpret_cast<NvOpenFn>(table.slot[NV_SLOT_OPEN]);
    auto write = reinterpret_cast<NvWriteFn>(table.slot[NV_SLOT_WRITE]);
    auto read = reinterpret_cast<NvReadFn>(table.slot[NV_SLOT_READ]);
    auto control = reinterpret_cast<NvControlFn>(table.slot[NV_SLOT_CONTROL]);
    auto lock = reinterpret_cast<NvLockFn>(table.slot[NV_SLOT_LOCK]);
    auto unlock = reinterpret_cast<NvUnlockFn>(table.slot[NV_SLOT_UNLOCK]);
    auto abort_fn = reinterpret_cast<NvAbortFn>(table.slot[NV_SLOT_ABORT]);
    auto close = reinterpret_cast<NvCloseFn>(table.slot[NV_SLOT_CLOSE]);
    // The server's port is chosen at run time, so the driver is given it as text.
    NvConfig cfg{0, nullptr, nullptr, nullptr, core.c_str(), nullptr};
    NvSession s = 0;
    ASSERT_EQ(open(nullptr, -1, -1, 0, "127.0.0.1", "inst0", &cfg, &s), 0);
    std::uint32_t n = 0;
    std::int32_t why = 0;
    char buf[256];
    EXPECT_EQ(write(s, NV_FLAG_END, 2000, "*IDN?\n", 6, &n), 0);
    EXPECT_EQ(read(s, 0, 2000, 0, buf, sizeof buf, &n, &why), 0);
    std::uint8_t stb = 0;
    EXPECT_EQ(control(s, 0, 2000, 3, 0, 1, &stb), 0);
    EXPECT_EQ(control(s, 0, 2000, 0, 0, 0, buf), 0);
    EXPECT_EQ(lock(s, 0, 2000), 0);
    EXPECT_EQ(unlock(s), 0);
    // The abort call is there for the abort channel, whose traffic the vxi11_async decode must
    // find.
    EXPECT_EQ(abort_fn(s), 0);
    EXPECT_EQ(close(s), 0);

    // The pause lets the last packets reach tshark; SIGINT makes it stop and finish the file, and
    // waiting for it keeps the decodes from reading a partial one.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(pid, SIGINT);
    waitpid(pid, nullptr, 0);
    // These ports are not ones tshark links with RPC, so each is mapped to that decoder by hand.
    const std::string decode = "tshark -r " + file + " -d tcp.port==" + core + ",rpc -d tcp.port==" + abort + ",rpc";
    const std::string all = run(decode + " -Y vxi11_core 2>&1");
    // This output must be empty to pass, so tshark's own messages are discarded here, while the
    // other two decodes keep them to explain a failure.
    const std::string malformed = run(decode + " -Y '_ws.malformed || _ws.expert.severity == error' 2>/dev/null");
    const std::string aborts = run(decode + " -Y vxi11_async 2>&1");
    EXPECT_NE(all.find("VXI-11"), std::string::npos) << all;
    EXPECT_NE(aborts.find("VXI-11"), std::string::npos) << aborts;
    EXPECT_EQ(malformed, "") << malformed;
    run("rm -rf " + std::string(dir));
}

}  // namespace
