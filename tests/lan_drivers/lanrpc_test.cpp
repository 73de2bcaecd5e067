// The nvilan31 module, loaded as the core loads it, against the simulator's
// server of the older LAN RPC protocol on loopback.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/veld_core/driver_abi.h"
#include "lanrpc_sim.h"
#include "simulator/lanrpc/lanrpc_server.h"

namespace {

using namespace std::chrono_literals;
using zeta::sim::Instrument;
using namespace zeta::sim::lanrpc;

// Exercises the loaded module through its slot table against a simulator server, checking both
// what the driver returns and what the server recorded. The fixture starts the server, loads the
// module, installs a report hook that fills this list, and wraps the common slots in small
// helpers. Some tests replace that server, either with one set up for faults or with a separate
// simulator process, and then point the configuration at the new port. The last two tests leave
// the driver out and make the RPC calls themselves, to check the server's handling of callbacks.
std::vector<std::string> g_reports;
void sink(const char* text) { g_reports.emplace_back(text); }

// The table holds untyped pointers, so the compiler cannot check that F matches the slot; a wrong
// pair would call the function with the wrong signature.
template <class F>
F entry(const NvDriverTable& t, int slot) {
    return reinterpret_cast<F>(t.slot[slot]);
}

// Tells whether something accepts connections on a loopback port by connecting once and closing
// again. A refused connection gives false.
bool listening(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// Counts service requests for a waiting test. Its address travels through the handler's integer
// argument, so it must stay alive for as long as the handler can be called.
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    int n = 0;
};
// The count changes under the mutex that the waiting test holds while it checks its condition, so
// a wakeup cannot be lost between that check and the wait.
void on_srq(NvSession, intptr_t arg) {
    auto* s = reinterpret_cast<Seen*>(arg);
    std::lock_guard<std::mutex> g(s->m);
    ++s->n;
    s->cv.notify_all();
}

// Holds one server and one loaded module per test. The module is unloaded in TearDown, before the
// members are destroyed, so the server still stands while the driver shuts down.
class LanNvilan : public ::testing::Test {
protected:
    void SetUp() override {
        ServerConfig config;
        // Two instruments, because the tests address inst1 as well as inst0.
        for (int i = 0; i < 2; ++i) config.instruments.push_back({Instrument::create({}), -1});
        std::string error;
        server = Server::start(config, &error);
        ASSERT_TRUE(server) << error;
        port = std::to_string(server->core_port());
        // This points into the string's own storage, so a test that assigns a new port must set
        // the pointer again.
        cfg.server_port = port.c_str();
        handle = dlopen(NVILAN31_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto get = reinterpret_cast<NvGetEntryFn>(dlsym(handle, "nvilan_getentry"));
        ASSERT_NE(get, nullptr);
        get(&table, nullptr, nullptr, &info);
        NvHooks h{nullptr, nullptr, sink};
        // The hook goes in before a session is opened, so reports from the first open onwards
        // reach the list.
        entry<NvSetHooksFn>(table, NV_SLOT_SET_HOOKS)(&h);
        g_reports.clear();
    }
    void TearDown() override {
        // The handle is null when a test has already unloaded the module itself.
        if (handle) dlclose(handle);
    }
    // A null device opens the LAN interface session, which gets no host address either. A failed
    // open is recorded but does not stop the test, and the value returned is then whatever the
    // driver left, starting from 0.
    NvSession open(const char* dev) {
        NvSession s = 0;
        EXPECT_EQ(entry<NvOpenFn>(table, NV_SLOT_OPEN)(nullptr, -1, -1, 0, dev ? "127.0.0.1" : nullptr, dev, &cfg, &s), 0)
            << (dev ? dev : "LAN interface");
        return s;
    }
    // The default length of 8 bytes fits the two 32-bit values that the address code fills in.
    int control(NvSession s, std::int32_t code, void* buf, std::int32_t time = 1000, std::int32_t len = 8) {
        return entry<NvControlFn>(table, NV_SLOT_CONTROL)(s, 0, time, code, 0, len, buf);
    }
    // Writes the text with END set and makes a single read, so an answer must fit in 256 bytes.
    // The string is built from the returned count because the buffer is not terminated.
    std::string query(NvSession s, const std::string& q, std::uint32_t time = 5000) {
        std::uint32_t n = 0;
        EXPECT_EQ(entry<NvWriteFn>(table, NV_SLOT_WRITE)(s, NV_FLAG_END, time, q.data(),
                                                         static_cast<std::uint32_t>(q.size()), &n),
                  0);
        char buf[256];
        std::int32_t why = 0;
        EXPECT_EQ(entry<NvReadFn>(table, NV_SLOT_READ)(s, 0, time, 0, buf, sizeof buf, &n, &why), 0);
        return std::string(buf, n);
    }
    void close(NvSession s) { entry<NvCloseFn>(table, NV_SLOT_CLOSE)(s); }
    // Picks the server's recorded requests by procedure number, in the order the server lists
    // them. The tests use 11 for write, 12 for read, 18 for lock and 22 for docmd.
    std::vector<RequestSeen> requests(std::uint32_t proc) {
        std::vector<RequestSeen> out;
        for (const auto& r : server->requests())
            if (r.proc == proc) out.push_back(r);
        return out;
    }

    std::unique_ptr<Server> server;
    std::string port;
    // The first value comes back as the unit of the LAN interface session in the control code
    // test.
    NvConfig cfg{0x1234, nullptr, nullptr, nullptr, nullptr, nullptr};
    void* handle = nullptr;
    NvDriverTable table{};
    NvDriverInfo info{};
};

TEST_F(LanNvilan, TableAndInformationRecord) {
    EXPECT_STREQ(info.description, "The VELD/LAN Heron Driver");
    EXPECT_EQ(info.interface_type, 9);
    for (int i = 0; i < NV_TABLE_SLOTS; ++i) {
        const bool filled = i >= NV_SLOT_FIRST && i < NV_SLOT_FIRST + NV_SLOT_COUNT && i != NV_SLOT_RESERVED1 &&
                            i != NV_SLOT_RESERVED2;
        // Checks both directions: each slot in the driver's range except the two reserved ones is
        // filled, and the rest of the table is null.
        EXPECT_EQ(table.slot[i] != nullptr, filled) << i;
    }
    // Neither the other driver's entry point nor an RPC client stub may be visible through this
    // handle.
    EXPECT_EQ(dlsym(handle, "nvtcpi_getentry"), nullptr);
    EXPECT_EQ(dlsym(handle, "lan_connect_1"), nullptr);
}

TEST_F(LanNvilan, IdentityOverTwoSessionsOfOneServer) {
    NvSession a = open("inst0");
    NvSession b = open("gpib0,2");
    // Each open makes its own link even though both go to one server, and closing both must bring
    // the count back to zero.
    EXPECT_EQ(server->link_count(), 2u);
    EXPECT_NE(query(a, "*IDN?\n").find("K2602B"), std::string::npos);
    EXPECT_NE(query(b, "*IDN?\n").find("K2602B"), std::string::npos);
    close(a);
    close(b);
    EXPECT_EQ(server->link_count(), 0u);
}

// Address fields come from the server's link reply; codes the common table does
// not list go out as docmd with the code as cmd, none excluded.
TEST_F(LanNvilan, ControlCodesOnEachKindOfSession) {
    // The expected answers, by code: 6 gives the type, 7 the kind, 8 the primary and secondary
    // address, 9 the unit.
    struct Case {
        const char* dev;  // null: the LAN interface session
        std::int32_t type, kind, primary, secondary, unit;
    } cases[] = {
        {"inst1", 9, 2, -1, -1, 1},
        {"gpib0", 1, 1, -1, -1, 0},
        {"gpib0,1", 1, 2, 1, -1, 0},
        {nullptr, 9, 1, -1, -1, 0x1234},
    };
    for (const auto& c : cases) {
        const std::string name = c.dev ? c.dev : "LAN interface";
        NvSession s = open(c.dev);
        std::int32_t v[2] = {};
        EXPECT_EQ(control(s, 6, v), 0) << name;
        EXPECT_EQ(v[0], c.type) << name;
        EXPECT_EQ(control(s, 7, v), 0) << name;
        EXPECT_EQ(v[0], c.kind) << name;
        EXPECT_EQ(control(s, 8, v), 0) << name;
        EXPECT_EQ(v[0], c.primary) << name;
        EXPECT_EQ(v[1], c.secondary) << name;
        EXPECT_EQ(control(s, 9, v), 0) << name;
        EXPECT_EQ(v[0], c.unit) << name;
        // 15: a LAN session answers 14 and 3 itself; a gateway's is asked with a docmd.
        const auto before = requests(22).size();
        std::uint16_t w[2] = {};
        EXPECT_EQ(control(s, 15, w, 1000, 4), 0) << name;
        EXPECT_EQ(w[0], 14) << name;
        EXPECT_EQ(w[1], 3) << name;
        const auto docmds = requests(22).size();
        // Only the growth counts, since the log also holds docmds of earlier cases. For gpib0
        // (type 1) it is one, for inst1 (type 9) none.
        EXPECT_EQ(docmds - before, c.type == 9 ? 0u : 1u) << name;
        std::uint8_t llo[1] = {0x11};
        // Local lockout is a docmd of its own code here, not a send-command (the server refuses it).
        EXPECT_EQ(entry<NvControlFn>(table, NV_SLOT_CONTROL)(s, 0, 1000, 0x020008, 1, 1, llo), 8) << name;
        EXPECT_EQ(control(s, 0x020005, v), 8) << name;  // the server's answer, not excluded by the driver
        // Clear works on device and gateway sessions, but the LAN interface session answers 8.
        EXPECT_EQ(control(s, 0, v), c.dev ? 0 : 8) << "clear " << name;
        const auto sent = requests(22);
        if (c.dev) {
            // The log is read after the clear, so the last two docmds are still the lockout and
            // 0x020005 only if the clear did not go out as a docmd.
            ASSERT_GE(sent.size(), docmds + 2) << name;
            EXPECT_EQ(sent[sent.size() - 2].cmd, 0x020008) << name;
            EXPECT_EQ(sent.back().cmd, 0x020005) << name;
        } else {
            EXPECT_EQ(sent.size(), docmds) << name;  // nothing leaves the LAN interface session
        }
        close(s);
    }
}

TEST_F(LanNvilan, TimesOfZeroAndFlagsGoOutAsGiven) {
    NvSession lan = open(nullptr);
    NvSession s = open("inst0");
    std::int32_t v = 0;  // no limit, set explicitly: a time of 0 stays 0
    // The setting is made on the LAN interface session, while the requests checked below go
    // through the inst0 session.
    ASSERT_EQ(control(lan, 0x60000, &v, 0, 4), 0);
    std::uint32_t n = 0;
    ASSERT_EQ(entry<NvWriteFn>(table, NV_SLOT_WRITE)(s, NV_FLAG_END | 0x40, 0, "*IDN?\n", 6, &n), 0);
    char buf[128];
    std::int32_t why = 0;
    ASSERT_EQ(entry<NvReadFn>(table, NV_SLOT_READ)(s, NV_FLAG_TERMCHAR, 0, '\n', buf, sizeof buf, &n, &why), 0);
    ASSERT_EQ(entry<NvLockFn>(table, NV_SLOT_LOCK)(s, 0, 0), 0);
    ASSERT_EQ(entry<NvUnlockFn>(table, NV_SLOT_UNLOCK)(s), 0);
    // The last request of each kind is the one under test, so all three lists must be non-empty
    // before back() is used.
    const auto w = requests(11), r = requests(12), l = requests(18);
    ASSERT_FALSE(w.empty());
    ASSERT_FALSE(r.empty());
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(w.back().timeout, 0u);
    EXPECT_EQ(w.back().flags, NV_FLAG_END | 0x40);  // not masked
    EXPECT_EQ(r.back().timeout, 0u);
    EXPECT_EQ(r.back().flags, NV_FLAG_TERMCHAR);
    EXPECT_EQ(l.back().timeout, 0u);
    close(s);
    close(lan);
}

TEST_F(LanNvilan, UnloadingEndsTheCallbackServiceAndFreesItsPort) {
    NvSession s = open("inst0");
    Seen seen;
    ASSERT_EQ(entry<NvSetSrqHandlerFn>(table, NV_SLOT_SET_SRQ_HANDLER)(s, on_srq, reinterpret_cast<intptr_t>(&seen)), 0);
    // The server recorded the port that the driver gave for callbacks when the handler was
    // installed.
    const std::uint16_t cb = server->last_callback().host_port;
    ASSERT_NE(cb, 0);
    // Shows that the port is open now, so the same check failing after the unload means that the
    // unload closed it.
    EXPECT_TRUE(listening(cb));
    std::uint32_t n = 0;
    // In IEEE 488.2, 16 enables a service request when a message is available, so the waiting
    // *IDN? answer raises one.
    ASSERT_EQ(entry<NvWriteFn>(table, NV_SLOT_WRITE)(s, NV_FLAG_END, 2000, "*SRE 16;*IDN?\n", 14, &n), 0);
    {
        std::unique_lock<std::mutex> lk(seen.m);
        // The condition is checked before waiting, so a request that came in during the write is
        // not missed.
        EXPECT_TRUE(seen.cv.wait_for(lk, 5s, [&] { return seen.n == 1; }));
    }
    // The module goes with a handler still installed (the core never removed it).
    dlclose(handle);
    // Keeps TearDown from unloading twice. The session cannot be closed from here on, as the
    // table's slots point into the unloaded module.
    handle = nullptr;
    EXPECT_FALSE(listening(cb));
}

// The simulated gateway's faults, as the VXI-11 server has them: a reply longer
// than asked for, and a connection that drops half way through an answer.
TEST_F(LanNvilan, FaultsOfTheGateway) {
    // The long reply is part of the server's configuration, so the fixture's server is replaced by
    // one started with it.
    server->stop();
    ServerConfig config;
    auto analyzer = Instrument::create({});
    config.instruments.push_back({analyzer, -1});
    config.read_reply_extra = 16;
    server = Server::start(config);
    ASSERT_TRUE(server);
    port = std::to_string(server->core_port());
    cfg.server_port = port.c_str();
    NvSession s = open("inst0");
    std::uint32_t n = 0;
    ASSERT_EQ(entry<NvWriteFn>(table, NV_SLOT_WRITE)(s, NV_FLAG_END, 2000, "*IDN?\n", 6, &n), 0);
    char buf[8];
    std::int32_t why = 0;
    // The reply exceeds the 8-byte buffer, so the read gives error 9.
    EXPECT_EQ(entry<NvReadFn>(table, NV_SLOT_READ)(s, 0, 2000, 0, buf, sizeof buf, &n, &why), 9);
    bool said = false;
    // The whole list is searched, as other reports may come before or after this one.
    for (const auto& r : g_reports) said = said || r.find("returned buffer larger than buflen") != std::string::npos;
    EXPECT_TRUE(said);
    close(s);

    server->stop();
    config.read_reply_extra = 0;
    // The same analyzer object stays in the configuration, so faults set on it later affect this
    // new server.
    server = Server::start(config);
    ASSERT_TRUE(server);
    port = std::to_string(server->core_port());
    cfg.server_port = port.c_str();
    s = open("inst0");
    zeta::sim::Faults f;
    f.drop_after_bytes = 4;
    // Set only after the session is open, so that the drop hits the read and not the connect.
    analyzer->set_faults(f);
    ASSERT_EQ(entry<NvWriteFn>(table, NV_SLOT_WRITE)(s, NV_FLAG_END, 2000, "*IDN?\n", 6, &n), 0);
    char big[256];
    const int rc = entry<NvReadFn>(table, NV_SLOT_READ)(s, 0, 2000, 0, big, sizeof big, &n, &why);
    EXPECT_TRUE(rc == 6 || rc == 17) << rc;  // the connection went: no reply
    close(s);
}

// zeta-sim --protocol vxi11,lanrpc: one analyzer behind both servers.
TEST_F(LanNvilan, ZetaSimServesBothProtocols) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::execl(ZETA_SIM_PATH, ZETA_SIM_PATH, "--protocol", "vxi11,lanrpc", "--no-announce", nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its copy of the write end, so if the child dies early the loop below
    // meets end of file instead of blocking.
    FILE* out = ::fdopen(fds[0], "r");
    std::string lanrpc_port, vxi11_port;
    char line[512];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        const std::string l = line;
        // Returns the number that follows the given text, or an empty string if the line lacks it.
        // stoi stops at the first character that is not a digit, so "core port 5025, ready" gives
        // "5025".
        auto after = [&](const std::string& head) {
            const auto at = l.find(head);
            return at == std::string::npos ? std::string() : std::to_string(std::stoi(l.substr(at + head.size())));
        };
        if (auto p = after("LAN RPC server on 127.0.0.1 core port "); !p.empty()) lanrpc_port = p;
        if (auto p = after("VXI-11 server on 127.0.0.1 core port "); !p.empty()) vxi11_port = p;
        // The child keeps the pipe open while it serves, so reading past this last line would
        // block.
        if (l.rfind("Stop with", 0) == 0) break;
    }
    ASSERT_FALSE(lanrpc_port.empty());
    EXPECT_FALSE(vxi11_port.empty());
    // From here the driver talks to the child process and not to the fixture's own server.
    cfg.server_port = lanrpc_port.c_str();
    NvSession s = open("inst0");
    EXPECT_NE(query(s, "*IDN?\n").find("US00000001"), std::string::npos);
    // A service request of the analyzer reaches a client of the older protocol too.
    Seen seen;
    ASSERT_EQ(entry<NvSetSrqHandlerFn>(table, NV_SLOT_SET_SRQ_HANDLER)(s, on_srq, reinterpret_cast<intptr_t>(&seen)), 0);
    std::uint32_t n = 0;
    ASSERT_EQ(entry<NvWriteFn>(table, NV_SLOT_WRITE)(s, NV_FLAG_END, 2000, "*SRE 16;*IDN?\n", 14, &n), 0);
    {
        std::unique_lock<std::mutex> lk(seen.m);
        EXPECT_TRUE(seen.cv.wait_for(lk, 5s, [&] { return seen.n == 1; }));
    }
    close(s);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The pipe is closed only after the child has ended, so anything it prints while stopping does
    // not meet a closed reader.
    std::fclose(out);
    // SIGTERM must lead to an orderly exit with status 0; a process killed by the signal itself
    // would fail WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The simulated gateway calls back only the address the request came from.
TEST(LanRpcServer, CallsBackOnlyTheClientThatAsks) {
    ServerConfig config;
    config.instruments.push_back({Instrument::create({}), -1});
    auto server = Server::start(config);
    ASSERT_TRUE(server);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server->core_port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Tells the RPC library to create and connect a socket of its own.
    int sock = RPC_ANYSOCK;
    CLIENT* c = clnttcp_create(&sa, LAN_CORE, LAN_CORE_VERSION, &sock, 0, 0);
    ASSERT_NE(c, nullptr);
    Lan_ConnectParms cp{0, const_cast<char*>("inst0")};
    Lan_ConnectResp link{};
    ASSERT_EQ(lan_connect_1(&cp, &link, c), RPC_SUCCESS);
    ASSERT_EQ(link.error, 0);
    char handle[4] = {0, 0, 0, 1};
    Lan_SetCallbackParms p{};
    p.lid = link.lid;
    p.enable = 1;
    p.callback = {0xC0000202, 1234, 0x0607AE, 1, LAN_TCP, 30};  // someone else's address
    p.handle = {4, handle};
    Lan_Error e{};
    ASSERT_EQ(lan_set_callback_1(&p, &e, c), RPC_SUCCESS);
    EXPECT_EQ(e.error, 6);
    EXPECT_FALSE(server->last_callback().accepted);
    // The address is still foreign, yet the error changes from 6 to 5, so a wrong procedure number
    // is reported ahead of a wrong address.
    p.callback.procNum = 29;
    ASSERT_EQ(lan_set_callback_1(&p, &e, c), RPC_SUCCESS);
    EXPECT_EQ(e.error, 5);
    clnt_destroy(c);
}


/// The run of the test below, in its child process: 0, or the step that failed.
int call_back_a_vanished_client() {
    ServerConfig config;
    config.instruments.push_back({Instrument::create({}), -1});
    auto server = Server::start(config);
    if (!server) return 10;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server->core_port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The client's callback service: it takes the server's connection, then goes away
    // as a killed client does (the connection reset) while its link stands.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in la{};
    la.sin_family = AF_INET;
    la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof la;
    // Binding to port 0 lets the system choose; getsockname then reads back the port that is
    // registered for the callback below.
    if (bind(listener, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&la), &len) != 0)
        return 11;
    int sock = RPC_ANYSOCK;
    CLIENT* c = clnttcp_create(&sa, LAN_CORE, LAN_CORE_VERSION, &sock, 0, 0);
    if (!c) return 12;
    Lan_ConnectParms cp{0, const_cast<char*>("inst0")};
    Lan_ConnectResp link{};
    if (lan_connect_1(&cp, &link, c) != RPC_SUCCESS || link.error != 0) return 13;
    char handle[4] = {0, 0, 0, 1};
    Lan_SetCallbackParms p{};
    p.lid = link.lid;
    p.enable = 1;
    // Address and port are plain numbers in host byte order here, hence ntohs on the port. The
    // address is the loopback one, the same one this client calls from, so the server accepts it.
    p.callback = {0x7F000001, ntohs(la.sin_port), LAN_CLBK, LAN_CLBK_VERSION, LAN_TCP, 30};
    p.handle = {4, handle};
    Lan_Error e{};
    if (lan_set_callback_1(&p, &e, c) != RPC_SUCCESS || e.error != 0) return 14;
    // The listen backlog lets the server's connection complete before this accept, so a single
    // thread can do both in turn.
    const int conn = accept(listener, nullptr, nullptr);
    // Lingering with a time of zero makes close reset the connection instead of ending it in the
    // normal way.
    linger hard{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(conn);
    ::close(listener);
    auto write = [&](const char* text) {
        Lan_WriteParms w{};
        w.lid = link.lid;
        w.timeout = 2000;
        w.flags = 8;  // END
        w.data = {static_cast<u_int>(std::strlen(text)), const_cast<char*>(text)};
        Lan_WriteResp r{};
        return lan_write_1(&w, &r, c) == RPC_SUCCESS && r.error == 0;
    };
    // *ESE 1 passes the operation-complete bit into the event summary, and *SRE 32 turns that
    // summary into a service request, so each *OPC below raises one.
    if (!write("*CLS;*ESE 1;*SRE 32\n")) return 15;
    // The first call after the reset fails with ECONNRESET; the later ones raise SIGPIPE.
    for (std::size_t round = 1; round <= 4; ++round) {
        if (!write("*OPC\n")) return 16;
        const auto until = std::chrono::steady_clock::now() + 5s;
        // The request is sent apart from the write's reply, so the count is polled for up to five
        // seconds. It counts attempts, and must rise even though the client is gone.
        while (server->callbacks_sent() < round && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        // Exactly one more call per round. The code names the round: a failure in round 3 returns
        // 23.
        if (server->callbacks_sent() != round) return 20 + static_cast<int>(round);
        // Clears the event so that the next *OPC is a new request and not one already pending.
        if (!write("*CLS\n")) return 17;
    }
    if (!write("*IDN?\n")) return 18;
    // A full query on the same link shows that the server still serves this client after four
    // failed calls.
    Lan_ReadParms rp{link.lid, 4096, 2000, 0, 0};
    Lan_ReadResp rr{};
    if (lan_read_1(&rp, &rr, c) != RPC_SUCCESS || rr.error != 0 ||
        std::string(rr.data.data_val, rr.data.data_len).find("K2602B") == std::string::npos)
        return 19;
    // The decoder allocated the answer's data, so it is released through the same XDR routine.
    clnt_freeres(c, reinterpret_cast<xdrproc_t>(xdr_Lan_ReadResp), reinterpret_cast<char*>(&rr));
    clnt_destroy(c);
    return 0;
}

// A client whose callback service has gone while its link stands: the server's
// service-request calls to it fail, and the server lives on (the default SIGPIPE
// action would end it with no message) and goes on serving. The server runs in a
// child process, where the signal's default action is in force.
TEST(LanRpcServer, ACallbackToAVanishedClientNeverEndsTheServer) {
    // The child passes only by leaving with code 0. Death by SIGPIPE is not an exit with a code,
    // so it fails the test, and a failed step shows its own number.
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_DFL);
            _exit(call_back_a_vanished_client());
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
