// zeta-gateway run as a child process in front of the simulated GPIB bus and a
// zeta-sim pseudo terminal, reached by the zeta command line through the LAN I/O
// object; its start rules, its allow list and its answers to bad calls.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace zeta::gateway::testing {
namespace {

using namespace ::zeta::testing;
namespace fs = std::filesystem;

/// The gateway on ephemeral ports, its standard output and error in one pipe.
class Gateway {
public:
    Gateway(std::vector<std::string> args, std::vector<std::string> env) {
        int out_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
        args.insert(args.begin(), ZETA_GATEWAY_PROGRAM);
        std::vector<char*> argv = ::zeta::testing::detail::pointers(args);
        std::vector<char*> envp = ::zeta::testing::detail::pointers(env);
        const int rc = posix_spawn(&pid_, ZETA_GATEWAY_PROGRAM, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out_pipe[1]);
        if (rc != 0) {
            pid_ = 0;
            ::close(out_pipe[0]);
            return;
        }
        out_ = out_pipe[0];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (printed_.find("Stop with") == std::string::npos && std::chrono::steady_clock::now() < deadline)
            if (!pump(1000)) break;
        std::smatch m;
        if (std::regex_search(printed_, m, std::regex(R"(core port (\d+))"))) port_ = std::stoi(m[1]);
    }
    ~Gateway() {
        stop();
        if (out_ >= 0) ::close(out_);
    }
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    int port() const { return port_; }
    /// What it printed so far, after reading what is there within wait_ms.
    const std::string& printed(int wait_ms = 0) {
        while (pump(wait_ms)) {
        }
        return printed_;
    }
    /// Stops it with SIGTERM: its exit status (-1 when a signal ended it).
    int stop() {
        if (pid_ <= 0) return exit_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const pid_t waited = ::waitpid(pid_, &status, 0);
        pid_ = 0;
        exit_ = waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_;
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    bool pump(int wait_ms) {
        if (out_ < 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        printed_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    pid_t pid_ = 0;
    int out_ = -1;
    int port_ = 0;
    int exit_ = -1;
    std::string printed_;
};

// ---- raw ONC RPC over TCP, for calls no well-behaved client sends ----

void put(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

/// A call record of the core program (0x0607AF, version 1) with AUTH_NONE.
std::vector<std::uint8_t> call(std::uint32_t proc, const std::vector<std::uint8_t>& args, std::uint32_t xid = 7) {
    std::vector<std::uint8_t> body;
    for (std::uint32_t v : {xid, 0u, 2u, 0x0607AFu, 1u, proc, 0u, 0u, 0u, 0u}) put(body, v);
    body.insert(body.end(), args.begin(), args.end());
    std::vector<std::uint8_t> record;
    put(record, 0x80000000u | static_cast<std::uint32_t>(body.size()));
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

std::vector<std::uint8_t> xdr_string(const std::string& s) {
    std::vector<std::uint8_t> out;
    put(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    while (out.size() % 4) out.push_back(0);
    return out;
}

std::vector<std::uint8_t> create_link_args(const std::string& device) {
    std::vector<std::uint8_t> a;
    for (std::uint32_t v : {1u, 0u, 0u}) put(a, v);  // clientId, lockDevice, lock_timeout
    auto s = xdr_string(device);
    a.insert(a.end(), s.begin(), s.end());
    return a;
}

/// A TCP connection, optionally from a chosen source address.
int connect_to(const std::string& host, int port, const std::string& from = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!from.empty()) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

/// Sends bytes and reads one reply record; empty when the connection closed instead.
std::vector<std::uint8_t> rpc_exchange(int fd, const std::vector<std::uint8_t>& bytes) {
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return {};
    std::uint8_t mark[4];
    if (::recv(fd, mark, 4, MSG_WAITALL) != 4) return {};
    const std::size_t size = ((std::size_t{mark[0]} & 0x7F) << 24) | (std::size_t{mark[1]} << 16) |
                             (std::size_t{mark[2]} << 8) | mark[3];
    std::vector<std::uint8_t> reply(size);
    if (size > 0 && ::recv(fd, reply.data(), size, MSG_WAITALL) != static_cast<ssize_t>(size)) return {};
    return reply;
}

std::uint32_t word(const std::vector<std::uint8_t>& r, std::size_t index) {
    const std::size_t at = index * 4;
    if (r.size() < at + 4) return 0xFFFFFFFFu;
    return (std::uint32_t{r[at]} << 24) | (std::uint32_t{r[at + 1]} << 16) | (std::uint32_t{r[at + 2]} << 8) |
           r[at + 3];
}
// Reply words: xid, REPLY, MSG_ACCEPTED, verifier flavour, verifier length, accept_stat, results...
constexpr std::size_t kAcceptStat = 5;
constexpr std::size_t kFirstResult = 6;

/// This machine's first IPv4 address that is up and not loopback; empty when none.
std::string own_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
            (i->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zeta-gateway-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> env() const {
        return child_environment({"ZETA_GPIB_LIBRARY=" ZETA_SIM_GPIB_LIBRARY, "ZETA_SIM_GPIB_TIME_SCALE=0.01"});
    }
    Result zeta(const std::vector<std::string>& args) {
        return run_program(ZETA_CLI_PROGRAM, args,
                           child_environment({"ZETA_REGISTRY=" + (dir_ / "registry.db").string()}));
    }
    /// zeta identify through the gateway's port to a device name; the model line or the error.
    std::string identify(int port, const std::string& device) {
        const Result r =
            zeta({"identify", "-a", "TCPIP0::127.0.0.1," + std::to_string(port) + "::" + device + "::INSTR"});
        std::smatch m;
        if (r.status == 0 && std::regex_search(r.out, m, std::regex(R"(Model\s+(\S+))"))) return m[1];
        return "exit " + std::to_string(r.status) + ": " + r.err;
    }

    fs::path dir_;
};

TEST_F(GatewayTest, IdentifiesTheAnalyzerOnTheGpibBusThroughTheGateway) {
    Gateway gateway({}, env());
    ASSERT_GT(gateway.port(), 0) << gateway.printed();
    EXPECT_NE(gateway.printed().find("TCPIP0::127.0.0.1," + std::to_string(gateway.port()) + "::gpib0,18::INSTR"),
              std::string::npos);
    EXPECT_EQ(identify(gateway.port(), "gpib0,18"), "K2602B");
    // Twice: the second command finds the gateway as the first left it.
    EXPECT_EQ(identify(gateway.port(), "gpib0,18"), "K2602B");
    // An address with no instrument on the bus, and a name that is no device here.
    EXPECT_NE(identify(gateway.port(), "gpib0,5"), "K2602B");
    EXPECT_NE(identify(gateway.port(), "inst0"), "K2602B");
    EXPECT_TRUE(gateway.running());
    EXPECT_EQ(gateway.stop(), 0) << gateway.printed();
}

TEST_F(GatewayTest, ConfiguredInstrumentsAreServedAsInstN) {
    Gateway gateway({"--inst", "GPIB0::18::INSTR"}, env());
    ASSERT_GT(gateway.port(), 0) << gateway.printed();
    EXPECT_EQ(identify(gateway.port(), "inst0"), "K2602B");
}

TEST_F(GatewayTest, IdentifiesAnAnalyzerOnASerialLineThroughTheGateway) {
    SimDaemon sim(ZETA_SIM_PROGRAM, {"--serial", "--no-announce"});
    std::smatch m;
    const std::string printed = sim.printed();
    ASSERT_TRUE(std::regex_search(printed, m, std::regex(R"(serial (/dev/\S+))"))) << printed;
    const std::string device = m[1];
    Gateway gateway({"--serial-settings", "BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE=RTS_CTS"}, env());
    ASSERT_GT(gateway.port(), 0) << gateway.printed();
    EXPECT_EQ(identify(gateway.port(), "asrl" + device), "K2602B");
    EXPECT_NE(gateway.printed(200).find("-> ASRL" + device + "::INSTR"), std::string::npos) << gateway.printed();
}

TEST_F(GatewayTest, ANonLoopbackListenNeedsAnAllowList) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string says;
    } cases[] = {
        {{"--listen", "0.0.0.0"}, 2, "needs --allow"},
        {{"--listen", "192.0.2.1"}, 2, "needs --allow"},
        {{"--listen", "0.0.0.0", "--allow", "10.0.0.0/33"}, 2, "bad network '10.0.0.0/33'"},
        {{"--listen", "localhost"}, 2, "IPv4 address"},
        {{"--max-recv-size", "0"}, 2, "--max-recv-size"},
        {{"--bogus"}, 2, "--help"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        const Result r = run_program(ZETA_GATEWAY_PROGRAM, args, env());
        EXPECT_EQ(r.status, c.exit) << c.args.front();
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    const Result help = run_program(ZETA_GATEWAY_PROGRAM, {"--help"}, env());
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"--allow", "--listen", "127.0.0.1", "gpib<B>,<P>", "asrl/dev/", "interrupt channel"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
}

TEST_F(GatewayTest, APeerOutsideTheAllowListIsRefusedAndLogged) {
    const std::string own = own_address();
    if (own.empty()) GTEST_SKIP() << "this machine has no non-loopback IPv4 address to listen on";
    // 203.0.113.0/24 is a documentation network: our own address is outside it.
    Gateway refused({"--listen", own, "--allow", "203.0.113.0/24"}, env());
    ASSERT_GT(refused.port(), 0) << refused.printed();
    const int fd = connect_to(own, refused.port(), own);
    if (fd < 0) GTEST_SKIP() << "cannot connect from " << own << " to itself";
    EXPECT_TRUE(rpc_exchange(fd, call(0, {})).empty()) << "a refused peer got an answer";
    ::close(fd);
    EXPECT_NE(refused.printed(500).find("refused a connection from " + own), std::string::npos) << refused.printed();
    EXPECT_TRUE(refused.running());

    // The same peer inside the list is served.
    Gateway allowed({"--listen", own, "--allow", own + "/32"}, env());
    ASSERT_GT(allowed.port(), 0) << allowed.printed();
    const int ok = connect_to(own, allowed.port(), own);
    ASSERT_GE(ok, 0);
    const auto reply = rpc_exchange(ok, call(0, {}));
    ::close(ok);
    EXPECT_EQ(word(reply, kAcceptStat), 0u);
    EXPECT_EQ(allowed.printed(200).find("refused"), std::string::npos) << allowed.printed();
}

TEST_F(GatewayTest, MalformedAndOversizedCallsDoNotBringItDown) {
    Gateway gateway({}, env());
    ASSERT_GT(gateway.port(), 0) << gateway.printed();
    const int port = gateway.port();
    auto one_call = [&](const std::vector<std::uint8_t>& bytes) {
        const int fd = connect_to("127.0.0.1", port);
        EXPECT_GE(fd, 0);
        auto reply = rpc_exchange(fd, bytes);
        ::close(fd);
        return reply;
    };
    // A record mark announcing 2 GB: the connection is closed without an answer.
    EXPECT_TRUE(one_call({0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}).empty());
    // A call shorter than its header, and credentials longer than the record.
    EXPECT_TRUE(one_call({0x80, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0}).empty());
    {
        auto bad = call(0, {});
        bad[4 + 24 + 4 + 3] = 0xF0;  // credential length 240, past the end
        EXPECT_TRUE(one_call(bad).empty());
    }
    // create_link with a device name whose length runs past the record: GARBAGE_ARGS.
    {
        std::vector<std::uint8_t> args;
        for (std::uint32_t v : {1u, 0u, 0u, 0x7FFFFFF0u}) put(args, v);
        EXPECT_EQ(word(one_call(call(10, args)), kAcceptStat), 4u);
    }
    // A device name of 100000 characters: past the bound of the call's layout, so
    // refused while it is decoded (GARBAGE_ARGS), before anything is allocated for it.
    EXPECT_EQ(word(one_call(call(10, create_link_args(std::string(100000, 'g')))), kAcceptStat), 4u);
    // A name within the layout's bound but longer than any device: not accessible (error 3).
    EXPECT_EQ(word(one_call(call(10, create_link_args(std::string(4000, 'g')))), kFirstResult), 3u);
    // An unknown procedure and a write to a link that does not exist.
    EXPECT_EQ(word(one_call(call(99, {})), kAcceptStat), 3u);
    {
        std::vector<std::uint8_t> args;
        for (std::uint32_t v : {12345u, 1000u, 1000u, 8u}) put(args, v);
        auto data = xdr_string("*IDN?\n");
        args.insert(args.end(), data.begin(), data.end());
        EXPECT_EQ(word(one_call(call(11, args)), kFirstResult), 4u);  // invalid link
    }
    // A device_write above the advertised maximum on a real link: parameter error 5.
    {
        const int fd = connect_to("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        const auto link = rpc_exchange(fd, call(10, create_link_args("gpib0,18")));
        ASSERT_EQ(word(link, kFirstResult), 0u);
        const std::uint32_t lid = word(link, kFirstResult + 1);
        EXPECT_EQ(word(link, kFirstResult + 3), 65536u);  // maxRecvSize
        std::vector<std::uint8_t> args;
        for (std::uint32_t v : {lid, 1000u, 1000u, 8u}) put(args, v);
        auto data = xdr_string(std::string(70000, 'A'));
        args.insert(args.end(), data.begin(), data.end());
        EXPECT_EQ(word(rpc_exchange(fd, call(11, args)), kFirstResult), 5u);
        ::close(fd);
    }
    EXPECT_TRUE(gateway.running()) << gateway.printed();
    EXPECT_EQ(identify(port, "gpib0,18"), "K2602B");
}

}  // namespace
}  // namespace zeta::gateway::testing
