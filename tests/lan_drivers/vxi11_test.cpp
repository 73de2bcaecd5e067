// The nvtcpi31 module, loaded as the core loads it, against the simulator's
// VXI-11 server on loopback.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "platform/veld_core/driver_abi.h"
#include "simulator/vxi11/vxi11_server.h"

namespace {

using zeta::sim::Instrument;
using zeta::sim::InstrumentConfig;
using namespace zeta::sim::vxi11;

// The hook is a plain function pointer that cannot capture a fixture, so reports land in a global.
// SetUp empties it for every test, which lets a test judge only the reports its own calls caused.
std::vector<std::string> g_reports;
void sink(const char* text) { g_reports.emplace_back(text); }

struct Entries {
    NvOpenFn open;
    NvCloseFn close;
    NvWriteFn write;
    NvReadFn read;
    NvControlFn control;
    NvLockFn lock;
    NvUnlockFn unlock;
    NvAbortFn abort;
    NvSetHooksFn set_hooks;
};

// SetUp loads the module but starts no server. Each test that needs one calls start() before its
// first open, because start() also fills in the port that every open passes through cfg.
class LanNvtcpi : public ::testing::Test {
protected:
    // A small max_recv makes the server announce a low receive limit, which forces the driver to
    // split long writes.
    void start(std::uint32_t max_recv = 65536) {
        ServerConfig config;
        for (int i = 0; i < 2; ++i) {
            InstrumentConfig ic;
            ic.model = "K2602B";
            config.instruments.push_back({Instrument::create(ic), -1});
        }
        config.max_recv_size = max_recv;
        std::string error;
        server = Server::start(config, &error);
        ASSERT_TRUE(server) << error;
        // cfg keeps only the raw pointer from c_str(), so the string has to be a member that
        // outlives this call. Changing port later means setting cfg.server_port again.
        port = std::to_string(server->core_port());
        cfg.server_port = port.c_str();
    }
    void SetUp() override {
        // RTLD_NOW makes an unresolved symbol fail here, with a dlerror text, instead of at the
        // first call into the module. RTLD_LOCAL keeps its symbols out of the global scope, so
        // lookups have to go through handle.
        handle = dlopen(NVTCPI31_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto get = reinterpret_cast<NvGetEntryFn>(dlsym(handle, "nvtcpi_getentry"));
        ASSERT_NE(get, nullptr);
        get(&table, nullptr, nullptr, &info);
        // The compiler cannot check that a slot matches the type it is cast to. Each slot index
        // must be paired with its own function type, or the call is undefined behaviour.
        e.open = reinterpret_cast<NvOpenFn>(table.slot[NV_SLOT_OPEN]);
        e.close = reinterpret_cast<NvCloseFn>(table.slot[NV_SLOT_CLOSE]);
        e.write = reinterpret_cast<NvWriteFn>(table.slot[NV_SLOT_WRITE]);
        e.read = reinterpret_cast<NvReadFn>(table.slot[NV_SLOT_READ]);
        e.control = reinterpret_cast<NvControlFn>(table.slot[NV_SLOT_CONTROL]);
        e.lock = reinterpret_cast<NvLockFn>(table.slot[NV_SLOT_LOCK]);
        e.unlock = reinterpret_cast<NvUnlockFn>(table.slot[NV_SLOT_UNLOCK]);
        e.abort = reinterpret_cast<NvAbortFn>(table.slot[NV_SLOT_ABORT]);
        e.set_hooks = reinterpret_cast<NvSetHooksFn>(table.slot[NV_SLOT_SET_HOOKS]);
        NvHooks h{nullptr, nullptr, sink};
        e.set_hooks(&h);
        g_reports.clear();
    }
    NvSession open(const char* dev, int expect = 0) {
        NvSession s = 0;
        // EXPECT does not stop the test, so after a failed open the caller still gets s, which
        // starts at 0.
        EXPECT_EQ(e.open(nullptr, -1, -1, 0, "127.0.0.1", dev, &cfg, &s), expect) << dev;
        return s;
    }
    // Sends q in one write call, however long, then makes a single read. The reply must therefore
    // fit in 256 bytes and finish with END.
    std::string query(NvSession s, const std::string& q) {
        std::uint32_t n = 0;
        EXPECT_EQ(e.write(s, NV_FLAG_END, 5000, q.data(), static_cast<std::uint32_t>(q.size()), &n), 0);
        EXPECT_EQ(n, q.size());
        char buf[256];
        std::int32_t why = 0;
        EXPECT_EQ(e.read(s, 0, 5000, 0, buf, sizeof buf, &n, &why), 0);
        EXPECT_NE(why & NV_REASON_END, 0);
        return std::string(buf, n);
    }

    void* handle = nullptr;
    NvDriverTable table{};
    NvDriverInfo info{};
    Entries e{};
    NvConfig cfg{0, nullptr, nullptr, nullptr, nullptr, nullptr};
    std::string port;
    std::unique_ptr<Server> server;
};

TEST_F(LanNvtcpi, TableAndInformationRecord) {
    EXPECT_STREQ(info.description, "The TCP/INST Heron Driver");
    EXPECT_EQ(info.interface_type, 9);
    for (int i = 0; i < NV_TABLE_SLOTS; ++i) {
        // The table starts zeroed, so a non-null slot is one the module wrote. The two reserved
        // slots lie inside the filled range and must stay null.
        const bool filled = i >= NV_SLOT_FIRST && i < NV_SLOT_FIRST + NV_SLOT_COUNT && i != NV_SLOT_RESERVED1 &&
                            i != NV_SLOT_RESERVED2;
        EXPECT_EQ(table.slot[i] != nullptr, filled) << i;
    }
    // Only the entry function is exported.
    EXPECT_EQ(dlsym(handle, "xdr_Device_ReadResp"), nullptr);
    EXPECT_EQ(dlsym(handle, "create_link_1"), nullptr);
}

TEST_F(LanNvtcpi, IdentityAndSharedConnection) {
    start();
    NvSession a = open("inst0");
    NvSession b = open("inst1");
    EXPECT_EQ(server->link_count(), 2u);
    EXPECT_NE(query(a, "*IDN?\n").find("K2602B"), std::string::npos);
    // Closing the first session must leave the second one working, which the next query proves.
    e.close(a);
    EXPECT_NE(query(b, "*IDN?\n").find("K2602B"), std::string::npos);
    e.close(b);
    EXPECT_EQ(server->link_count(), 0u);
}

TEST_F(LanNvtcpi, AddressFieldsAndControls) {
    start();
    // A bare interface name such as gpib0 gives kind 1, while a device gives kind 2. The primary
    // address is the number after the comma, so "gpib0,1" yields 1; without one it is -1.
    struct Case { const char* dev; std::int32_t type, kind, primary, rc8; } cases[] = {
        {"inst0", 9, 2, -1, 0}, {"gpib0", 1, 1, -1, 0}, {"gpib0,1", 1, 2, 1, 0}};
    for (const auto& c : cases) {
        NvSession s = open(c.dev);
        std::int32_t v[2] = {};
        EXPECT_EQ(e.control(s, 0, 1000, 6, 0, 4, v), 0);
        EXPECT_EQ(v[0], c.type) << c.dev;
        EXPECT_EQ(e.control(s, 0, 1000, 7, 0, 4, v), 0);
        EXPECT_EQ(v[0], c.kind) << c.dev;
        EXPECT_EQ(e.control(s, 0, 1000, 8, 0, 8, v), c.rc8);
        EXPECT_EQ(v[0], c.primary) << c.dev;
        EXPECT_EQ(e.control(s, 0, 1000, 9, 0, 4, v), 8);
        std::uint16_t w[2] = {};
        EXPECT_EQ(e.control(s, 0, 1000, 15, 0, 4, w), 0);
        EXPECT_EQ(w[0], 14);
        EXPECT_EQ(w[1], 3);
        EXPECT_EQ(e.control(s, 0, 1000, 0x020005, 0, 0, v), 8);
        EXPECT_EQ(e.control(s, 0, 1000, 0x030000, 0, 0, v), 8);
        EXPECT_EQ(e.control(s, 0, 1000, 0, 0, 0, v), 0) << "clear " << c.dev;
        std::uint8_t stb = 0xff;
        // Only the device sessions are asked for a status byte. The check covers the return code,
        // not the value.
        if (c.kind == 2) {
            EXPECT_EQ(e.control(s, 0, 1000, 3, 0, 1, &stb), 0) << c.dev;
        }
        e.close(s);
    }
}

TEST_F(LanNvtcpi, ChunkedWriteToTinyServerLimit) {
    start(16);
    NvSession s = open("inst0");
    // Seven "*CLS;" make 35 bytes and "*IDN?\n" adds 6, so 41 bytes need at least three chunks
    // under a limit of 16. query() still expects the full 41 as the written count.
    std::string cmd = "*CLS;*CLS;*CLS;*CLS;*CLS;*CLS;*CLS;*IDN?\n";
    EXPECT_NE(query(s, cmd).find("K2602B"), std::string::npos);
    e.close(s);
}

TEST_F(LanNvtcpi, ZeroLengthReadAndUnknownDevice) {
    start();
    NvSession s = open("inst0");
    std::uint32_t n = 5;
    std::int32_t why = 0;
    char c = 0;
    // No query was sent, so there is no reply to fetch. The zero-length read must still succeed,
    // and n starts at 5 to show that it is overwritten with 0.
    EXPECT_EQ(e.read(s, 0, 0, 0, &c, 0, &n, &why), 0);
    EXPECT_EQ(why, 1);
    EXPECT_EQ(n, 0u);
    // A device the server does not know: its error code comes back, no session.
    NvSession bad = 0;
    // This bypasses the open() helper, which expects one exact code, since any non-zero result is
    // accepted here.
    EXPECT_NE(e.open(nullptr, -1, -1, 0, "127.0.0.1", "inst9", &cfg, &bad), 0);
    EXPECT_EQ(bad, 0u);
    e.close(s);
}

TEST_F(LanNvtcpi, LocksAcrossSessions) {
    start();
    NvSession a = open("inst0");
    NvSession b = open("inst0");
    // Locks nest within a session: two locks need two unlocks before another session can get in.
    ASSERT_EQ(e.lock(a, 0, 1000), 0);
    ASSERT_EQ(e.lock(a, 0, 1000), 0);
    // The lock runs on its own thread because it blocks its caller, and this thread must stay free
    // to unlock. A last argument of 0 waits rather than giving up at once.
    auto other = std::async(std::launch::async, [&] { return e.lock(b, 0, 0); });
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The count drops from 2 to 1, so b has to keep waiting.
    EXPECT_EQ(e.unlock(a), 0);
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(e.unlock(a), 0);
    EXPECT_EQ(other.get(), 0);
    EXPECT_EQ(e.unlock(b), 0);
    // b no longer holds a lock, so a further unlock is refused with 12.
    EXPECT_EQ(e.unlock(b), 12);
    e.close(a);
    e.close(b);
}

TEST_F(LanNvtcpi, LongMessageInChunksEndsOnce) {
    start(4096);
    NvSession s = open("inst0");
    std::string cmd;
    while (cmd.size() < 10000 - 6) cmd += "*CLS;";
    // The loop stops at 9995 bytes, the first multiple of 5 not below 9994. With these 6 the
    // message is 10001 bytes, at least three chunks at 4096.
    cmd += "*IDN?\n";
    // Were END sent with an early chunk, the server would run a cut command.
    EXPECT_NE(query(s, cmd).find("K2602B"), std::string::npos);
    // Mask 0x3C covers bits 2 to 5 of the event status register, which include the device-specific
    // error bit. The *CLS commands cleared the register earlier, so a set bit comes from this
    // exchange.
    EXPECT_EQ(std::stoi(query(s, "*ESR?\n")) & 0x3C, 0);  // no command, execution or query error
    e.close(s);
}

TEST_F(LanNvtcpi, ExplicitLanTimeouts) {
    start();
    NvSession lan = 0;
    // With neither host nor device name the session stands for the LAN interface itself. Timeouts
    // set on it apply to s as well.
    ASSERT_EQ(e.open(nullptr, -1, -1, 0, nullptr, nullptr, &cfg, &lan), 0);
    NvSession s = open("inst0");
    std::int32_t v = 0;  // no limit
    ASSERT_EQ(e.control(lan, 0, 0, 0x60000, 0, 4, &v), 0);
    ASSERT_EQ(e.control(lan, 0, 0, 0x60001, 0, 4, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_NE(query(s, "*IDN?\n").find("K2602B"), std::string::npos);
    // 0 seconds: the request goes out and the call does not wait for its reply. On
    // loopback the reply may already be there when the call looks, so a success is
    // possible too; a time-out must come without a report.
    v = 1;
    ASSERT_EQ(e.control(lan, 0, 0, 0x60000, 0, 4, &v), 0);
    // Dropping earlier reports makes the emptiness check below speak for this write alone.
    g_reports.clear();
    std::uint32_t n = 0;
    const int written = e.write(s, NV_FLAG_END, 1000, "*CLS\n", 5, &n);
    EXPECT_TRUE(written == 15 || written == 0) << written;
    EXPECT_TRUE(g_reports.empty());
    v = 5000;
    ASSERT_EQ(e.control(lan, 0, 0, 0x60000, 0, 4, &v), 0);
    // The write before may have been abandoned with its reply still on the way. This query must
    // nevertheless get its own answer.
    EXPECT_NE(query(s, "*IDN?\n").find("K2602B"), std::string::npos);
    e.close(s);
    e.close(lan);
}

TEST_F(LanNvtcpi, GatewayLockAcrossThreads) {
    start();
    NvSession intf = open("gpib0");
    NvSession dev = open("gpib0,1");
    ASSERT_EQ(e.lock(intf, 0, 2000), 0);
    // Locking gpib0 also holds off the device behind it. The limit of 2000 has to outlast the 200
    // ms check below, or the lock would return by itself.
    auto other = std::async(std::launch::async, [&] { return e.lock(dev, 0, 2000); });
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ASSERT_EQ(e.unlock(intf), 0);
    EXPECT_EQ(other.get(), 0);
    EXPECT_EQ(e.unlock(dev), 0);
    // Local lockout goes out as a send-command docmd.
    EXPECT_EQ(e.control(intf, 0, 1000, 0x020008, 0, 0, nullptr), 0);
    e.close(dev);
    e.close(intf);
}

TEST_F(LanNvtcpi, AbortEndsABlockedRead) {
    start();
    NvSession s = open("inst0");
    auto reader = std::async(std::launch::async, [&] {
        char buf[16];
        std::uint32_t n = 0;
        std::int32_t why = 0;
        return e.read(s, 0, 20000, 0, buf, sizeof buf, &n, &why);  // nothing was asked: waits
    });
    // This wait shows the read is really blocked before the abort is sent.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(e.abort(s), 0);
    // Five seconds is well below the read's own limit of 20000, so finishing in time is due to the
    // abort and not to a time-out.
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 23);  // the server's "abort" code
    e.close(s);
}

TEST_F(LanNvtcpi, NoServerGivesClientError) {
    // A port just taken from the system and given back: nothing listens there.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    // sin_port stays 0, so bind picks a free port and getsockname tells which one.
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    port = std::to_string(ntohs(sa.sin_port));
    cfg.server_port = port.c_str();
    NvSession s = 0;
    EXPECT_EQ(e.open(nullptr, -1, -1, 0, "127.0.0.1", "inst0", &cfg, &s), 3);
    // This has to be an ASSERT, because front() on an empty vector is undefined.
    ASSERT_FALSE(g_reports.empty());
    EXPECT_NE(g_reports.front().find("core connect failed"), std::string::npos);
}

}  // namespace
