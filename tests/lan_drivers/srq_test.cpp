// Service requests and interrupts over real traffic, built twice: once with the
// VXI-11 layer against the simulator's VXI-11 server, once with the older LAN
// RPC layer against its server of that protocol. Each build's driver runs its own
// callback service; the analyzers raise service requests as analyzers do
// (message available, operation complete after a sweep).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <future>
#include <deque>
#include <optional>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lan_drivers/sesscore.h"

#if ZETA_LAN_OLDER
#include "lan_drivers/lanrpc/lancore.h"
#include "simulator/lanrpc/lanrpc_server.h"
namespace simns = zeta::sim::lanrpc;
// Lets the shared tests choose their expectations at run time where the two protocols differ, such
// as for procedure 31.
constexpr bool kOlder = true;
// The program number the driver's callback service answers to in this build. A call made with any
// other number is refused.
constexpr std::uint32_t kCallbackProgram = 0x0607AE;
std::unique_ptr<zeta::lan::Protocol> make_protocol() { return std::make_unique<zeta::lan::lanrpc::LanRpcProtocol>(); }
#else
#include "lan_drivers/vxi11/std_lancore.h"
#include "simulator/vxi11/vxi11_server.h"
namespace simns = zeta::sim::vxi11;
constexpr bool kOlder = false;
constexpr std::uint32_t kCallbackProgram = 0x0607B1;
std::unique_ptr<zeta::lan::Protocol> make_protocol() { return std::make_unique<zeta::lan::vxi11::Vxi11Protocol>(); }
#endif

namespace zeta::lan {
namespace {

using namespace std::chrono_literals;

// The driver can report from its callback thread while a test searches the list, so both sides
// take this lock.
std::mutex g_reports_mutex;
std::vector<std::string> g_reports;
void sink(const char* text) {
    std::lock_guard<std::mutex> g(g_reports_mutex);
    g_reports.emplace_back(text);
}
bool reported(const std::string& part) {
    std::lock_guard<std::mutex> g(g_reports_mutex);
    for (const auto& r : g_reports)
        if (r.find(part) != std::string::npos) return true;
    return false;
}

// The core's side of the hooks: what the driver registered, and the delivery state.
std::mutex g_hook_mutex;
// Null while no handler is installed. A test calls it as the core would: 0 holds delivery back and
// 1 lets it go on.
NvEnableFn g_registered = nullptr;
// Counts removals as well as registrations, so one full cycle makes 2.
int g_register_calls = 0;
// What state_hook answers. A test that wants delivery held from the start must set it before
// installing its handler.
int g_enabled = 1;
void register_hook(NvEnableFn fn, int reg) {
    std::lock_guard<std::mutex> g(g_hook_mutex);
    g_registered = reg ? fn : nullptr;
    ++g_register_calls;
}
void state_hook(int* enabled) {
    std::lock_guard<std::mutex> g(g_hook_mutex);
    *enabled = g_enabled;
}

/// What handlers saw.
struct Seen {
    // Handlers receive the address of a Seen as their argument and write to it from another
    // thread. The object lives on the test's stack, so the handler has to be removed or its
    // session closed before the test returns.
    std::mutex m;
    std::condition_variable cv;
    std::vector<NvSession> sessions;
    std::vector<std::pair<std::int32_t, std::int32_t>> interrupts;  // reason, value
    // Time on_srq spends before it records anything. Set it before the handler is installed; from
    // then on the handler's thread reads it.
    std::chrono::milliseconds handler_delay{0};
    std::atomic<bool> in_handler{false};

    // Waits for a total since the start, with both kinds counted together, so a second event is
    // awaited with n = 2. The condition is tested under the lock before waiting, and an event that
    // came earlier is not missed.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, limit, [&] { return sessions.size() + interrupts.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard<std::mutex> g(m);
        return sessions.size() + interrupts.size();
    }
};

void on_srq(NvSession s, intptr_t arg) {
    auto* seen = reinterpret_cast<Seen*>(arg);
    // Raised before the delay and lowered after the session is recorded. A test that sees it false
    // after a close, with the session counted, knows that the handler ran to its end.
    seen->in_handler = true;
    std::this_thread::sleep_for(seen->handler_delay);
    {
        std::lock_guard<std::mutex> g(seen->m);
        seen->sessions.push_back(s);
    }
    seen->in_handler = false;
    seen->cv.notify_all();
}

void on_intr(NvSession, intptr_t arg, std::int32_t reason, std::int32_t value) {
    auto* seen = reinterpret_cast<Seen*>(arg);
    {
        std::lock_guard<std::mutex> g(seen->m);
        seen->interrupts.emplace_back(reason, value);
    }
    seen->cv.notify_all();
}

/// The first address of this machine that is not a loopback address.
[[maybe_unused]] std::optional<std::string> own_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    // Stops at the first address that fits. Entries without an address have a null ifa_addr, which
    // must be tested before its family is read.
    for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) ||
            !(i->ifa_flags & IFF_UP))
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        // Copies the text, so the list can be freed before the function returns.
        found = text;
    }
    freeifaddrs(list);
    return found;
}

/// A raw ONC RPC call to the driver's callback service, record-marked, with any
/// program, procedure and argument bytes; the reply's accept state, or -1 when none came.
int raw_call(std::uint16_t port, std::uint32_t prog, std::uint32_t proc, const std::vector<std::uint8_t>& args,
             bool expect_reply = true) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Gives -2 when nothing accepts the connection, kept apart from -1 for a service that is there
    // but sends no answer.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -2;
    }
    std::vector<std::uint8_t> m;
    auto put = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) m.push_back(static_cast<std::uint8_t>(v >> s));
    };
    // Holds the place of the record mark, which can be filled in once the length is known.
    put(0);
    // The ten words of a call: xid, CALL, RPC version 2, program, program version 1, procedure,
    // and an empty credential and verifier of two words each.
    for (std::uint32_t v : {0x1234u, 0u, 2u, prog, 1u, proc, 0u, 0u, 0u, 0u}) put(v);
    m.insert(m.end(), args.begin(), args.end());
    // The length leaves out the mark itself. A call without arguments is 44 bytes with its mark
    // and gets 0x80000028, that is 40 bytes in a last fragment.
    const std::uint32_t mark = 0x80000000u | static_cast<std::uint32_t>(m.size() - 4);
    for (int k = 0; k < 4; ++k) m[k] = static_cast<std::uint8_t>(mark >> (24 - 8 * k));
    [[maybe_unused]] auto sent = ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
    int result = -1;
    if (expect_reply) {
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::uint8_t reply[64];
        std::size_t got = 0;
        // Collects at least 28 bytes, because a reply may come in parts. Each recv gives up after
        // 2 seconds, and the result then stays -1.
        for (ssize_t n; got < 28 && (n = ::recv(fd, reply + got, sizeof reply - got, 0)) > 0;) got += n;
        // Bytes 24 to 27 hold the accept state after six words of four bytes. Its values are
        // small, so the lowest byte, number 27, is enough.
        if (got >= 28) result = reply[27];  // accept state, after mark, xid, REPLY, ACCEPTED, verifier
    } else {
        // Gives the service time to read the call before the connection is closed. Whether an
        // answer came is not checked here, and the result is -1.
        std::this_thread::sleep_for(200ms);
    }
    ::close(fd);
    return result;
}

// XDR variable-length bytes: a length word, the data, then zeros up to a whole word. Six bytes
// become 4 + 6 + 2 = 12. The length is written into one byte, so the input may be at most 255
// bytes long.
std::vector<std::uint8_t> opaque(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> out = {0, 0, 0, static_cast<std::uint8_t>(bytes.size())};
    out.insert(out.end(), bytes.begin(), bytes.end());
    while (out.size() % 4) out.push_back(0);
    return out;
}

// Procedure 31's arguments: a handle no record has, reason 1, value 2.
std::vector<std::uint8_t> interrupt_args() {
    auto a = opaque({0x7f, 0, 0, 9});
    // Two words behind the handle, both with the highest byte first: the reason and the value.
    for (std::uint8_t b : {0, 0, 0, 1, 0, 0, 0, 2}) a.push_back(b);
    return a;
}

class LanSrq : public ::testing::Test {
protected:
    void SetUp() override {
        // A new driver for each test, while the globals above are shared and therefore reset here.
        driver = std::make_unique<Driver>(make_protocol());
        NvHooks h{register_hook, state_hook, sink};
        driver->set_hooks(&h);
        std::lock_guard<std::mutex> g(g_reports_mutex);
        g_reports.clear();
        g_enabled = 1;
        g_registered = nullptr;
        g_register_calls = 0;
    }
    // Runs after the test's body, when servers held in its local variables are gone already. A
    // test that needs a server for closing has to close its sessions itself.
    void TearDown() override { driver.reset(); }

    // Starts a simulator server with the given number of analyzers. On failure it returns null and
    // records the server's own error text. An address to listen on can be given in the older
    // build.
    std::unique_ptr<simns::Server> start(std::size_t analyzers = 1, const std::string& listen = "") {
        simns::ServerConfig config;
        for (std::size_t i = 0; i < analyzers; ++i) config.instruments.push_back({sim::Instrument::create({}), -1});
#if ZETA_LAN_OLDER
        if (!listen.empty()) config.listen_address = listen;
#else
        EXPECT_TRUE(listen.empty()) << "the VXI-11 server listens on loopback only";
#endif
        std::string error;
        auto s = simns::Server::start(config, &error);
        EXPECT_TRUE(s) << error;
        return s;
    }
    NvSession open(const simns::Server& srv, const char* dev, const char* host = "127.0.0.1") {
        ports.push_back(std::to_string(srv.core_port()));
        NvConfig cfg{0, nullptr, nullptr, nullptr, ports.back().c_str(), nullptr};
        NvSession s = 0;
        EXPECT_EQ(driver->open(-1, -1, 0, host, dev, &cfg, &s), 0) << dev;
        return s;
    }
    NvSession open_lan() {
        NvConfig cfg{0, nullptr, nullptr, nullptr, nullptr, nullptr};
        NvSession s = 0;
        EXPECT_EQ(driver->open(-1, -1, 0, nullptr, nullptr, &cfg, &s), 0);
        return s;
    }
    void send(NvSession s, const std::string& text) {
        std::uint32_t n = 0;
        // Ends the message with END and allows 5 seconds. The ASSERT needs a function returning
        // void, so the caller goes on after a failure.
        ASSERT_EQ(driver->write(s, NV_FLAG_END, 5000, text.data(), static_cast<std::uint32_t>(text.size()), &n), 0);
    }
    std::string answer(NvSession s) {
        char buf[256];
        std::uint32_t n = 0;
        std::int32_t why = 0;
        EXPECT_EQ(driver->read(s, 0, 5000, 0, buf, sizeof buf, &n, &why), 0);
        return std::string(buf, n);
    }
    // Reads the status byte through control 3.
    std::uint8_t poll(NvSession s) {
        std::uint8_t stb = 0;
        EXPECT_EQ(driver->control(s, 0, 5000, 3, 0, 1, &stb), 0);
        return stb;
    }
    /// Message available: a query's answer raises the service request.
    void raise_mav(NvSession s) { send(s, "*CLS;*SRE 16;*IDN?\n"); }

    // Configurations hold pointers into these texts. A deque does not move its elements when one
    // is added at the end, so earlier pointers stay good; a vector could move short strings and
    // leave them dangling.
    std::deque<std::string> ports;
    std::unique_ptr<Driver> driver;
};

TEST_F(LanSrq, AnalyzerServiceRequestsReachTheSessionsHandler) {
    auto srv = start();
    NvSession s = open(*srv, "inst0");
    Seen seen;
    ASSERT_EQ(driver->set_srq_handler(s, on_srq, reinterpret_cast<intptr_t>(&seen)), 0);
    EXPECT_EQ(driver->handler_count(), 1);
    EXPECT_NE(g_registered, nullptr);  // the enable switch is registered with the core
    ASSERT_NE(driver->callback_port(), 0);
    struct Case {
        const char* what;
        const char* message;
        std::uint8_t bits;
    } cases[] = {
        {"message available", "*CLS;*SRE 16;*IDN?\n", 0x10},
        {"operation complete after a sweep", "*CLS;*ESE 1;*SRE 32;:INIT:CONT OFF;:SWE:TIME 2;:INIT:IMM;*OPC\n", 0x20},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        send(s, c.message);
        // wait_for counts from the start of the test, so the expected total grows by one with each
        // case.
        ASSERT_TRUE(seen.wait_for(++n)) << c.what;
        EXPECT_EQ(seen.sessions.back(), s) << c.what;
        // 0x40 is the request bit of the status byte and the other bit names the cause: 0x50 for
        // the waiting answer, 0x60 for the finished sweep.
        EXPECT_EQ(poll(s), 0x40 | c.bits) << c.what;
        // Fetches the identification text, so that no old answer is waiting when the next message
        // is sent.
        if (c.bits == 0x10) (void)answer(s);
    }
    EXPECT_EQ(driver->callbacks_dropped(), 0u);
    ASSERT_EQ(driver->set_srq_handler(s, nullptr, 0), 0);
    EXPECT_EQ(driver->handler_count(), 0);
    EXPECT_EQ(g_registered, nullptr);
    driver->close(s);
}

#if ZETA_LAN_OLDER
TEST_F(LanSrq, InterruptsCarryTheReasonAndTheStatusByte) {
    auto srv = start();
    NvSession s = open(*srv, "inst0");
    Seen seen;
    ASSERT_EQ(driver->set_intr_handler(s, on_intr, reinterpret_cast<intptr_t>(&seen)), 0);
    raise_mav(s);
    ASSERT_TRUE(seen.wait_for(1));
    // Reason 1 is the service request, and the value is the status byte: request bit 0x40 and
    // message available 0x10.
    EXPECT_EQ(seen.interrupts[0], (std::pair<std::int32_t, std::int32_t>{1, 0x50}));
    (void)answer(s);
    // The condition switched off at the server: no interrupt for the next request.
    ASSERT_EQ(driver->set_intr_cond(s, 1, 0), 0);
    EXPECT_EQ(driver->set_intr_cond(s, 7, 1), 5);  // a condition the gateway does not have
    raise_mav(s);
    // That nothing arrives can be shown only by waiting. The total must still be the one interrupt
    // from before.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(seen.count(), 1u);
    ASSERT_EQ(driver->set_intr_handler(s, nullptr, 0), 0);
    driver->close(s);
}
#endif

TEST_F(LanSrq, EnableAndDisableAskForTheirProcedures) {
    auto srv = start();
    NvSession s = open(*srv, "inst0");
    Seen seen;
    NvSession lan = open_lan();
    // Interrupts on the LAN interface session: accepted, nothing sent.
    EXPECT_EQ(driver->set_intr_handler(lan, on_intr, reinterpret_cast<intptr_t>(&seen)), 0);
    EXPECT_EQ(driver->handler_count(), 0);
    EXPECT_EQ(driver->callback_port(), 0);
    // Removing a handler that was never installed sends nothing either.
    EXPECT_EQ(driver->set_srq_handler(s, nullptr, 0), 0);
    EXPECT_EQ(driver->callback_port(), 0);

    ASSERT_EQ(driver->set_srq_handler(s, on_srq, reinterpret_cast<intptr_t>(&seen)), 0);
    // A second handler on the same session adds to the count but does not register the switch
    // again.
    ASSERT_EQ(driver->set_intr_handler(s, on_intr, reinterpret_cast<intptr_t>(&seen)), 0);
    EXPECT_EQ(driver->handler_count(), 2);
    EXPECT_EQ(g_register_calls, 1);  // registered once, for the first handler
    ASSERT_EQ(driver->set_intr_handler(s, nullptr, 0), 0);
    ASSERT_EQ(driver->set_srq_handler(s, nullptr, 0), 0);
    // The second call is the removal, made when the last handler went.
    EXPECT_EQ(g_register_calls, 2);
#if ZETA_LAN_OLDER
    struct Want {
        int enable;
        std::uint32_t proc_num;
    };
    std::vector<Want> got;
    for (const auto& r : srv->requests())
        if (r.proc == 20) got.push_back({r.enable, r.proc_num});
    ASSERT_EQ(got.size(), 4u);
    // Service requests use callback procedure 30 and interrupts 31. The disables come in the order
    // in which the handlers were removed above.
    const Want want[] = {{1, 30}, {1, 31}, {0, 31}, {0, 30}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].enable, want[i].enable) << i;
        EXPECT_EQ(got[i].proc_num, want[i].proc_num) << i;
    }
    const auto cb = srv->last_callback();
    EXPECT_EQ(cb.host_addr, 0x7F000001u);
    EXPECT_TRUE(cb.accepted);
#endif
    driver->close(s);
    driver->close(lan);
}

TEST_F(LanSrq, HeldWhileTheCoreDisablesInterruptsAndDeliveredOnEnable) {
    auto srv = start();
    NvSession s = open(*srv, "inst0");
    Seen seen;
    ASSERT_EQ(driver->set_srq_handler(s, on_srq, reinterpret_cast<intptr_t>(&seen)), 0);
    ASSERT_NE(g_registered, nullptr);
    // Delivery is off but the handler stays installed. The request raised now must be kept and not
    // dropped, since no second one is raised after delivery is on again.
    g_registered(0);
    raise_mav(s);
    // Long enough for the callback to reach the driver. Without the pause, a count of 0 might just
    // mean that it had not come yet.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(seen.count(), 0u);
    g_registered(1);
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_EQ(seen.sessions[0], s);
    driver->close(s);
}

TEST_F(LanSrq, StateHookDisabledAtInstallHoldsToo) {
    auto srv = start();
    NvSession s = open(*srv, "inst0");
    Seen seen;
    // The driver asks state_hook when the handler is installed, so the state has to be off before
    // that call. No switch call is made until g_registered(1).
    g_enabled = 0;
    ASSERT_EQ(driver->set_srq_handler(s, on_srq, reinterpret_cast<intptr_t>(&seen)), 0);
    raise_mav(s);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(seen.count(), 0u);
    g_registered(1);
    EXPECT_TRUE(seen.wait_for(1));
    driver->close(s);
}

TEST_F(LanSrq, LanInterfaceSessionHearsEveryServerThroughSpecialConnections) {
    auto a = start();
    auto b = start();
    Seen seen;
    // Has no server of its own. To hear service requests, the driver opens one extra link to each
    // server that has an instrument session.
    NvSession lan = open_lan();
    NvSession da = open(*a, "inst0");
    // A handler installed before the second server has devices: its special
    // connection comes with that server's first instrument session.
    ASSERT_EQ(driver->set_srq_handler(lan, on_srq, reinterpret_cast<intptr_t>(&seen)), 0);
    EXPECT_EQ(driver->special_count(), 1u);
    NvSession db = open(*b, "inst0");
    EXPECT_EQ(driver->special_count(), 2u);
    // Server a holds the link of da and the special one, which the driver opened as soon as the
    // handler was set.
    EXPECT_EQ(a->link_count(), 2u);  // the device link and the special connection

    raise_mav(da);
    ASSERT_TRUE(seen.wait_for(1));
    raise_mav(db);
    ASSERT_TRUE(seen.wait_for(2));
    // Neither device session has a handler, so both requests are reported with the interface
    // session, whichever server they came from.
    EXPECT_EQ(seen.sessions[0], lan);
    EXPECT_EQ(seen.sessions[1], lan);

    // The last instrument session to a server takes its special connection with it.
    driver->close(db);
    EXPECT_EQ(driver->special_count(), 1u);
    // Both links are gone, the device's and the special one. A special link left behind would keep
    // a server in use that no session needs any more.
    EXPECT_EQ(b->link_count(), 0u);
    ASSERT_EQ(driver->set_srq_handler(lan, nullptr, 0), 0);
    EXPECT_EQ(driver->special_count(), 0u);
    EXPECT_EQ(a->link_count(), 1u);
    EXPECT_EQ(driver->callback_port(), 0);
    driver->close(da);
    driver->close(lan);
}

TEST_F(LanSrq, ForgedHandlesAndForeignCallsAreDroppedAndCounted) {
    auto srv = start();
    NvSession s = open(*srv, "inst0");
    Seen seen;
    // The callback service runs while a handler is installed, so this call is what opens the port
    // used below.
    ASSERT_EQ(driver->set_srq_handler(s, on_srq, reinterpret_cast<intptr_t>(&seen)), 0);
    const std::uint16_t port = driver->callback_port();
    ASSERT_NE(port, 0);
    // Accept states: 1 program unavailable, 2 version mismatch (not sent here), 3 procedure unavailable, 4 garbage.
    struct Case {
        const char* what;
        std::uint32_t prog, proc;
        std::vector<std::uint8_t> args;
        int reply;  // -1: none (one-way callback)
        const char* report;
    } cases[] = {
        {"another program", 0x0607AF, 30, opaque({0, 0, 0, 1}), 1, "program 0x607af"},
        {"unknown procedure", kCallbackProgram, 7, {}, 3, "unknown procedure 7"},
        {"interrupt of no live record", kCallbackProgram, 31, interrupt_args(), kOlder ? -1 : 3,
         kOlder ? "Error 4, bad ID" : "unknown procedure 31"},
        {"six-byte handle", kCallbackProgram, 30, opaque({1, 2, 3, 4, 5, 6}), -1, "invalid handle with SRQ"},
        {"handle of no live record", kCallbackProgram, 30, opaque({0x7f, 0, 0, 9}), -1, "Error 4, bad ID"},
        {"truncated arguments", kCallbackProgram, 30, {0, 0, 0, 9, 1}, 4, "could not be decoded"},
    };
    std::uint64_t dropped = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(raw_call(port, c.prog, c.proc, c.args, c.reply != -1), c.reply) << c.what;
        // The count and the report may follow a moment after the reply, so the checks wait
        // briefly.
        std::this_thread::sleep_for(50ms);
        // Each case must raise the count by exactly one.
        EXPECT_EQ(driver->callbacks_dropped(), ++dropped) << c.what;
        EXPECT_TRUE(reported(c.report)) << c.what;
    }
    // The handle of a session that was closed names nothing any more.
    NvSession gone = open(*srv, "inst0");
    // Must be read before the close, because find has nothing to return for the session
    // afterwards.
    const std::uint32_t h = driver->find(gone)->handle;
    driver->close(gone);
    // Sends the true handle of the closed session, highest byte first. Its form is right, so it
    // can be refused for one reason: the session is no longer known.
    EXPECT_EQ(raw_call(port, kCallbackProgram, 30,
                       opaque({static_cast<std::uint8_t>(h >> 24), static_cast<std::uint8_t>(h >> 16),
                               static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)}),
                       false),
              -1);
    EXPECT_EQ(driver->callbacks_dropped(), ++dropped);
    // A null procedure is answered and not counted.
    EXPECT_EQ(raw_call(port, kCallbackProgram, 0, {}), 0);
    EXPECT_EQ(driver->callbacks_dropped(), dropped);
    // None of the calls above may have reached the handler, although one was installed all the
    // time.
    EXPECT_EQ(seen.count(), 0u);
    // After all that the service still delivers.
    raise_mav(s);
    EXPECT_TRUE(seen.wait_for(1));
    driver->close(s);
}

TEST_F(LanSrq, GarbageOnTheCallbackPortNeitherEndsNorStopsTheService) {
    auto srv = start();
    NvSession s = open(*srv, "inst0");
    Seen seen;
    ASSERT_EQ(driver->set_srq_handler(s, on_srq, reinterpret_cast<intptr_t>(&seen)), 0);
    const std::uint16_t port = driver->callback_port();
    // The first is a mark that announces 0x7fffffff bytes, and the second a complete record of 8
    // bytes, too short for the 40 of a call header. The third announces 4 bytes that never follow
    // before the connection closes.
    for (const std::vector<std::uint8_t>& bytes :
         {std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff},
          std::vector<std::uint8_t>{0x80, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8},
          std::vector<std::uint8_t>{0x00, 0, 0, 4}}) {  // the last stops half way
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        [[maybe_unused]] auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // Lets the service take up the bytes before the connection is closed under it.
        std::this_thread::sleep_for(100ms);
        ::close(fd);
    }
    raise_mav(s);
    EXPECT_TRUE(seen.wait_for(1));
    // A lower bound, because not each of the three inputs has to be counted as a dropped call.
    EXPECT_GE(driver->callbacks_dropped(), 2u);
    driver->close(s);
}

TEST_F(LanSrq, RemovingTheLastHandlerStopsTheServiceAndFreesItsPort) {
    auto srv = start();
    NvSession s = open(*srv, "inst0");
    Seen seen;
    ASSERT_EQ(driver->set_srq_handler(s, on_srq, reinterpret_cast<intptr_t>(&seen)), 0);
    // Remembered because callback_port() gives 0 once the service has stopped, and the old number
    // is needed to show that it is free.
    const std::uint16_t port = driver->callback_port();
    ASSERT_EQ(raw_call(port, kCallbackProgram, 0, {}), 0);
    ASSERT_EQ(driver->set_srq_handler(s, nullptr, 0), 0);
    EXPECT_EQ(driver->callback_port(), 0);
    // The connection itself is refused, which differs from a service that accepts and stays silent
    // (-1).
    EXPECT_EQ(raw_call(port, kCallbackProgram, 0, {}), -2);  // nothing listens there any more
    // A new handler starts a new service, and the server calls that one.
    ASSERT_EQ(driver->set_srq_handler(s, on_srq, reinterpret_cast<intptr_t>(&seen)), 0);
    // Shows that the server was told the new port when the handler was set again; a callback to
    // the old one would reach nobody.
    raise_mav(s);
    EXPECT_TRUE(seen.wait_for(1));
    driver->close(s);
    EXPECT_EQ(driver->callback_port(), 0);
}

TEST_F(LanSrq, NoHandlerRunsOnceItsSessionIsClosed) {
    auto srv = start();
    NvSession s = open(*srv, "inst0");
    Seen seen;
    // Long enough for close to be called while the handler is still asleep inside.
    seen.handler_delay = 400ms;
    ASSERT_EQ(driver->set_srq_handler(s, on_srq, reinterpret_cast<intptr_t>(&seen)), 0);
    raise_mav(s);
    // Waits up to 2 seconds (200 times 10 ms) for the handler to begin. wait_for would not do, as
    // it returns after the handler has recorded its session.
    for (int i = 0; i < 200 && !seen.in_handler; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(seen.in_handler);
    // Called with the handler running. Had close returned at once, in_handler would still be true
    // and nothing counted; it may also not be called from inside the handler it waits for.
    EXPECT_EQ(driver->close(s), 0);
    EXPECT_FALSE(seen.in_handler);  // close waited for the handler to return
    EXPECT_EQ(seen.count(), 1u);
}

TEST_F(LanSrq, AServerThatVanishesWithHandlersInstalled) {
    auto srv = start();
    NvSession s = open(*srv, "inst0");
    NvSession lan = open_lan();
    Seen seen;
    ASSERT_EQ(driver->set_srq_handler(s, on_srq, reinterpret_cast<intptr_t>(&seen)), 0);
    ASSERT_EQ(driver->set_srq_handler(lan, on_srq, reinterpret_cast<intptr_t>(&seen)), 0);
#if ZETA_LAN_OLDER
    ASSERT_EQ(driver->set_intr_handler(s, on_intr, reinterpret_cast<intptr_t>(&seen)), 0);
#endif
    // The driver is not told. It finds out from its next request to this server.
    srv->stop();
    srv.reset();
    const auto t0 = std::chrono::steady_clock::now();
    // The error is passed on, yet the handler must be taken out on our side all the same; the
    // counts at the end of the test depend on it.
    EXPECT_NE(driver->set_srq_handler(s, nullptr, 0), 0);  // the disable request finds no server
    EXPECT_EQ(driver->close(s), 0);
    EXPECT_EQ(driver->close(lan), 0);
    // One bound for all three calls, so that requests to a missing server do not each wait for a
    // full LAN timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(driver->handler_count(), 0);
    EXPECT_EQ(driver->callback_port(), 0);
    EXPECT_EQ(driver->session_count(), 0u);
    EXPECT_EQ(driver->server_count(), 0u);
}

#if ZETA_LAN_OLDER
// The server sees the address it reaches us on, not a name lookup of our own host
// (Debian answers 127.0.1.1 for it, which a remote server cannot call).
TEST_F(LanSrq, CallbackAddressIsTheOneTheServerReachesUsOn) {
    // On loopback a wrong choice of address could pass unnoticed, so this needs an address that
    // other machines could use too.
    const auto own = own_address();
    if (!own) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
    // Listens on that address, and the session below connects to it, so our end of the connection
    // has the same address.
    auto srv = start(1, *own);
    ASSERT_TRUE(srv);
    NvSession s = open(*srv, "inst0", own->c_str());
    Seen seen;
    ASSERT_EQ(driver->set_srq_handler(s, on_srq, reinterpret_cast<intptr_t>(&seen)), 0);
    in_addr a{};
    inet_pton(AF_INET, own->c_str(), &a);
    const auto cb = srv->last_callback();
    // inet_pton gives network order and the server records host order, hence ntohl.
    EXPECT_EQ(cb.host_addr, ntohl(a.s_addr)) << *own;
    EXPECT_TRUE(cb.accepted);
    raise_mav(s);
    EXPECT_TRUE(seen.wait_for(1));
    driver->close(s);
}

/// A network namespace joined to this one by a veth pair: the server inside is
/// another host as far as addresses go; nothing leaves the machine.
class NetNamespace {
public:
    NetNamespace() {
        // Lies between 20 and 219, so it fits into one part of an IPv4 address, and differs
        // between most processes that run at the same time.
        const int id = static_cast<int>(getpid() % 200) + 20;
        name_ = "zetacb" + std::to_string(getpid());
        // Linux allows 15 characters for an interface name. Four letters and at most five digits
        // stay below that.
        host_if_ = "zcbh" + std::to_string(getpid() % 100000);
        ns_if_ = "zcbn" + std::to_string(getpid() % 100000);
        // A /30 network has room for exactly two hosts, .1 on this side and .2 inside.
        host_addr_ = "10.213." + std::to_string(id) + ".1";
        ns_addr_ = "10.213." + std::to_string(id) + ".2";
        const std::string in_ns = "ip netns exec " + name_ + " ";
        // The order counts. The pair must exist before one end can be moved, and that end gets its
        // address after the move, because moving an interface to another namespace removes its
        // addresses.
        const std::string cmds[] = {
            "ip netns add " + name_,
            "ip link add " + host_if_ + " type veth peer name " + ns_if_,
            "ip link set " + ns_if_ + " netns " + name_,
            "ip addr add " + host_addr_ + "/30 dev " + host_if_,
            "ip link set " + host_if_ + " up",
            in_ns + "ip addr add " + ns_addr_ + "/30 dev " + ns_if_,
            in_ns + "ip link set " + ns_if_ + " up",
            in_ns + "ip link set lo up",
        };
        for (const auto& c : cmds) {
            if (std::system((c + " > /dev/null 2>&1").c_str()) != 0) {
                // Stops at the first command that fails and keeps it, so the test can name it when
                // it skips. The destructor still runs and removes what was made up to then.
                error_ = c;
                return;
            }
        }
        ok_ = true;
    }
    ~NetNamespace() {
        // Deleting one end of a veth pair deletes the other as well. Both commands run whatever
        // the constructor achieved, and their failures are ignored.
        std::system(("ip link del " + host_if_ + " > /dev/null 2>&1").c_str());
        std::system(("ip netns del " + name_ + " > /dev/null 2>&1").c_str());
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& host_addr() const { return host_addr_; }
    const std::string& ns_addr() const { return ns_addr_; }
    /// Runs f on a thread inside the namespace; threads it starts stay there.
    template <class F>
    auto inside(F f) {
        // Carries the result of f out of the thread. If the namespace cannot be entered it is an
        // empty value instead, for a unique_ptr null, which the caller has to check.
        std::promise<decltype(f())> result;
        auto got = result.get_future();
        // setns changes the namespace of the calling thread alone. Using a thread that ends
        // afterwards leaves the test's own thread, and the driver, outside. New threads inherit
        // the namespace, so the server's threads stay inside.
        std::thread t([&] {
            // ip netns add makes this file; opening it gives the descriptor that setns needs.
            const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                if (fd >= 0) ::close(fd);
                result.set_value({});
                return;
            }
            ::close(fd);
            result.set_value(f());
        });
        // The promise is set on each path through the thread, so get() does not wait after this.
        t.join();
        return got.get();
    }

private:
    std::string name_, host_if_, ns_if_, host_addr_, ns_addr_, error_;
    bool ok_ = false;
};

// A server in another network namespace calls back the address it reaches us on;
// a loopback or host-name address would reach its own namespace.
TEST_F(LanSrq, ServerInAnotherNamespaceCallsBackOverTheLink) {
    if (geteuid() != 0 || std::system("command -v ip > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root and ip(8) for a network namespace";
    NetNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << "no network namespace here: " << ns.error();
    // Declared after ns, so the server is destroyed before the namespace is taken down.
    auto srv = ns.inside([&] { return start(1, ns.ns_addr()); });
    ASSERT_TRUE(srv);
    NvSession s = open(*srv, "inst0", ns.ns_addr().c_str());
    ASSERT_NE(s, 0u);
    Seen seen;
    ASSERT_EQ(driver->set_srq_handler(s, on_srq, reinterpret_cast<intptr_t>(&seen)), 0);
    in_addr a{};
    inet_pton(AF_INET, ns.host_addr().c_str(), &a);
    const auto cb = srv->last_callback();
    // The expected address is our end of the link, the one the server sees the session come from.
    EXPECT_EQ(cb.host_addr, ntohl(a.s_addr)) << ns.host_addr();
    EXPECT_TRUE(cb.accepted);
    // The callback has to cross the link from the other namespace, which it can do just with the
    // address checked above.
    raise_mav(s);
    EXPECT_TRUE(seen.wait_for(1));
    driver->close(s);
    srv->stop();
}
#endif

}  // namespace
}  // namespace zeta::lan
