// Independent VXI-11 clients against the simulator's server: lxi (lxi-tools) and
// pyvisa-py. Both find the server through the port mapper, so the test starts
// rpcbind when none runs and skips with a message where that is impossible.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include "simulator/vxi11/vxi11_server.h"

namespace zeta::sim::vxi11 {
namespace {

using namespace std::chrono_literals;

bool port_mapper_answers() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(111);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

/// Output and exit status of a shell command (stderr joined in).
std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return {-1, "popen failed"};
    std::array<char, 512> buf{};
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), p)) out += buf.data();
    int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class Vxi11Peers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!port_mapper_answers()) {
            const char* rpcbind = "/usr/sbin/rpcbind";
            if (!executable(rpcbind)) GTEST_SKIP() << "no port mapper and no /usr/sbin/rpcbind to start one";
            pid_ = ::fork();
            if (pid_ == 0) {
                ::execl(rpcbind, rpcbind, "-w", "-f", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            for (int i = 0; i < 50 && !port_mapper_answers(); ++i) std::this_thread::sleep_for(100ms);
            if (!port_mapper_answers()) GTEST_SKIP() << "rpcbind could not be started here (needs root and port 111)";
        }
        ServerConfig config;
        InstrumentConfig ic;
        ic.model = "K2605B";
        config.instruments.push_back({Instrument::create(ic), -1});
        config.register_with_portmapper = true;
        std::string error;
        server_ = Server::start(config, &error);
        ASSERT_TRUE(server_) << error;
        if (!server_->registered_with_portmapper()) GTEST_SKIP() << "the port mapper refused the registration";
    }
    void TearDown() override {
        server_.reset();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid_ = -1;
    std::unique_ptr<Server> server_;

};

// One test for both peers: the port mapper holds one registration of the core
// program, so two servers in parallel processes would take it from each other.
TEST_F(Vxi11Peers, LxiAndPyvisaReadTheIdentity) {
    if (executable("/usr/bin/lxi")) {
        auto [status, out] = run("timeout 30 /usr/bin/lxi scpi --address 127.0.0.1 --timeout 5 '*IDN?'");
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("Norvale Technologies,K2605B"), std::string::npos) << out;
    } else {
        ADD_FAILURE() << "lxi is not installed (Debian package lxi-tools)";
    }
    const std::string script =
        "import pyvisa\n"
        "rm = pyvisa.ResourceManager('@py')\n"
        "inst = rm.open_resource('TCPIP0::127.0.0.1::inst0::INSTR')\n"
        "inst.timeout = 5000\n"
        "print(inst.query('*IDN?').strip())\n"
        "inst.close()\n";
    auto [status, out] = run("timeout 60 /usr/bin/python3 -c \"" + script + "\"");
    if (status != 0 && out.find("No module named 'pyvisa") != std::string::npos) {
        ADD_FAILURE() << "pyvisa-py is not installed (Debian package python3-pyvisa-py)";
        return;
    }
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Norvale Technologies,K2605B"), std::string::npos) << out;
}

constexpr std::uint32_t kCore = 0x0607AF, kAbort = 0x0607B0;

/// libtirpc's port mapper calls leak a few bytes of address translation per call;
/// the leak checker is kept off while the test makes them.
struct PortMapperCalls {
    PortMapperCalls() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_disable();
#endif
    }
    ~PortMapperCalls() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
    }
};

std::uint16_t mapped(std::uint32_t prog) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return pmap_getport(&addr, prog, 1, IPPROTO_TCP);
}

/// A loopback listener standing for another program's server; its port.
std::uint16_t listener(int* fd) {
    *fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(*fd, 1) != 0) return 0;
    socklen_t len = sizeof addr;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

std::unique_ptr<Server> registered_server() {
    ServerConfig config;
    config.instruments.push_back({Instrument::create(), -1});
    config.register_with_portmapper = true;
    return Server::start(config);
}

// A second server takes nothing from the first and its exit leaves the first's
// registration; the first's exit removes its own.
TEST_F(Vxi11Peers, ServersKeepToTheirOwnRegistrations) {
    const PortMapperCalls calls;
    const std::uint16_t first = server_->core_port();
    ASSERT_EQ(mapped(kCore), first);
    ASSERT_EQ(mapped(kAbort), server_->abort_port());
    auto second = registered_server();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->registered_with_portmapper());
    EXPECT_EQ(mapped(kCore), first);
    second.reset();
    EXPECT_EQ(mapped(kCore), first);
    EXPECT_EQ(mapped(kAbort), server_->abort_port());

    // Another server (not ours) takes the registration while we run: our exit leaves it.
    int other_fd = -1;
    const std::uint16_t other = listener(&other_fd);
    ASSERT_NE(other, 0);
    ASSERT_TRUE(pmap_unset(kCore, 1));
    ASSERT_TRUE(pmap_set(kCore, 1, IPPROTO_TCP, other));
    server_.reset();
    EXPECT_EQ(mapped(kCore), other);
    EXPECT_EQ(mapped(kAbort), 0);
    pmap_unset(kCore, 1);
    ::close(other_fd);
}

// A registration left by a server that died (nobody listens on its port) is replaced.
TEST_F(Vxi11Peers, ADeadServersRegistrationIsReplaced) {
    const PortMapperCalls calls;
    server_.reset();
    ASSERT_EQ(mapped(kCore), 0);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t dead = ntohs(addr.sin_port);
    ::close(fd);  // nobody listens there now
    ASSERT_TRUE(pmap_set(kCore, 1, IPPROTO_TCP, dead));
    auto fresh = registered_server();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->registered_with_portmapper());
    EXPECT_EQ(mapped(kCore), fresh->core_port());
    fresh.reset();
    EXPECT_EQ(mapped(kCore), 0);
}

}  // namespace
}  // namespace zeta::sim::vxi11
