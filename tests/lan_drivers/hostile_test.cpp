// The VXI-11 layer against a scripted server that answers on the wire what a
// test tells it to: short replies, reads longer than asked for, wrong programs.
// Every such reply must come back as a driver number.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lan_drivers/sesscore.h"
#include "lan_drivers/vxi11/std_lancore.h"

namespace zeta::lan {
namespace {

using Words = std::vector<std::uint32_t>;

// One-connection-at-a-time ONC RPC server over TCP record marking. For each
// call it hands the procedure number to `answer`, which returns the words after
// the accepted-reply header (or nullopt to send a program-unavailable reply).
class ScriptedServer {
public:
    std::function<std::optional<Words>(std::uint32_t proc)> answer;

    ScriptedServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(fd_, 4);
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port = 0;

private:
    static bool read_all(int c, void* p, std::size_t n) {
        auto* b = static_cast<char*>(p);
        while (n > 0) {
            ssize_t r = ::read(c, b, n);
            if (r <= 0) return false;
            b += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    void serve(int c) {
        for (;;) {
            std::uint32_t mark = 0;
            if (!read_all(c, &mark, 4)) return;
            std::vector<char> rec(ntohl(mark) & 0x7fffffffu);
            if (rec.size() < 24 || !read_all(c, rec.data(), rec.size())) return;
            std::uint32_t xid, proc;
            std::memcpy(&xid, rec.data(), 4);
            std::memcpy(&proc, rec.data() + 20, 4);
            auto body = answer(ntohl(proc));
            Words out = {0, xid, htonl(1), 0, 0, 0};  // marker, xid, REPLY, ACCEPTED, AUTH_NONE verifier
            out.push_back(htonl(body ? 0 : 1));       // SUCCESS or PROG_UNAVAIL
            if (body)
                for (auto w : *body) out.push_back(htonl(w));
            out[0] = htonl(0x80000000u | static_cast<std::uint32_t>((out.size() - 1) * 4));
            if (::write(c, out.data(), out.size() * 4) < 0) return;
        }
    }
    void run() {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            serve(c);
            ::close(c);
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::vector<std::string> g_reports;
void sink(const char* text) { g_reports.emplace_back(text); }

class LanHostile : public ::testing::Test {
protected:
    void SetUp() override {
        driver = std::make_unique<Driver>(std::make_unique<vxi11::Vxi11Protocol>());
        NvHooks h{nullptr, nullptr, sink};
        driver->set_hooks(&h);
        port = std::to_string(server.port);
        cfg.server_port = port.c_str();
        g_reports.clear();
    }
    // A well-formed create_link reply: error 0, lid 7, abort port of this server, maxRecvSize.
    Words link_reply(std::uint32_t max_recv = 1024) { return {0, 7, server.port, max_recv}; }

    ScriptedServer server;
    std::string port;
    NvConfig cfg{0, nullptr, nullptr, nullptr, nullptr, nullptr};
    std::unique_ptr<Driver> driver;
};

TEST(LanRpcStatus, MappedToDriverNumbers) {
    struct Case { clnt_stat st; int n; } cases[] = {
        {RPC_SUCCESS, 0}, {RPC_CANTDECODERES, 14}, {RPC_CANTDECODEARGS, 14}, {RPC_CANTSEND, 6},
        {RPC_CANTRECV, 6}, {RPC_TIMEDOUT, 15}, {RPC_VERSMISMATCH, 22}, {RPC_PROGUNAVAIL, 22},
        {RPC_PROGVERSMISMATCH, 22}, {RPC_PROCUNAVAIL, 22}, {RPC_AUTHERROR, 17}, {RPC_SYSTEMERROR, 17},
    };
    for (const auto& c : cases) EXPECT_EQ(vxi11::map_rpc_status(c.st), c.n) << c.st;
}

TEST_F(LanHostile, ShortLinkReplyIsADecodeError) {
    server.answer = [](std::uint32_t) { return Words{0, 7}; };
    NvSession s = 0;
    EXPECT_EQ(driver->open(-1, -1, 0, "127.0.0.1", "inst0", &cfg, &s), 14);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(driver->server_count(), 0u);
}

TEST_F(LanHostile, ProgramUnavailable) {
    server.answer = [](std::uint32_t) { return std::nullopt; };
    NvSession s = 0;
    EXPECT_EQ(driver->open(-1, -1, 0, "127.0.0.1", "inst0", &cfg, &s), 22);
}

TEST_F(LanHostile, OversizedReadReplyIsDropped) {
    server.answer = [this](std::uint32_t proc) -> std::optional<Words> {
        if (proc == 10) return link_reply();
        if (proc == 12) return Words{0, 4, 20, 0x41414141, 0x41414141, 0x41414141, 0x41414141, 0x41414141};
        return Words{0};
    };
    NvSession s = 0;
    ASSERT_EQ(driver->open(-1, -1, 0, "127.0.0.1", "inst0", &cfg, &s), 0);
    char buf[10] = {};
    std::uint32_t n = 99;
    std::int32_t why = 0;
    EXPECT_EQ(driver->read(s, 0, 1000, 0, buf, 10, &n, &why), 9);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(g_reports.back(), "ilan<> Error 9, returned buffer larger than buflen");
    driver->close(s);
}

// A device_read reply: error 0, the reason, the data as XDR opaque bytes (padded to words).
Words read_reply(std::uint32_t reason, const std::string& data) {
    Words w{0, reason, static_cast<std::uint32_t>(data.size())};
    for (std::size_t i = 0; i < data.size(); i += 4) {
        std::uint32_t word = 0;
        for (std::size_t k = 0; k < 4; ++k)
            word = (word << 8) | (i + k < data.size() ? static_cast<unsigned char>(data[i + k]) : 0u);
        w.push_back(word);
    }
    return w;
}

// Replies are decoded straight into the caller's buffer: a reply that fills it exactly
// (with padding on the wire) lands whole and nothing past it; one far longer than the
// buffer is skipped on the stream, so the next reply on the link is read in step.
TEST_F(LanHostile, ReadRepliesFillTheBufferAndNeverPassIt) {
    const std::string big(10001, 'B');
    int reads = 0;
    server.answer = [&](std::uint32_t proc) -> std::optional<Words> {
        if (proc == 10) return link_reply();
        if (proc == 12) {
            ++reads;
            return reads == 2 ? read_reply(4, big) : read_reply(4, "ABCDE");
        }
        return Words{0};
    };
    NvSession s = 0;
    ASSERT_EQ(driver->open(-1, -1, 0, "127.0.0.1", "inst0", &cfg, &s), 0);
    for (int round = 0; round < 2; ++round) {
        char buf[8];
        std::memset(buf, '.', sizeof buf);
        std::uint32_t n = 0;
        std::int32_t why = 0;
        ASSERT_EQ(driver->read(s, 0, 1000, 0, buf, 5, &n, &why), 0);
        EXPECT_EQ(n, 5u);
        EXPECT_EQ(why, 4);
        EXPECT_EQ(std::string(buf, sizeof buf), "ABCDE...");
        if (round == 1) break;
        std::memset(buf, '.', sizeof buf);
        EXPECT_EQ(driver->read(s, 0, 1000, 0, buf, 5, &n, &why), 9);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(std::string(buf, sizeof buf), "........");
    }
    EXPECT_EQ(reads, 3);
    driver->close(s);
}

TEST_F(LanHostile, WriteCountLargerThanSentIsAnError) {
    server.answer = [this](std::uint32_t proc) -> std::optional<Words> {
        if (proc == 10) return link_reply();
        if (proc == 11) return Words{0, 5000};
        return Words{0};
    };
    NvSession s = 0;
    ASSERT_EQ(driver->open(-1, -1, 0, "127.0.0.1", "inst0", &cfg, &s), 0);
    std::uint32_t n = 0;
    EXPECT_EQ(driver->write(s, NV_FLAG_END, 1000, "abc", 3, &n), 17);
    EXPECT_EQ(n, 0u);
    driver->close(s);
}

TEST_F(LanHostile, ServerErrorCodesPassThrough) {
    server.answer = [this](std::uint32_t proc) -> std::optional<Words> {
        if (proc == 10) return link_reply();
        if (proc == 14) return Words{11};  // device locked by another link
        if (proc == 22) return Words{8, 40, 0};  // docmd: operation not supported, then a bad length
        return Words{0};
    };
    NvSession s = 0;
    ASSERT_EQ(driver->open(-1, -1, 0, "127.0.0.1", "inst0", &cfg, &s), 0);
    EXPECT_EQ(driver->control(s, 0, 1000, 1, 0, 0, nullptr), 11);
    std::uint8_t buf[4] = {};
    EXPECT_EQ(driver->control(s, 0, 1000, 0x020001, 1, 4, buf), 14);  // data_out claims 40 bytes, has 4
    driver->close(s);
}

}  // namespace
}  // namespace zeta::lan
