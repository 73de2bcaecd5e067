// The simulator's VXI-11 server, driven by an ONC RPC client built from the same
// protocol definition, and by the independent peers lxi and pyvisa-py.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <rpc/rpc.h>

#include "simulator/vxi11/vxi11_server.h"
#include "vxi11_sim.h"

namespace zeta::sim::vxi11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bits of the flags word in a VXI-11 call, so they can be combined. The helpers below send 0 where
// a call needs none of them, and write sends kEnd unless told otherwise, which marks its data as
// the end of the message.
constexpr long kEnd = 8, kWaitLock = 1, kTermChrSet = 128;

// The step through void (*)() is the form GCC's check on casts between function types accepts. The
// cast changes no behaviour, so the function handed in must still be a real XDR routine for the
// data that goes with it.
template <typename F>
xdrproc_t xdr(F fn) { return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(fn)); }

// Built from pointer and length, since the reply's data is counted bytes with no terminating null.
// The result is a copy and outlives free_read.
std::string text_of(const Device_ReadResp& r) { return {r.data.data_val, r.data.data_len}; }

/// One client connection: a core channel, optionally an abort channel.
class Client {
public:
    // The port is given, so clnttcp_create connects straight to it and asks no port mapper. With
    // sock_ at RPC_ANYSOCK it opens the socket itself and stores the descriptor there. A failed
    // connection leaves clnt_ null, which a test can see through get() before it makes a call.
    Client(std::uint16_t port, std::uint32_t prog = DEVICE_CORE) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        clnt_ = clnttcp_create(&addr, prog, 1, &sock_, 0, 0);
    }
    ~Client() {
        if (clnt_) clnt_destroy(clnt_);
    }
    // The destructor destroys the handle, so a copy would destroy it twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    CLIENT* get() const { return clnt_; }
    /// The connection's socket (the client closes it when destroyed).
    int socket() const { return sock_; }

    // Two kinds of failure are kept apart here and in the helpers below: a failed RPC is reported
    // by the EXPECT, while the device's own error code goes back to the caller to compare. After a
    // failed RPC the caller still gets a reply that started as zeros, so the EXPECT is what tells
    // the two apart.
    Create_LinkResp link(const char* device, bool lock = false, u_long lock_timeout = 0) {
        Create_LinkParms p{};
        p.clientId = 7;
        p.lockDevice = lock;
        p.lock_timeout = lock_timeout;
        p.device = const_cast<char*>(device);
        Create_LinkResp r{};
        EXPECT_EQ(create_link_1(&p, &r, clnt_), RPC_SUCCESS);
        return r;
    }
    // One timeout serves for both the I/O and the lock wait. Without kEnd in flags the message
    // stays open and the next write continues it, as the chunked-message test does.
    Device_WriteResp write(long lid, const std::string& data, long flags = kEnd, u_long timeout = 1000) {
        Device_WriteParms p{};
        p.lid = lid;
        p.io_timeout = timeout;
        p.lock_timeout = timeout;
        p.flags = flags;
        p.data.data_len = static_cast<u_int>(data.size());
        // The cast drops const only because the generated struct has a plain char pointer;
        // encoding the arguments reads the bytes and doesn't change them.
        p.data.data_val = const_cast<char*>(data.data());
        Device_WriteResp r{};
        EXPECT_EQ(device_write_1(&p, &r, clnt_), RPC_SUCCESS);
        return r;
    }
    /// The caller frees with free_read.
    clnt_stat read(long lid, Device_ReadResp& r, u_long size = 4096, u_long timeout = 2000, long flags = 0,
                   char term = 0) {
        Device_ReadParms p{};
        p.lid = lid;
        p.requestSize = size;
        p.io_timeout = timeout;
        p.lock_timeout = timeout;
        p.flags = flags;
        p.termChar = term;
        // A null data pointer makes the XDR decoder allocate the buffer. A stale pointer from an
        // earlier reply would be written into instead, so the struct is emptied before the call.
        r = {};
        // The RPC status is returned, not expected to be a success, because some tests cut the
        // connection during a read and check that the call fails.
        return device_read_1(&p, &r, clnt_);
    }
    // Frees the buffer that decoding the reply allocated, by running the same XDR routine in its
    // freeing mode. The handle must still exist, so this comes before the Client is destroyed.
    void free_read(Device_ReadResp& r) { clnt_freeres(clnt_, reinterpret_cast<xdrproc_t>(xdr_Device_ReadResp),
                                                      reinterpret_cast<char*>(&r)); }
    /// One whole read as text with its error and reason.
    std::tuple<long, long, std::string> read_text(long lid, u_long size = 4096, u_long timeout = 2000,
                                                  long flags = 0, char term = 0) {
        Device_ReadResp r{};
        EXPECT_EQ(read(lid, r, size, timeout, flags, term), RPC_SUCCESS);
        // The text is copied out before free_read releases the buffer it points to.
        std::tuple<long, long, std::string> out{r.error, r.reason, text_of(r)};
        free_read(r);
        return out;
    }
    // The timeout counts only with kWaitLock in flags: the lock test gets its refusal after about
    // 200 ms with the flag, and passes a timeout of 0 where it wants an answer without waiting.
    long lock(long lid, long flags, u_long timeout) {
        Device_LockParms p{lid, flags, timeout};
        Device_Error e{};
        EXPECT_EQ(device_lock_1(&p, &e, clnt_), RPC_SUCCESS);
        return e.error;
    }
    long unlock(long lid) {
        Device_Error e{};
        EXPECT_EQ(device_unlock_1(&lid, &e, clnt_), RPC_SUCCESS);
        return e.error;
    }
    long destroy(long lid) {
        Device_Error e{};
        EXPECT_EQ(destroy_link_1(&lid, &e, clnt_), RPC_SUCCESS);
        return e.error;
    }
    // Clear, trigger, remote and local have stubs of one signature, so the test passes the stub
    // itself. Flags are 0 and both timeouts 1000 ms.
    long generic(clnt_stat (*fn)(Device_GenericParms*, Device_Error*, CLIENT*), long lid) {
        Device_GenericParms p{lid, 0, 1000, 1000};
        Device_Error e{};
        EXPECT_EQ(fn(&p, &e, clnt_), RPC_SUCCESS);
        return e.error;
    }
    std::pair<long, int> readstb(long lid) {
        Device_GenericParms p{lid, 0, 1000, 1000};
        Device_ReadStbResp r{};
        EXPECT_EQ(device_readstb_1(&p, &r, clnt_), RPC_SUCCESS);
        return {r.error, r.stb};
    }
    // data goes out as raw bytes; datasize and network_order tell the server how to read them as
    // numbers. A two-byte 1 in network order is thus the bytes 00 01 with datasize 2 and
    // network_order true.
    std::pair<long, std::string> docmd(long lid, long cmd, const std::string& data, long datasize = 1,
                                       bool network_order = false) {
        Device_DocmdParms p{};
        p.lid = lid;
        p.io_timeout = p.lock_timeout = 1000;
        p.cmd = cmd;
        p.network_order = network_order;
        p.datasize = datasize;
        p.data_in.data_in_len = static_cast<u_int>(data.size());
        p.data_in.data_in_val = const_cast<char*>(data.data());
        Device_DocmdResp r{};
        EXPECT_EQ(device_docmd_1(&p, &r, clnt_), RPC_SUCCESS);
        // Copied before clnt_freeres, which releases the buffer the answer lies in.
        std::pair<long, std::string> out{r.error, std::string(r.data_out.data_out_val, r.data_out.data_out_len)};
        clnt_freeres(clnt_, reinterpret_cast<xdrproc_t>(xdr_Device_DocmdResp), reinterpret_cast<char*>(&r));
        return out;
    }

private:
    // RPC_ANYSOCK asks the library to open a socket of its own; the constructor replaces it with
    // the real descriptor.
    int sock_ = RPC_ANYSOCK;
    CLIENT* clnt_ = nullptr;
};

class Vxi11Server : public ::testing::Test {
protected:
    // Analyzer 0 is a K2602B and the later ones are K2605B, with serial numbers US00000001,
    // US00000002 and so on, so an identity answer shows which analyzer was reached. New analyzers
    // are appended: a test that calls this again must clear instruments first, or index 0 would
    // still be the old one.
    void start(std::size_t count = 2, std::uint32_t max_recv = 65536) {
        ServerConfig config;
        for (std::size_t i = 0; i < count; ++i) {
            InstrumentConfig ic;
            ic.model = i == 0 ? "K2602B" : "K2605B";
            ic.serial_number = "US0000000" + std::to_string(i + 1);
            instruments.push_back(Instrument::create(ic));
            // With -1 no GPIB address is fixed here; the tests find the first analyzer at address
            // 1 and the second at 2.
            config.instruments.push_back({instruments.back(), -1});
        }
        config.max_recv_size = max_recv;
        std::string error;
        server = Server::start(config, &error);
        ASSERT_TRUE(server) << error;
    }
    void SetUp() override { start(); }

    // Shared with the server, so a test can set faults on an analyzer or look at its state while
    // clients talk to it. Declared before server, so the server is destroyed first.
    std::vector<std::shared_ptr<Instrument>> instruments;
    std::unique_ptr<Server> server;
};

TEST_F(Vxi11Server, LinkWriteReadIdentity) {
    Client c(server->core_port());
    ASSERT_TRUE(c.get()) << clnt_spcreateerror("connect");
    auto link = c.link("inst0");
    ASSERT_EQ(link.error, 0);
    EXPECT_EQ(link.abortPort, server->abort_port());
    EXPECT_EQ(link.maxRecvSize, 65536u);
    auto w = c.write(link.lid, "*IDN?\n");
    EXPECT_EQ(w.error, 0);
    // The size counts the newline too: five characters of *IDN? and one more.
    EXPECT_EQ(w.size, 6u);
    auto [error, reason, text] = c.read_text(link.lid);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(reason, 4);  // END only
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(text.rfind("Norvale Technologies,K2602B,US00000001,", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(server->link_count(), 1u);
}

TEST_F(Vxi11Server, DeviceNamesReachTheirAnalyzers) {
    Client c(server->core_port());
    struct Case {
        const char* name;
        long error;
        const char* model;
    };
    // The inst names count from 0 and the GPIB addresses from 1, so inst1 and gpib0,2 are the same
    // analyzer. Plain inst means inst0, and a secondary address is accepted. Names that point at
    // nothing, have a bad number or a number too long for an integer get error 3.
    for (const Case& k : {Case{"inst0", 0, "K2602B"}, Case{"inst1", 0, "K2605B"}, Case{"inst", 0, "K2602B"},
                          Case{"gpib0,1", 0, "K2602B"}, Case{"gpib0,2", 0, "K2605B"}, Case{"gpib0,2,0", 0, "K2605B"},
                          Case{"inst2", 3, nullptr}, Case{"gpib0,3", 3, nullptr}, Case{"gpib1", 3, nullptr},
                          Case{"", 0, nullptr}, Case{"inst-1", 3, nullptr}, Case{"gpib0,x", 3, nullptr},
                          Case{"inst99999999999999999999", 3, nullptr}}) {
        auto link = c.link(k.name);
        ASSERT_EQ(link.error, k.error) << k.name;
        // Cases without a model end here. For the empty name that means a link is granted but
        // nothing is claimed about which analyzer it reaches.
        if (!k.model) continue;
        c.write(link.lid, "*IDN?\n");
        auto [error, reason, text] = c.read_text(link.lid);
        EXPECT_NE(text.find(k.model), std::string::npos) << k.name << ": " << text;
        EXPECT_EQ(c.destroy(link.lid), 0);
    }
    auto iface = c.link("gpib0");
    ASSERT_EQ(iface.error, 0);
    EXPECT_EQ(c.write(iface.lid, "*IDN?\n").error, 8);  // the interface itself takes no messages
}

TEST_F(Vxi11Server, RequestSizeAndTermCharSetTheReason) {
    Client c(server->core_port());
    long lid = c.link("inst0").lid;
    c.write(lid, "*IDN?\n");
    // Three reads take one answer in pieces: 5 bytes give "Norva", the next read stops after the
    // first comma, and the last runs to the newline. What a short read leaves behind must stay
    // queued for the next one.
    auto [e1, r1, t1] = c.read_text(lid, 5);
    EXPECT_EQ(e1, 0);
    EXPECT_EQ(r1, 1);  // REQCNT
    EXPECT_EQ(t1, "Norva");
    auto [e2, r2, t2] = c.read_text(lid, 100, 2000, kTermChrSet, ',');
    EXPECT_EQ(r2, 2);  // CHR
    EXPECT_EQ(t2, "le Technologies,");
    auto [e3, r3, t3] = c.read_text(lid, 4096, 2000, 0, ',');  // termChar without its flag is ignored
    EXPECT_EQ(r3, 4);
    EXPECT_EQ(t3.back(), '\n');

    // Exactly the rest of the answer: END and REQCNT together.
    c.write(lid, "*IDN?\n");
    // The first exchange only measures the answer. The second asks for just that many bytes, so
    // both reasons hold at once: 4 for END plus 1 for REQCNT gives 5.
    auto [ea, ra, ta] = c.read_text(lid, 4096);
    c.write(lid, "*IDN?\n");
    auto [eb, rb, tb] = c.read_text(lid, static_cast<u_long>(ta.size()));
    EXPECT_EQ(rb, 5);
    EXPECT_EQ(tb, ta);
    // A zero-length read returns at once with nothing.
    auto [ez, rz, tz] = c.read_text(lid, 0);
    EXPECT_EQ(ez, 0);
    EXPECT_TRUE(tz.empty());
}

TEST_F(Vxi11Server, TinyMaxRecvSizeTakesChunkedMessages) {
    // The fixture has already started a server with the normal size. It is dropped and the list
    // emptied, so that instruments[0] below is the analyzer of the new server.
    server.reset();
    instruments.clear();
    start(1, 4);
    Client c(server->core_port());
    auto link = c.link("inst0");
    ASSERT_EQ(link.maxRecvSize, 4u);
    EXPECT_EQ(c.write(link.lid, "*IDN?").error, 5);  // more than maxRecvSize
    EXPECT_EQ(c.write(link.lid, "*CLS", kEnd).error, 0);  // exactly maxRecvSize
    c.write(link.lid, "*IDN", 0);
    EXPECT_EQ(c.write(link.lid, "?", kEnd).error, 0);  // maxRecvSize + 1 in two writes
    EXPECT_NE(std::get<2>(c.read_text(link.lid)).find("K2602B"), std::string::npos);
    // Forgets the messages sent so far, so the comparison at the end sees just the one sent in
    // three pieces.
    instruments[0]->clear_received_messages();
    EXPECT_EQ(c.write(link.lid, "*ID", 0).error, 0);
    EXPECT_EQ(c.write(link.lid, "N?", 0).error, 0);
    EXPECT_EQ(c.write(link.lid, "\n", kEnd).error, 0);
    auto [error, reason, text] = c.read_text(link.lid);
    EXPECT_EQ(error, 0);
    EXPECT_NE(text.find("K2602B"), std::string::npos);
    // "*ID", "N?" and a newline arrive as a single message, and the newline that ends it isn't
    // part of what is recorded.
    EXPECT_EQ(instruments[0]->received_messages(), std::vector<std::string>{"*IDN?"});
}

TEST_F(Vxi11Server, ReadReplyExtraFaultOverrunsRequestSize) {
    server.reset();
    instruments.clear();
    // Built by hand because start() has no parameter for this fault.
    ServerConfig config;
    instruments.push_back(Instrument::create());
    config.instruments.push_back({instruments[0], -1});
    config.read_reply_extra = 10;
    server = Server::start(config);
    ASSERT_TRUE(server);
    Client c(server->core_port());
    long lid = c.link("inst0").lid;
    c.write(lid, "*IDN?\n");
    auto [error, reason, text] = c.read_text(lid, 10);
    EXPECT_EQ(error, 0);
    // The read asks for 10 bytes and the fault adds 10, so the first 20 characters of the identity
    // come back.
    EXPECT_EQ(text, "Norvale Technologies");
}

TEST_F(Vxi11Server, ReadWithNothingPendingWaitsItsIoTimeout) {
    Client c(server->core_port());
    long lid = c.link("inst0").lid;
    auto t0 = Clock::now();
    auto [error, reason, text] = c.read_text(lid, 100, 300);
    EXPECT_EQ(error, 15);
    // 10 ms less than the timeout, to allow for coarse timers. An error returned early would fail
    // here even though its code was right.
    EXPECT_GE(Clock::now() - t0, 290ms);
    EXPECT_TRUE(text.empty());
}

TEST_F(Vxi11Server, ReadWaitsForTheSweep) {
    Client c(server->core_port());
    long lid = c.link("inst0").lid;
    // The answer to *OPC? is held back until the single sweep has finished, so the read must wait
    // for it. Its 10 s timeout leaves ample room.
    c.write(lid, ":INIT:CONT OFF;:INIT:IMM;*OPC?\n");
    auto [error, reason, text] = c.read_text(lid, 100, 10000);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(text, "1\n");
}

TEST_F(Vxi11Server, LocksAcrossLinks) {
    // An RPC client handle carries one call at a time. Whenever a call waits in another thread
    // below, the main thread uses the other client.
    Client a(server->core_port()), b(server->core_port());
    long la = a.link("inst0").lid, lb = b.link("inst0").lid;
    long other = b.link("inst1").lid;
    // Error 12 means this link holds no lock, 11 that another link does. Unlocking comes first,
    // while nobody holds anything.
    EXPECT_EQ(a.unlock(la), 12);
    EXPECT_EQ(a.lock(la, 0, 0), 0);
    EXPECT_EQ(b.lock(lb, 0, 0), 11);
    EXPECT_EQ(b.write(lb, "*IDN?\n", kEnd).error, 11);
    EXPECT_EQ(b.write(other, "*IDN?\n", kEnd).error, 0);  // another analyzer is free
    auto t0 = Clock::now();
    EXPECT_EQ(b.lock(lb, kWaitLock, 200), 11);
    EXPECT_GE(Clock::now() - t0, 190ms);
    EXPECT_EQ(b.unlock(lb), 12);
    // A waiting lock gets the device when its holder lets go.
    auto waiter = std::async(std::launch::async, [&] { return b.lock(lb, kWaitLock, 5000); });
    // Gives the waiting call time to reach the server. If the unlock came first, the test would
    // still pass but would not have tried the wait.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(a.unlock(la), 0);
    EXPECT_EQ(waiter.get(), 0);
    // The lock has changed hands: b's link holds it now, so the former holder is refused.
    EXPECT_EQ(a.write(la, "*IDN?\n", kEnd).error, 11);
    // Destroying the holder's link frees the lock; lockDevice at link time waits for it.
    auto late = std::async(std::launch::async, [&] { return a.link("inst0", true, 5000).error; });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(b.destroy(lb), 0);
    EXPECT_EQ(late.get(), 0);
}

TEST_F(Vxi11Server, AClosedConnectionEndsItsWaitingCallsAndFreesItsLinksAndLocks) {
    // A client holding the lock and waiting in a read without end (what pyvisa-py
    // sends), then gone as a killed process goes: its socket closed under the call.
    Client gone(server->core_port()), other(server->core_port());
    auto held = gone.link("inst0", true, 0);
    ASSERT_EQ(held.error, 0);
    long mine = other.link("inst0").lid;
    EXPECT_EQ(other.lock(mine, 0, 0), 11);
    auto reader = std::async(std::launch::async, [&] {
        Device_ReadResp r{};
        // The largest 32-bit timeout stands for waiting without end, so the closed connection and
        // not a timeout must finish this read.
        return gone.read(held.lid, r, 100, 0xFFFFFFFFul);
    });
    std::this_thread::sleep_for(200ms);
    // Shutdown breaks the connection but keeps the descriptor valid for the thread still blocked
    // on it. Closing it here could let the number be reused under that thread.
    ASSERT_EQ(::shutdown(gone.socket(), SHUT_RDWR), 0);
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_NE(reader.get(), RPC_SUCCESS);
    // The other client gets the lock within a second, and the gone client's link is no more.
    const auto t0 = Clock::now();
    // Can succeed only once the server has released the lock of the gone client. The time limit
    // below shows that this comes from the lost connection and not from a long timeout running
    // out.
    EXPECT_EQ(other.lock(mine, kWaitLock, 5000), 0);
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(server->link_count(), 1u);
    EXPECT_EQ(other.write(mine, "*IDN?\n").error, 0);
    EXPECT_EQ(std::get<0>(other.read_text(mine)), 0);
}

TEST_F(Vxi11Server, InterfaceLockHoldsDevicesBehindIt) {
    Client a(server->core_port()), b(server->core_port());
    long iface = a.link("gpib0").lid;
    // Both links reach the same analyzer, one through the interface and one directly. The
    // interface's lock stops the first and leaves the second free.
    long dev = b.link("gpib0,1").lid, direct = b.link("inst0").lid;
    EXPECT_EQ(a.lock(iface, 0, 0), 0);
    EXPECT_EQ(b.write(dev, "*IDN?\n").error, 11);
    EXPECT_EQ(b.write(direct, "*IDN?\n").error, 0);
}

TEST_F(Vxi11Server, AbortCancelsABlockedReadOfAnotherConnection) {
    Client c(server->core_port());
    long lid = c.link("inst0").lid;
    auto reader = std::async(std::launch::async, [&] { return std::get<0>(c.read_text(lid, 100, 20000)); });
    // Lets the read block on the server first, as the abort is meant to find it waiting.
    std::this_thread::sleep_for(200ms);
    // The core connection is busy with the read, so the abort goes over its own connection to the
    // abort port and names the link by its id.
    Client abort(server->abort_port(), DEVICE_ASYNC);
    ASSERT_TRUE(abort.get());
    Device_Error e{};
    ASSERT_EQ(device_abort_1(&lid, &e, abort.get()), RPC_SUCCESS);
    EXPECT_EQ(e.error, 0);
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), 23);
    long bad = 9999;
    ASSERT_EQ(device_abort_1(&bad, &e, abort.get()), RPC_SUCCESS);
    EXPECT_EQ(e.error, 4);
    // The link still works after the abort.
    c.write(lid, "*IDN?\n");
    EXPECT_EQ(std::get<0>(c.read_text(lid)), 0);
}

TEST_F(Vxi11Server, ClearTriggerRemoteLocalAndStatusByte) {
    Client c(server->core_port());
    long lid = c.link("inst0").lid;
    c.write(lid, "*IDN?\n");
    EXPECT_EQ(c.generic(device_clear_1, lid), 0);
    EXPECT_EQ(std::get<0>(c.read_text(lid, 100, 200)), 15);  // the answer went with the clear
    // The answer to *OPC? shows that the message has run before the poll.
    c.write(lid, "*CLS;*ESE 1;*OPC;*OPC?\n");
    EXPECT_EQ(std::get<2>(c.read_text(lid)), "1\n");
    auto [error, stb] = c.readstb(lid);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(stb & 0x20, 0x20);
    EXPECT_EQ(c.generic(device_remote_1, lid), 0);
    EXPECT_TRUE(instruments[0]->remote());
    EXPECT_EQ(c.generic(device_local_1, lid), 0);
    EXPECT_FALSE(instruments[0]->remote());
    EXPECT_EQ(c.generic(device_trigger_1, lid), 0);
}

TEST_F(Vxi11Server, BadLinkIdsGetInvalidLink) {
    Client c(server->core_port());
    long lid = c.link("inst0").lid;
    EXPECT_EQ(c.destroy(lid), 0);
    EXPECT_EQ(c.destroy(lid), 4);
    // The id of a link already destroyed must be refused just like ids that were never given out.
    for (long bad : {lid, -1L, 0L, 123456L}) {
        EXPECT_EQ(c.write(bad, "*IDN?\n").error, 4);
        EXPECT_EQ(std::get<0>(c.read_text(bad)), 4);
        EXPECT_EQ(c.readstb(bad).first, 4);
        EXPECT_EQ(c.generic(device_clear_1, bad), 4);
        EXPECT_EQ(c.lock(bad, 0, 0), 4);
        EXPECT_EQ(c.unlock(bad), 4);
        EXPECT_EQ(c.docmd(bad, 0x020000, "\x11").first, 4);
    }
    EXPECT_EQ(server->link_count(), 0u);
}

TEST_F(Vxi11Server, DocmdCommandsOfTheDriver) {
    Client c(server->core_port());
    long iface = c.link("gpib0").lid, dev = c.link("inst1").lid;
    auto [e1, out1] = c.docmd(dev, 0x020000, "\x11");  // local lockout
    EXPECT_EQ(e1, 0);
    // The command bytes are echoed as the answer.
    EXPECT_EQ(out1, "\x11");
    EXPECT_TRUE(instruments[1]->local_lockout());
    EXPECT_EQ(c.docmd(iface, 0x020010, "", 1).first, 0);   // interface clear
    EXPECT_EQ(c.docmd(iface, 0x020005, "", 1).first, 8);   // not one of ours
    EXPECT_EQ(c.docmd(iface, 0x020000, "ab", 2).first, 5); // send command takes bytes
    // Puts the analyzer in remote, so that the check after REN goes false sees a change.
    c.generic(device_remote_1, dev);
    // The explicit length keeps the zero byte; built from the literal alone, the string would end
    // before it and be empty.
    auto [e2, out2] = c.docmd(iface, 0x020001, std::string("\x00\x01", 2), 2, true);  // REN state
    EXPECT_EQ(e2, 0);
    EXPECT_EQ(out2, std::string("\x00\x01", 2));
    EXPECT_EQ(c.docmd(iface, 0x020003, std::string("\x00\x00", 2), 2, true).first, 0);  // REN false
    EXPECT_FALSE(instruments[1]->remote());
    EXPECT_FALSE(instruments[1]->local_lockout());
    // Selected device clear through the interface: listen address 2, SDC.
    c.write(dev, "*IDN?\n");
    // The bytes are unlisten (3F), listen address 2 (20 hex plus 2) and selected device clear
    // (04). Address 2 is inst1, so the answer waiting for dev is dropped and the next read times
    // out.
    EXPECT_EQ(c.docmd(iface, 0x020000, "\x3F\x22\x04").first, 0);
    EXPECT_EQ(std::get<0>(c.read_text(dev, 100, 200)), 15);
}

/// A one-shot interrupt server: takes one connection and one record.
class InterruptListener {
public:
    // Binding to port 0 lets the system choose a free port, which getsockname then reads back. The
    // socket already listens when port is set, so the server may connect before the thread reaches
    // accept. That thread uses this object, which must therefore stay where it is.
    InterruptListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        record = std::async(std::launch::async, [this] {
            int c = ::accept(fd_, nullptr, nullptr);
            std::vector<std::uint8_t> out(4096);
            std::size_t got = 0;
            // Each recv gives up after 5 s, so a server that connects and then sends nothing ends
            // the wait with a short record.
            timeval tv{5, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            while (got < 4) {
                ssize_t n = ::recv(c, out.data() + got, out.size() - got, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            // The record mark is four bytes, highest first: the top bit flags the last fragment
            // and the other 31 give the length. For a call with the handle "abcd" the mark is 80
            // 00 00 30, so want is 4 + 48 = 52 bytes including the mark.
            std::size_t want = got >= 4 ? 4 + ((std::size_t{out[0] & 0x7Fu} << 24) | (std::size_t{out[1]} << 16) |
                                               (std::size_t{out[2]} << 8) | out[3])
                                        : 0;
            // Bounded by the buffer as well, so a mark naming a huge length can't lead to writing
            // past the 4096 bytes.
            while (got < want && got < out.size()) {
                ssize_t n = ::recv(c, out.data() + got, out.size() - got, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            out.resize(got);
            ::close(c);
            return out;
        });
    }
    ~InterruptListener() { ::close(fd_); }
    std::uint16_t port = 0;
    std::future<std::vector<std::uint8_t>> record;

private:
    int fd_ = -1;
};

// Reads four bytes as a big-endian number, the order XDR uses: 00 06 07 B1 gives 0x0607B1. The
// caller makes sure that at + 3 lies inside the vector.
std::uint32_t word(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

TEST_F(Vxi11Server, ServiceRequestCallsTheInterruptChannel) {
    InterruptListener listener;
    Client c(server->core_port());
    long lid = c.link("inst0").lid;
    Device_RemoteFunc rf{0x7F000001, listener.port, DEVICE_INTR, DEVICE_INTR_VERSION, DEVICE_TCP};
    Device_Error e{};
    ASSERT_EQ(create_intr_chan_1(&rf, &e, c.get()), RPC_SUCCESS);
    ASSERT_EQ(e.error, 0);
    // A client has one interrupt channel at a time; asking for another while the first stands
    // gives error 29.
    ASSERT_EQ(create_intr_chan_1(&rf, &e, c.get()), RPC_SUCCESS);
    EXPECT_EQ(e.error, 29);
    Device_EnableSrqParms sp{};
    sp.lid = lid;
    sp.enable = 1;
    // The handle is the client's own mark: the server sends it back unread with each service
    // request, which is checked below.
    char handle[] = "abcd";
    sp.handle.handle_len = 4;
    sp.handle.handle_val = handle;
    ASSERT_EQ(device_enable_srq_1(&sp, &e, c.get()), RPC_SUCCESS);
    ASSERT_EQ(e.error, 0);
    // *OPC sets event bit 0, *ESE 1 passes it on as status bit 5, and *SRE 32 selects that bit to
    // request service. That starts the callback without any further call from the client.
    c.write(lid, "*CLS;*ESE 1;*SRE 32;*OPC\n");
    ASSERT_EQ(listener.record.wait_for(5s), std::future_status::ready);
    auto rec = listener.record.get();
    // Checked before the words are read: 4 bytes of record mark, 40 of call header, then 8 for the
    // handle's length and its four bytes.
    ASSERT_GE(rec.size(), 4u + 40u + 8u);
    // Offsets are written as 4 for the record mark plus the place in the call header: message type
    // at 4, program at 12, procedure at 20.
    EXPECT_EQ(word(rec, 4 + 4), 0u);            // CALL
    EXPECT_EQ(word(rec, 4 + 12), 0x0607B1u);    // interrupt program
    EXPECT_EQ(word(rec, 4 + 20), 30u);          // device_intr_srq
    EXPECT_EQ(word(rec, 4 + 40), 4u);           // handle length (after AUTH_NONE credentials and verifier)
    EXPECT_EQ(std::string(rec.begin() + 48, rec.begin() + 52), "abcd");
    ASSERT_EQ(destroy_intr_chan_1(nullptr, &e, c.get()), RPC_SUCCESS);
    EXPECT_EQ(e.error, 0);
    ASSERT_EQ(destroy_intr_chan_1(nullptr, &e, c.get()), RPC_SUCCESS);
    EXPECT_EQ(e.error, 6);
    Device_RemoteFunc remote{0x0A000001, 1234, DEVICE_INTR, 1, DEVICE_TCP};  // not loopback: refused
    ASSERT_EQ(create_intr_chan_1(&remote, &e, c.get()), RPC_SUCCESS);
    EXPECT_EQ(e.error, 6);
}

/// A loopback listening socket for the server's interrupt-channel connections.
class ChannelPeer {
public:
    // Listens on a port the system picks. The kernel completes the server's connection from the
    // backlog, so create_intr_chan can return before anyone has called accept, and one thread is
    // enough for both sides.
    ChannelPeer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~ChannelPeer() {
        if (conn_ >= 0) ::close(conn_);
        ::close(fd_);
    }
    ChannelPeer(const ChannelPeer&) = delete;
    ChannelPeer& operator=(const ChannelPeer&) = delete;
    /// Takes the server's connection (made while create_intr_chan ran).
    bool take() {
        // Blocks until a connection is there, so it is called only after the server has reported
        // the channel as made.
        conn_ = ::accept(fd_, nullptr, nullptr);
        timeval tv{5, 0};
        ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return conn_ >= 0;
    }
    /// Goes away as a killed client does: the connection is reset.
    void vanish() {
        // Lingering switched on with a time of zero makes close send a reset instead of an orderly
        // end, which is what turns the server's later writes into errors.
        linger hard{1, 0};
        ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(conn_);
        // Keeps the destructor from closing the same number again, which might by then belong to
        // another descriptor.
        conn_ = -1;
    }
    /// One whole call record from the server; its procedure number, or 0 when none came.
    std::uint32_t next_call() {
        // A record may come in several fragments, each with its own mark, so they are joined until
        // one has the top bit set. The marks are left out of rec: the procedure number is at 20
        // here, not at 24 as in the listener's raw bytes.
        std::vector<std::uint8_t> rec;
        bool last = false;
        while (!last) {
            std::vector<std::uint8_t> mark(4);
            if (!read_all(mark)) return 0;
            last = (mark[0] & 0x80u) != 0;
            std::vector<std::uint8_t> part(word(mark, 0) & 0x7FFFFFFFu);
            if (!read_all(part)) return 0;
            rec.insert(rec.end(), part.begin(), part.end());
        }
        return rec.size() >= 24 ? word(rec, 20) : 0;
    }
    std::uint16_t port = 0;

private:
    // TCP may hand over fewer bytes than asked for, so this loops until b is full. False means a
    // timeout, an error or a closed connection; an empty b is true at once.
    bool read_all(std::vector<std::uint8_t>& b) {
        std::size_t got = 0;
        while (got < b.size()) {
            const ssize_t n = ::recv(conn_, b.data() + got, b.size() - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    int fd_ = -1;
    int conn_ = -1;
};

/// A link on inst0 whose service requests go to peer: 0, or the step that failed.
int link_with_channel(Client& c, ChannelPeer& peer, long& lid) {
    // lid is set before the steps that can fail, and a caller that gets a nonzero result should
    // not go on with it.
    lid = c.link("inst0").lid;
    Device_RemoteFunc rf{0x7F000001, peer.port, DEVICE_INTR, DEVICE_INTR_VERSION, DEVICE_TCP};
    Device_Error e{};
    // The order of the conditions matters: take() blocks in accept, so it runs only when the call
    // went through and the server reported no error.
    if (create_intr_chan_1(&rf, &e, c.get()) != RPC_SUCCESS || e.error != 0 || !peer.take()) return 1;
    Device_EnableSrqParms sp{};
    sp.lid = lid;
    sp.enable = 1;
    char handle[] = "abcd";
    sp.handle.handle_len = 4;
    sp.handle.handle_val = handle;
    if (device_enable_srq_1(&sp, &e, c.get()) != RPC_SUCCESS || e.error != 0) return 2;
    return 0;
}

/// The run of the test below, in its child process: 0, or the step that failed.
int serve_past_a_vanished_channel() {
    // Runs in a child process, where the exit code is the main thing that reaches the parent, so
    // each step has its own number: 21, for example, means the live client got no callback in the
    // second round.
    auto inst = Instrument::create({});
    ServerConfig config;
    config.instruments.push_back({inst, -1});
    auto server = Server::start(config);
    if (!server) return 10;
    ChannelPeer gone_peer, live_peer;
    Client gone(server->core_port()), live(server->core_port()), other(server->core_port());
    long gone_lid = 0, live_lid = 0;
    // The vanished client's link comes first, so each request calls it before the other.
    if (link_with_channel(gone, gone_peer, gone_lid) != 0) return 11;
    if (link_with_channel(live, live_peer, live_lid) != 0) return 12;
    // Both channels work up to this point. The link of the vanished client still stands, so the
    // server goes on trying to call it.
    gone_peer.vanish();
    const long lid = other.link("inst0").lid;
    if (other.write(lid, "*CLS;*ESE 1;*SRE 32\n").error != 0) return 13;
    // The first write after the reset fails with ECONNRESET; the later ones raise SIGPIPE.
    for (int round = 0; round < 4; ++round) {
        if (other.write(lid, "*OPC\n").error != 0) return 14;
        if (live_peer.next_call() != 30) return 20 + round;  // device_intr_srq
        // Clears the event bit again, so that the next *OPC makes a fresh change and with it a new
        // service request.
        if (other.write(lid, "*CLS\n").error != 0) return 15;
    }
    if (other.write(lid, "*IDN?\n").error != 0) return 16;
    auto [error, reason, text] = other.read_text(lid);
    if (error != 0 || text.find("K2602B") == std::string::npos) return 17;
    // A new connection shows that the server still accepts clients, beyond serving those it had.
    Client later(server->core_port());
    if (later.link("inst0").error != 0) return 18;
    return 0;
}

// A client whose interrupt channel has gone (its process killed, or it vanishing just
// as a request fires) while its link still stands: the server's calls on that channel
// fail, and the server lives on (the default SIGPIPE action would end it with no
// message), calling back and serving its other clients. The server runs in a child
// process, where the signal's default action is in force.
TEST(Vxi11ServerCallbacks, AClientWhoseChannelVanishedNeverEndsTheServer) {
    // The statement runs in a forked child and must end with exit code 0. Death by SIGPIPE is not
    // an exit at all and fails the check. _exit leaves without running the exit handlers copied
    // from the parent. Being a plain TEST, it has no fixture server running when it forks.
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_DFL);
            _exit(serve_past_a_vanished_channel());
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Vxi11Server, BadClientsGetErrorsAndTheServerGoesOn) {
    // The abort program on the core port, an unknown procedure, and junk bytes.
    {
        // The connection itself succeeds, as the program number is first looked at with the call.
        Client wrong(server->core_port(), DEVICE_ASYNC);
        long lid = 1;
        Device_Error e{};
        EXPECT_EQ(device_abort_1(&lid, &e, wrong.get()), RPC_PROGUNAVAIL);
    }
    {
        Client c(server->core_port());
        timeval tv{5, 0};
        Device_Error e{};
        EXPECT_EQ(clnt_call(c.get(), 99, xdr(xdr_void), nullptr,
                            reinterpret_cast<xdrproc_t>(xdr_Device_Error), reinterpret_cast<char*>(&e), tv),
                  RPC_PROCUNAVAIL);
        // Arguments cut short.
        long lid = 1;
        // Procedure 11 is a write, which takes several fields, but only one long is sent. The
        // server runs out of data while decoding and must say so.
        EXPECT_EQ(clnt_call(c.get(), 11, reinterpret_cast<xdrproc_t>(xdr_long), reinterpret_cast<char*>(&lid),
                            reinterpret_cast<xdrproc_t>(xdr_Device_Error), reinterpret_cast<char*>(&e), tv),
                  RPC_CANTDECODEARGS);
    }
    // The first is a complete record of 3 bytes, too short for a call. The second announces a
    // fragment of 2^31 - 1 bytes and sends none of it. In the third the first four FF bytes
    // announce the same length and 196 bytes follow. Lengths are explicit because of the zero
    // bytes in the first.
    for (const std::string& junk : {std::string("\x80\x00\x00\x03xyz", 7), std::string("\x7F\xFF\xFF\xFF", 4),
                                   std::string(200, '\xFF')}) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(server->core_port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        // With the sending side shut, this waits until the server answers or closes, so the junk
        // has been handled before the next connection.
        char b;
        ::recv(fd, &b, 1, 0);
        ::close(fd);
    }
    Client c(server->core_port());
    long lid = c.link("inst0").lid;
    c.write(lid, "*IDN?\n");
    EXPECT_EQ(std::get<0>(c.read_text(lid)), 0);
}

TEST_F(Vxi11Server, DropAfterBytesClosesTheConnection) {
    Faults f;
    // The identity is far longer than 5 bytes, so the connection is cut before the reply is whole.
    f.drop_after_bytes = 5;
    instruments[0]->set_faults(f);
    {
        Client c(server->core_port());
        long lid = c.link("inst0").lid;
        c.write(lid, "*IDN?\n");
        Device_ReadResp r{};
        // Uses read and not read_text, which would report the failed call as a test failure.
        EXPECT_NE(c.read(lid, r), RPC_SUCCESS);
    }
    // Takes the fault away again; the analyzer and server stay the same, so the second client
    // shows that only the connection was lost.
    instruments[0]->set_faults({});
    Client again(server->core_port());
    long lid = again.link("inst0").lid;
    again.write(lid, "*IDN?\n");
    EXPECT_EQ(std::get<0>(again.read_text(lid)), 0);
}

TEST_F(Vxi11Server, ManyClientsAtOnce) {
    std::vector<std::future<int>> clients;
    for (int k = 0; k < 8; ++k) {
        // k is captured by value because the loop goes on changing it while the threads run. Each
        // thread has its own Client, and four of them share each analyzer.
        clients.push_back(std::async(std::launch::async, [&, k] {
            Client c(server->core_port());
            long lid = c.link(k % 2 ? "inst1" : "inst0").lid;
            int ok = 0;
            for (int i = 0; i < 20; ++i) {
                // Clients sharing an analyzer lock it around an exchange, or their
                // messages interrupt each other's queries.
                c.lock(lid, kWaitLock, 10000);
                c.write(lid, "*IDN?\n");
                auto [error, reason, text] = c.read_text(lid);
                c.unlock(lid);
                // Adds 1 for an exchange in which everything was right, the model included, so an
                // answer meant for another analyzer counts as a miss. A full run gives 20.
                ok += error == 0 && reason == 4 && text.find(k % 2 ? "K2605B" : "K2602B") != std::string::npos;
            }
            return ok;
        }));
    }
    for (auto& f : clients) EXPECT_EQ(f.get(), 20);
}

/// zeta-sim from this build, with its output on a pipe.
class ZetaSimProcess {
public:
    // args is taken by value because execv wants writable strings that live until the call. If
    // pipe fails, pid stays -1 and out null, and the other methods and the tests check for that.
    explicit ZetaSimProcess(std::vector<std::string> args) {
        const char* dir = std::getenv("ZETA_BUILD_DIR");
        std::string path = std::string(dir ? dir : ".") + "/bin/zeta-sim";
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            std::vector<char*> argv{path.data()};
            for (auto& a : args) argv.push_back(a.data());
            // execv finds the end of the arguments by this null pointer. The strings stay owned by
            // path and args.
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent has just closed its own copy of the write end. Otherwise reading would never
        // reach the end of the output after the child has gone.
        out = ::fdopen(fds[0], "r");
    }
    ~ZetaSimProcess() {
        // Both conditions matter: kill with -1 would signal every process it may reach, and a pid
        // already waited for can belong to another process.
        if (pid > 0 && !waited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out) std::fclose(out);
    }
    /// Lines up to one containing stop (or the end of the output).
    std::string read_until(const std::string& stop) {
        std::string all;
        char line[512];
        while (out && std::fgets(line, sizeof line, out)) {
            all += line;
            // The text is looked for in one fgets piece at a time, at most 511 characters, so stop
            // should be short and within a line. What follows that line stays unread for a later
            // call.
            if (std::string(line).find(stop) != std::string::npos) break;
        }
        return all;
    }
    // Gives the exit code, or -1 when a signal ended the process, so a test expecting 0 also shows
    // that the program handled the signal itself.
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        waited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid = -1;
    bool waited = false;
    FILE* out = nullptr;
};

TEST(ZetaSim, ServesItsAnalyzersUntilASignal) {
    ZetaSimProcess sim({"--models", "K2602B,K2605B", "--time-scale", "0.001"});
    ASSERT_GT(sim.pid, 0);
    // This line is printed once the server is up, so reading up to it also serves as the wait for
    // the start.
    std::string banner = sim.read_until("Stop with");
    auto at = banner.find("core port ");
    ASSERT_NE(at, std::string::npos) << banner;
    // "core port " has 10 characters, so the number begins at at + 10; stoi stops at the first
    // character that is no digit.
    auto port = static_cast<std::uint16_t>(std::stoi(banner.substr(at + 10)));
    const std::string address = "TCPIP0::127.0.0.1," + std::to_string(port) + "::inst1::INSTR";
    EXPECT_NE(banner.find(address), std::string::npos) << banner;
    EXPECT_NE(banner.find("gpib0,2::INSTR"), std::string::npos) << banner;
    {
        Client c(port);
        long lid = c.link("inst1").lid;
        c.write(lid, "*IDN?\n");
        EXPECT_NE(std::get<2>(c.read_text(lid)).find("K2605B,US00000002"), std::string::npos);
    }
    ::kill(sim.pid, SIGINT);
    EXPECT_EQ(sim.wait(), 0);
}

TEST(ZetaSim, ExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    for (const Case& k : {Case{{"--help"}, 0}, Case{{"--bogus"}, 2}, Case{{"--time-scale", "-1"}, 2},
                          Case{{"--models", ""}, 2}, Case{{"--models", "A,,B"}, 2}, Case{{"--max-recv-size", "0"}, 2},
                          Case{{"--port", "x"}, 2}, Case{{"--gateway", "inst0"}, 2}}) {
        ZetaSimProcess sim(k.args);
        // Output never holds this character, so this reads to the end. Emptying the pipe before
        // wait also means that the child can't block on a full one.
        std::string out = sim.read_until("\x01");
        EXPECT_EQ(sim.wait(), k.status) << k.args[0] << ": " << out;
    }
    // A port already taken: the server cannot start.
    ZetaSimProcess first({});
    std::string banner = first.read_until("Stop with");
    auto at = banner.find("core port ");
    ASSERT_NE(at, std::string::npos) << banner;
    // The port runs from at + 10 up to the next comma. With at = 20 and the comma at 35 that is 5
    // characters from position 30.
    ZetaSimProcess second({"--port", banner.substr(at + 10, banner.find(',', at) - at - 10)});
    std::string out = second.read_until("\x01");
    // 1 is a failure to start, as opposed to 2 for the bad arguments above.
    EXPECT_EQ(second.wait(), 1) << out;
    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait(), 0);
}

TEST(Vxi11ServerConfig, RejectsBadConfigurations) {
    std::string error;
    ServerConfig config;
    config.max_recv_size = 0;
    EXPECT_FALSE(Server::start(config, &error));
    EXPECT_FALSE(error.empty());
    // Back to the defaults, so each configuration is wrong in just one way.
    config = {};
    config.instruments.push_back({nullptr, -1});
    EXPECT_FALSE(Server::start(config, &error));
    config = {};
    auto in = Instrument::create();
    // Two analyzers at the same GPIB address; the message must name the address as the cause.
    config.instruments = {{in, 3}, {Instrument::create(), 3}};
    EXPECT_FALSE(Server::start(config, &error));
    EXPECT_NE(error.find("address"), std::string::npos);
    config.instruments = {{in, -1}};
    config.interface_name = "gpib7";
    auto server = Server::start(config, &error);
    ASSERT_TRUE(server) << error;
    // The direct names come first, then the interface, then the devices behind it. The analyzer
    // given as -1 has received address 1.
    EXPECT_EQ(server->device_names(), (std::vector<std::string>{"inst0", "gpib7", "gpib7,1"}));
    // A taken port is an error, not a crash.
    config.core_port = server->core_port();
    EXPECT_FALSE(Server::start(config, &error));
}

}  // namespace
}  // namespace zeta::sim::vxi11
