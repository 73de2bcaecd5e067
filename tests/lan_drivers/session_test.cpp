// The session layer over a scripted protocol layer: argument checks, chunking,
// reads, LAN timeout rules, lock emulation and the control dispatcher.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lan_drivers/sesscore.h"
#include "lan_drivers/utils.h"

namespace zeta::lan {
namespace {

// One recorded protocol call. Operations fill in what they have: write its time, flags and length,
// read its time and requested size, docmd its length and command; the others leave the defaults.
// Enable and disable use the same fields for other values, as noted at each.
struct Call {
    std::string op;
    std::uint32_t time = 0;  ///< enable/disable: the procedure to call back
    std::int32_t flags = 0;  ///< enable/disable: the link
    std::uint32_t len = 0;   ///< enable/disable: the handle
    std::int32_t cmd = 0;    ///< enable/disable: the callback host address
};

// Stands in for the network under a real Driver. Each method that matters to a test adds a Call,
// so a test can check which requests went out, in what order and with what values. The public
// fields let a test change the replies.
struct FakeProtocol : Protocol {
    std::vector<Call> calls;
    std::vector<std::uint32_t> timeouts;  // every set_timeout value
    // Handed to the session layer by connect as the largest block the server takes; writes are cut
    // to this size.
    std::uint32_t max_recv = 4096;
    std::uint32_t read_extra = 0;         // bytes a read reply adds beyond the request
    int next_lid = 1;
    // Its address serves as a channel handle that is not null. Nothing here reads or writes
    // through it.
    int dummy = 0;
    int lock_result = 0;
    std::atomic<int> locks_sent{0};

    int create_sync(Driver&, LanServer& s) override { s.core = &dummy; calls.push_back({"create_sync"}); return 0; }
    int create_async(Driver&, LanServer& s) override { s.abort = &dummy; calls.push_back({"create_async"}); return 0; }
    bool set_timeout(void*, std::uint32_t sec) override { timeouts.push_back(sec); return true; }
    void destroy(LanServer& s) override { s.core = s.abort = nullptr; calls.push_back({"destroy"}); }
    // Link ids count up from 1 and are not used again. The address fields come from the real
    // parser, so sessions on gpib0 and gpib0,7 are told apart just as they are with a real
    // protocol.
    int connect(Driver&, LanServer&, std::int32_t, const std::string& dev, LinkInfo* out) override {
        out->link_id = next_lid++;
        out->fields = address_fields_from_device(dev);
        out->max_recv_size = max_recv;
        calls.push_back({"connect"});
        return 0;
    }
    int disconnect(Driver&, LanServer&, std::int32_t) override { calls.push_back({"disconnect"}); return 0; }
    int write(Driver&, LanServer&, std::int32_t, std::uint32_t t, std::int32_t f, const std::uint8_t*,
              std::uint32_t len, std::uint32_t* w) override {
        calls.push_back({"write", t, f, len});
        *w = len;
        return 0;
    }
    int read(Driver&, LanServer&, std::int32_t, std::int32_t, std::uint32_t t, std::int32_t, std::uint8_t* buf,
             std::uint32_t req, std::uint32_t* got, std::int32_t* reason) override {
        calls.push_back({"read", t, 0, req});
        // Short replies force the caller to loop. The reason is NV_REASON_REQCNT when the request
        // was met in full (3 bytes or fewer asked for) and 0 otherwise, which tells the caller to
        // go on.
        const std::uint32_t n = req < 3 ? req : 3;  // three bytes per reply
        std::memset(buf, 'x', n);
        *got = n + read_extra;
        *reason = n == req ? NV_REASON_REQCNT : 0;
        return 0;
    }
    int generic(Driver&, LanServer&, GenericOp op, std::int32_t, std::int32_t, std::uint32_t) override {
        // Indexed by the value of GenericOp, so the names must stand in the order of that
        // enumeration.
        static const char* names[] = {"trigger", "clear", "remote", "local"};
        calls.push_back({names[static_cast<int>(op)]});
        return 0;
    }
    int readstb(Driver&, LanServer&, std::int32_t, std::int32_t, std::uint32_t, std::uint8_t* stb) override {
        *stb = 0x42;
        return 0;
    }
    int lock(Driver&, LanServer&, std::int32_t, std::int32_t, std::uint32_t t) override {
        calls.push_back({"lock", t});
        ++locks_sent;
        return lock_result;
    }
    int unlock(Driver&, LanServer&, std::int32_t) override { calls.push_back({"unlock"}); return 0; }
    int docmd(Driver&, LanServer&, std::int32_t, std::int32_t, std::uint32_t, std::int32_t cmd, bool, std::int32_t,
              std::uint32_t len, std::uint8_t*) override {
        calls.push_back({"docmd", 0, 0, len, cmd});
        return 0;
    }
    int abort(Driver&, LanServer&, std::int32_t) override { calls.push_back({"abort"}); return 0; }
    int set_intr_cond(Driver&, LanSession&, std::int32_t, std::int32_t) override { return 8; }
    std::uint32_t callback_program() const override { return 0x0607AE; }
    // In network byte order, as a socket address holds it. The handler test expects the same
    // address in host order in the enable request, so the conversion lies between the two.
    std::optional<std::uint32_t> local_address(LanServer&) override { return htonl(0x7F000001); }
    int enable_callback(Driver&, LanServer&, std::int32_t lid, bool enable, const CallbackRecord& rec,
                        std::uint32_t handle) override {
        // The procedure goes into time, the link into flags, the handle into len and the host
        // address into cmd.
        calls.push_back(
            {enable ? "enable" : "disable", rec.proc_num, lid, handle, static_cast<std::int32_t>(rec.host_addr)});
        return 0;
    }
    int control_specific(Driver&, LanSession&, std::int32_t, std::uint32_t, std::int32_t, std::int32_t, std::int32_t,
                         std::uint8_t*) override {
        calls.push_back({"specific"});
        return 0;
    }
    // Counts since the last calls.clear(), not since the start of the test.
    std::size_t count(const std::string& op) const {
        std::size_t n = 0;
        for (const auto& c : calls) n += c.op == op;
        return n;
    }
};

// Filled by sink, the hook through which the driver reports its error texts. SetUp empties it
// after the hooks are set, so each test starts with no reports.
std::vector<std::string> g_reports;
void sink(const char* text) { g_reports.emplace_back(text); }

class LanSession : public ::testing::Test {
protected:
    void SetUp() override {
        auto p = std::make_unique<FakeProtocol>();
        // Taken before the move. The driver owns the protocol from then on, and this pointer is
        // good for as long as the driver lives.
        fake = p.get();
        driver = std::make_unique<Driver>(std::move(p));
        // No register or state hook here; a test about those installs its own set.
        NvHooks h{nullptr, nullptr, sink};
        driver->set_hooks(&h);
        g_reports.clear();
    }
    // Without rc the open is expected to succeed; with rc the result goes to the caller unchecked.
    // The session starts at 0, which the tests take to mean that none was opened.
    NvSession open(const char* host, const char* dev, int* rc = nullptr) {
        NvSession s = 0;
        int r = driver->open(-1, -1, 0, host, dev, &config, &s);
        if (rc) *rc = r;
        else EXPECT_EQ(r, 0);
        return s;
    }
    // Passed to each open, so a test that wants another setting, such as the client timeout, must
    // change it before opening. The 7 comes back as unit_word of the session.
    NvConfig config{7, nullptr, nullptr, nullptr, nullptr, nullptr};
    FakeProtocol* fake = nullptr;
    std::unique_ptr<Driver> driver;
};

// The table and the lookup must agree for all 15 entries. A number outside the table gets the
// general text and not a null pointer.
TEST(LanErrors, EveryNumberHasItsText) {
    std::size_t n = 0;
    const LanErrorInfo* t = lan_error_table(&n);
    ASSERT_EQ(n, 15u);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_STRNE(t[i].message, "");
        EXPECT_STREQ(lan_error_text(static_cast<int>(t[i].number)), t[i].message);
    }
    EXPECT_STREQ(lan_error_text(1234), "server error");
}

TEST(LanAddressFields, FromDeviceNames) {
    // Expected values are type, kind, primary and secondary. An interface alone has kind 1 and
    // gets kind 2 once an address follows: gpib0 against gpib0,5. Names that are not recognised
    // give 0, 0, -2, -1. Case matters, and text after inst0 spoils the name, while text after a
    // gpib address is ignored: gpib1,-4x has primary -4.
    struct Case { const char* dev; AddressFields f; } cases[] = {
        {"inst0", {9, 2, -1, -1}}, {"inst", {9, 2, -1, -1}}, {"inst0x", {0, 0, -2, -1}},
        {"gpib0", {1, 1, -1, -1}}, {"gpib0,5", {1, 2, 5, -1}}, {"gpib0,5,3", {1, 2, 5, 3}},
        {"vxi0", {2, 2, -1, -1}}, {"vxi0,24", {2, 2, 24, -1}}, {"", {0, 0, -2, -1}},
        {"GPIB0", {0, 0, -2, -1}}, {"gpib0;1", {0, 0, -2, -1}}, {"gpib1,-4x", {1, 2, -4, -1}},
    };
    for (const auto& c : cases) {
        const auto f = address_fields_from_device(c.dev);
        EXPECT_EQ(f.type, c.f.type) << c.dev;
        EXPECT_EQ(f.kind, c.f.kind) << c.dev;
        EXPECT_EQ(f.primary, c.f.primary) << c.dev;
        EXPECT_EQ(f.secondary, c.f.secondary) << c.dev;
    }
}

TEST(LanNumbers, AutomaticBaseAndDottedAddresses) {
    // A leading zero selects base 8 and 0x selects base 16, as in C, so 010 is eight and not ten.
    EXPECT_EQ(parse_number_text("010"), 8);
    EXPECT_EQ(parse_number_text("0x10"), 16);
    EXPECT_EQ(parse_number_text("25"), 25);
    // The result is an optional, which lets a text that is no number differ from a text that says
    // 0.
    EXPECT_FALSE(parse_number_text(nullptr));
    EXPECT_FALSE(parse_number_text("abc"));
    EXPECT_TRUE(parse_dotted_ipv4("10.1.2.3"));
    EXPECT_FALSE(parse_dotted_ipv4("localhost"));
}

TEST_F(LanSession, OpenArgumentChecks) {
    NvSession s = 0;
    // The arguments are primary, secondary, a third that must be 0 here, host and device. Each
    // refused open differs from a good one in one of them, so the number returned belongs to that
    // argument.
    EXPECT_EQ(driver->open(-1, 5, 0, "127.0.0.1", "inst0", &config, &s), 21);
    EXPECT_EQ(g_reports.back(), "ilan<> Error 21, secondary address specified, invalid for LAN");
    EXPECT_EQ(driver->open(3, -1, 0, "127.0.0.1", "inst0", &config, &s), 21);
    EXPECT_EQ(g_reports.back(), "ilan<> Error 21, primary address invalid for LAN");
    EXPECT_EQ(driver->open(-1, -1, 1, "127.0.0.1", "inst0", &config, &s), 21);
    // A primary of -3 is let through, unlike 3. This is the one open in the test that succeeds.
    EXPECT_EQ(driver->open(-3, -1, 0, "127.0.0.1", "inst0", &config, &s), 0);
    // An empty device name is refused, although a null one is accepted and then stored as an empty
    // name.
    EXPECT_EQ(driver->open(-1, -1, 0, "127.0.0.1", "", &config, &s), 21);
    EXPECT_EQ(driver->open(-1, -1, 0, nullptr, "inst0", &config, &s), 21);
    EXPECT_EQ(driver->open(-1, -1, 0, "", "inst0", &config, &s), 21);
    // Names ending in .invalid are reserved and never resolve, so this gives the error for an
    // unknown host without depending on the network.
    EXPECT_EQ(driver->open(-1, -1, 0, "no-such-host.invalid", "inst0", &config, &s), 2);
    // The refused opens must leave no session behind; the one counted is the open with -3.
    EXPECT_EQ(driver->session_count(), 1u);
}

TEST_F(LanSession, LanInterfaceSession) {
    // Null for both host and device opens the LAN interface itself. It has no server and no link,
    // so operations on an instrument return 8 while abort and close succeed.
    NvSession s = open(nullptr, nullptr);
    ASSERT_NE(s, 0u);
    auto rec = driver->find(s);
    EXPECT_EQ(rec->unit_word, 7);
    std::uint32_t n = 0;
    std::int32_t why = 0;
    char buf[4];
    EXPECT_EQ(driver->write(s, 0, 0, "x", 1, &n), 8);
    EXPECT_EQ(driver->read(s, 0, 0, 0, buf, 4, &n, &why), 8);
    EXPECT_EQ(driver->lock(s, 0, 0), 8);
    EXPECT_EQ(driver->unlock(s), 8);
    EXPECT_EQ(driver->control(s, 0, 0, 1, 0, 0, buf), 8);
    EXPECT_EQ(driver->abort(s), 0);
    // Shows that the refusals were decided in the session layer and nothing was asked of the
    // protocol.
    EXPECT_TRUE(fake->calls.empty());
    EXPECT_EQ(driver->close(s), 0);
    EXPECT_EQ(driver->write(s, 0, 0, "x", 1, &n), 4);  // the token is gone
}

TEST_F(LanSession, NullDeviceMeansEmptyNameAndSharedServers) {
    NvSession a = open("127.0.0.1", nullptr);
    EXPECT_EQ(driver->find(a)->device, "");
    EXPECT_EQ(driver->find(a)->primary, -2);
    // Same address, so the second session shares the server record and its two channels. Each
    // session still has a link of its own, hence one destroy but two disconnects at the end.
    NvSession b = open("127.0.0.1", "inst0");
    EXPECT_EQ(driver->server_count(), 1u);
    EXPECT_EQ(fake->count("create_sync"), 1u);
    EXPECT_EQ(fake->count("create_async"), 1u);
    driver->close(a);
    // The server must outlive its first session: b still uses the channels. Closing b is what
    // destroys them.
    EXPECT_EQ(fake->count("destroy"), 0u);
    EXPECT_EQ(driver->server_count(), 1u);
    driver->close(b);
    EXPECT_EQ(fake->count("destroy"), 1u);
    EXPECT_EQ(driver->server_count(), 0u);
    EXPECT_EQ(fake->count("disconnect"), 2u);
}

TEST_F(LanSession, DottedAddressWithoutNameIsUsedAsIs) {
    // 192.0.2.77 has no name anywhere; it must still be reachable.
    NvSession s = open("192.0.2.77", "inst0");
    ASSERT_NE(s, 0u);
    EXPECT_EQ(driver->find(s)->server->address, *parse_dotted_ipv4("192.0.2.77"));
    NvSession t = open("localhost", "inst0");
    EXPECT_EQ(driver->find(t)->server->address, *parse_dotted_ipv4("127.0.0.1"));
    EXPECT_EQ(driver->server_count(), 2u);
}

TEST_F(LanSession, ChunkedWriteEndOnlyOnLastChunk) {
    NvSession s = open("127.0.0.1", "inst0");
    std::vector<char> data(10000, 'a');
    std::uint32_t n = 0;
    // Drops the calls made by the open, so that the indexes below start at the first write.
    fake->calls.clear();
    ASSERT_EQ(driver->write(s, NV_FLAG_END | 1, 1000, data.data(), 10000, &n), 0);
    EXPECT_EQ(n, 10000u);
    ASSERT_EQ(fake->calls.size(), 3u);
    // 10000 bytes at 4096 to a chunk: 4096 + 4096 + 1808. END may go with the last one alone,
    // because an instrument would take an earlier END for the end of the message. The other flag
    // bit goes with each chunk.
    const std::uint32_t lens[] = {4096, 4096, 1808};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fake->calls[i].len, lens[i]);
        EXPECT_EQ(fake->calls[i].flags & NV_FLAG_END, i == 2 ? NV_FLAG_END : 0);
        EXPECT_EQ(fake->calls[i].flags & 1, 1);
    }
}

TEST_F(LanSession, ReadsLoopAndZeroLength) {
    NvSession s = open("127.0.0.1", "inst0");
    char buf[10];
    std::uint32_t n = 99;
    std::int32_t why = 99;
    fake->calls.clear();
    // A read of no bytes is answered by the session layer itself: count 0, reason 1 and no request
    // to the server. The starting values of 99 show that both outputs are written.
    EXPECT_EQ(driver->read(s, 0, 0, 0, buf, 0, &n, &why), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(why, 1);
    EXPECT_TRUE(fake->calls.empty());
    EXPECT_EQ(driver->read(s, 0, 0, 0, buf, 10, &n, &why), 0);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(why, NV_REASON_REQCNT);
    ASSERT_EQ(fake->calls.size(), 4u);  // 3 + 3 + 3 + 1, each asking for the rest
    EXPECT_EQ(fake->calls[0].len, 10u);
    EXPECT_EQ(fake->calls[3].len, 1u);
    fake->read_extra = 5;  // a reply claiming more than was asked for
    // The first reply claims 3 + 5 = 8 bytes of the 10, which still fits. The second is asked for
    // the remaining 2 and claims 7; accepting that would count bytes beyond the caller's buffer,
    // so the read fails with 9.
    EXPECT_EQ(driver->read(s, 0, 0, 0, buf, 10, &n, &why), 9);
}

TEST_F(LanSession, LanTimeoutGrowsOnlyWhileAutomatic) {
    NvSession lan = open(nullptr, nullptr);
    NvSession s = open("127.0.0.1", "inst0");
    EXPECT_EQ(driver->current_lan_timeout(), 25u);
    std::uint32_t n = 0;
    driver->write(s, 0, 3500, "x", 1, &n);
    // The time is rounded up to whole seconds and 25 are added: 3500 ms gives 4 + 25 = 29. The
    // next write would need 2 + 25 = 27, less than the present value, so nothing changes.
    EXPECT_EQ(driver->current_lan_timeout(), 29u);
    EXPECT_EQ(fake->timeouts.back(), 29u);
    driver->write(s, 0, 2000, "x", 1, &n);
    EXPECT_EQ(driver->current_lan_timeout(), 29u);
    driver->write(s, 0, 0, "x", 1, &n);  // client timeout 120 s
    // Time 0 stands for the client timeout: 120 + 25 = 145 seconds for the LAN and 120000 ms in
    // the request itself.
    EXPECT_EQ(driver->current_lan_timeout(), 145u);
    EXPECT_EQ(fake->calls.back().time, 120000u);

    // Values are set and read back in milliseconds but kept in whole seconds, rounded up: 1500
    // returns as 2000. The values 0 and 1 come back unchanged. The order matters, since the last
    // row leaves 4 seconds in force for the checks below.
    struct Case { std::int32_t set, get; } cases[] = {{1, 1}, {0, 0}, {1500, 2000}, {4000, 4000}};
    for (const auto& c : cases) {
        std::int32_t v = c.set;
        ASSERT_EQ(driver->control(lan, 0, 0, 0x60000, 0, 4, &v), 0);
        ASSERT_EQ(driver->control(lan, 0, 0, 0x60001, 0, 4, &v), 0);
        EXPECT_EQ(v, c.get) << c.set;
    }
    std::int32_t neg = -5;
    // Two different refusals: 5 for a negative value, and 8 because an instrument session does not
    // have this control at all.
    EXPECT_EQ(driver->control(lan, 0, 0, 0x60000, 0, 4, &neg), 5);
    EXPECT_EQ(driver->control(s, 0, 0, 0x60000, 0, 4, &neg), 8);
    // Explicit: later I/O times change nothing, and time 0 goes out as no limit.
    driver->write(s, 0, 60000, "x", 1, &n);
    EXPECT_EQ(driver->current_lan_timeout(), 4u);
    driver->write(s, 0, 0, "x", 1, &n);
    EXPECT_EQ(fake->calls.back().time, 0u);
}

TEST_F(LanSession, ClientTimeoutZeroMakesItInfinite) {
    // Set before the open, which is when the configuration is handed over.
    config.client_timeout = "0";
    NvSession s = open("127.0.0.1", "inst0");
    std::uint32_t n = 0;
    driver->write(s, 0, 0, "x", 1, &n);
    EXPECT_EQ(driver->current_lan_timeout(), kInfiniteSeconds);
    // A finite time must not bring an infinite limit down again, just as a smaller one does not
    // lower a larger.
    driver->write(s, 0, 90000, "x", 1, &n);
    EXPECT_EQ(driver->current_lan_timeout(), kInfiniteSeconds);
}

TEST_F(LanSession, NestedLocksAndUnlockWithoutLock) {
    NvSession s = open("127.0.0.1", "inst0");
    EXPECT_EQ(driver->unlock(s), 12);
    ASSERT_EQ(driver->lock(s, 0, 0), 0);
    EXPECT_EQ(fake->calls.back().time, 120000u);  // time 0: the client timeout
    // The second lock by the same session raises a count and sends nothing. The server sees one
    // lock, and one unlock when the count is back at 0; a further unlock returns 12.
    ASSERT_EQ(driver->lock(s, 0, 0), 0);
    EXPECT_EQ(fake->count("lock"), 1u);
    EXPECT_EQ(driver->unlock(s), 0);
    EXPECT_EQ(fake->count("unlock"), 0u);
    EXPECT_EQ(driver->unlock(s), 0);
    EXPECT_EQ(fake->count("unlock"), 1u);
    EXPECT_EQ(driver->unlock(s), 12);
}

TEST_F(LanSession, GatewayLockBlocksOtherThreadsOnly) {
    // gpib0 is the interface and gpib0,7 a device behind it. A lock on the interface holds up
    // locks on the device when they come from another thread.
    NvSession intf = open("127.0.0.1", "gpib0");
    NvSession dev = open("127.0.0.1", "gpib0,7");
    ASSERT_EQ(driver->lock(intf, 0, 0), 0);
    // Same thread: the device behind the interface is not held back.
    ASSERT_EQ(driver->lock(dev, 0, 0), 0);
    ASSERT_EQ(driver->unlock(dev), 0);
    // Another thread waits until the interface is unlocked.
    auto other = std::async(std::launch::async, [&] { return driver->lock(dev, 0, 0); });
    // 200 ms without a result is taken as proof that the lock is waiting. The interface must be
    // unlocked before other.get(), or this thread would wait for a lock that it is itself holding
    // up.
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ASSERT_EQ(driver->unlock(intf), 0);
    EXPECT_EQ(other.get(), 0);
    // Taken on the other thread and released on this one: the lock belongs to the session.
    EXPECT_EQ(driver->unlock(dev), 0);
}

TEST_F(LanSession, SameDeviceLockTimesOut) {
    NvSession a = open("127.0.0.1", "inst0");
    NvSession b = open("127.0.0.1", "inst0");
    NvSession lan = open(nullptr, nullptr);
    // An explicit limit of one second. With the automatic one, a lock with time 0 would use the
    // client timeout of 120 seconds and hold the test up that long.
    std::int32_t ms = 1000;
    ASSERT_EQ(driver->control(lan, 0, 0, 0x60000, 0, 4, &ms), 0);
    ASSERT_EQ(driver->lock(a, 0, 0), 0);
    EXPECT_EQ(driver->lock(b, 0, 0), 15);  // even from the same thread
    // The lock for b was refused inside the session layer, so the server was asked once, for a.
    EXPECT_EQ(fake->count("lock"), 1u);
}

TEST_F(LanSession, ControlDispatch) {
    NvSession lan = open(nullptr, nullptr);
    NvSession s = open("127.0.0.1", "inst0");
    std::uint8_t buf[16] = {};
    EXPECT_EQ(driver->control(s, 0, 0, 1, 0, 0, buf), 0);
    EXPECT_EQ(driver->control(s, 0, 0, 10, 0, 0, buf), 0);
    EXPECT_EQ(driver->control(s, 0, 0, 11, 0, 0, buf), 0);
    // Controls 1, 10 and 11 each become one generic request. The sum does not say which code
    // belongs to which operation.
    EXPECT_EQ(fake->count("trigger") + fake->count("local") + fake->count("remote"), 3u);
    EXPECT_EQ(driver->control(s, 0, 0, 3, 0, 1, buf), 0);
    EXPECT_EQ(buf[0], 0x42);
    EXPECT_EQ(driver->control(s, 0, 0, 4, 0, 0, buf), 8);
    // Starts at -1 to show that control 13 writes the value 0 and does not merely succeed.
    std::int32_t v = -1;
    EXPECT_EQ(driver->control(s, 0, 0, 13, 0, 4, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(driver->control(lan, 0, 0, 0x60002, 0, 16, buf), 8);
    // The size has to cover the terminating zero as well: 9 characters and 1 make 10.
    EXPECT_EQ(driver->control(s, 0, 0, 0x60002, 0, 9, buf), 5);  // "127.0.0.1" needs 10
    EXPECT_EQ(driver->control(s, 0, 0, 0x60002, 0, 10, buf), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "127.0.0.1");
    EXPECT_EQ(driver->control(s, 0, 0, 0x60001, 0, 4, buf), 8);
    // A code that the dispatcher passes on to the protocol's own control_specific.
    EXPECT_EQ(driver->control(s, 0, 0, 0x020001, 0, 0, buf), 0);
    EXPECT_EQ(fake->count("specific"), 1u);
}

// The switch most recently handed to the hook. It is kept on removal as well, so g_hook_calls is
// what tells the two apart.
NvEnableFn g_switch = nullptr;
std::vector<int> g_hook_calls;  // +1 registered, -1 unregistered
void register_hook(NvEnableFn fn, int reg) {
    g_switch = fn;
    g_hook_calls.push_back(reg ? 1 : -1);
}
void state_hook(int* enabled) { *enabled = 1; }
// The driver tells an installation from a removal by whether the handler is null, so for these
// tests a handler with an empty body is enough.
void nothing(NvSession, intptr_t) {}
void nothing_intr(NvSession, intptr_t, std::int32_t, std::int32_t) {}

// What each installation and removal asks of the server, per kind of session,
// and how the handler count drives the core's hooks.
TEST_F(LanSession, HandlersAskForTheirProceduresAndDriveTheHooks) {
    NvHooks h{register_hook, state_hook, sink};
    driver->set_hooks(&h);
    g_hook_calls.clear();
    NvSession lan = open(nullptr, nullptr);
    NvSession s = open("127.0.0.1", "inst0");
    // Returns the enable and disable requests since the last use, each with its procedure number,
    // and clears the record. Each comparison thus sees just the step before it; anything else to
    // be read from calls must be read first.
    auto enables = [&] {
        std::vector<std::pair<std::string, std::uint32_t>> out;
        for (const auto& c : fake->calls)
            if (c.op == "enable" || c.op == "disable") out.emplace_back(c.op, c.time);
        fake->calls.clear();
        return out;
    };
    using E = std::vector<std::pair<std::string, std::uint32_t>>;
    fake->calls.clear();
    // Nothing installed yet: removals send nothing and start nothing.
    EXPECT_EQ(driver->set_srq_handler(s, nullptr, 0), 0);
    EXPECT_EQ(driver->set_intr_handler(s, nullptr, 0), 0);
    EXPECT_EQ(enables(), E{});
    EXPECT_EQ(driver->callback_port(), 0);
    // The LAN interface session takes an interrupt handler and does nothing with it.
    EXPECT_EQ(driver->set_intr_handler(lan, nothing_intr, 1), 0);
    EXPECT_EQ(driver->handler_count(), 0);
    EXPECT_TRUE(g_hook_calls.empty());

    ASSERT_EQ(driver->set_srq_handler(s, nothing, 1), 0);
    ASSERT_EQ(driver->set_intr_handler(s, nothing_intr, 2), 0);
    EXPECT_EQ(driver->handler_count(), 2);
    // Two handlers, one registration: the hook is called when the count leaves 0 and again when it
    // returns to 0, not for each handler.
    EXPECT_EQ(g_hook_calls, std::vector<int>{1});
    EXPECT_NE(driver->callback_port(), 0);
    const auto handle = driver->find(s)->handle;
    // Has to come before enables(), which empties calls.
    for (const auto& c : fake->calls) {
        if (c.op != "enable") continue;
        EXPECT_EQ(c.len, handle);
        EXPECT_EQ(c.cmd, 0x7F000001);  // the core channel's local address, in host order
    }
    // Procedure 30 is asked for service requests and 31 for interrupts.
    EXPECT_EQ(enables(), (E{{"enable", 30}, {"enable", 31}}));
    // The LAN interface session: special connections only for servers with instrument sessions.
    ASSERT_EQ(driver->set_srq_handler(lan, nothing, 3), 0);
    // The handler on the interface session needs a link of its own to each server in use. There is
    // one server, hence one connection and one more enable for procedure 30.
    EXPECT_EQ(driver->special_count(), 1u);
    EXPECT_EQ(enables(), (E{{"enable", 30}}));
    ASSERT_EQ(driver->set_srq_handler(lan, nullptr, 0), 0);
    EXPECT_EQ(driver->special_count(), 0u);
    EXPECT_EQ(enables(), (E{{"disable", 30}}));
    ASSERT_EQ(driver->set_intr_handler(s, nullptr, 0), 0);
    ASSERT_EQ(driver->set_srq_handler(s, nullptr, 0), 0);
    // The requests follow the order of removal here, interrupt first. When a close removes both,
    // the service request handler goes first, as the last comparison shows.
    EXPECT_EQ(enables(), (E{{"disable", 31}, {"disable", 30}}));
    EXPECT_EQ(g_hook_calls, (std::vector<int>{1, -1}));
    EXPECT_EQ(driver->callback_port(), 0);
    // Closing a session removes both handlers: both disables go out.
    ASSERT_EQ(driver->set_srq_handler(s, nothing, 1), 0);
    ASSERT_EQ(driver->set_intr_handler(s, nothing_intr, 2), 0);
    fake->calls.clear();
    driver->close(s);
    EXPECT_EQ(enables(), (E{{"disable", 30}, {"disable", 31}}));
    EXPECT_EQ(driver->handler_count(), 0);
    driver->close(lan);
}

}  // namespace
}  // namespace zeta::lan
