// The driver's RPC client over a socket pair whose other end a test writes byte by
// byte: replies in odd fragments, stale replies, every refusal a server can send,
// replies that stop short, peers that go silent or away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "lan_drivers/rpc_stream.h"
#include "lan_drivers/vxi11/std_replies.h"

namespace zeta::lan::rpc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends w as four bytes, highest first, the order XDR uses on the wire: 0x0607AF becomes 00 06
// 07 AF.
void put(Bytes& b, std::uint32_t w) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(w >> s));
}

// The reverse of put. It does not check the range, so at + 4 must not exceed b.size(). Offsets
// count bytes, which puts word n of a record at 4 * n.
std::uint32_t word_at(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

/// The peer end: reads one call record, writes what the test gives it.
struct Peer {
    // Set to -1 by a test that closes this end itself, so that the destructor does not close the
    // same number twice.
    int fd = -1;
    // Belongs to the client once the constructor has set CLSET_FD_CLOSE. Kept here for comparison;
    // the destructor must not close it.
    int client_fd = -1;
    CLIENT* client = nullptr;

    Peer() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd = sv[0];
        client_fd = sv[1];
        client = stream_client_create(client_fd, DEVICE_CORE, DEVICE_CORE_VERSION);
        // From here clnt_destroy closes client_fd too, which is why the destructor closes nothing
        // but the peer's end.
        clnt_control(client, CLSET_FD_CLOSE, nullptr);
    }
    ~Peer() {
        if (client) clnt_destroy(client);
        if (fd >= 0) ::close(fd);
    }

    /// The next call record (body without its marks); its xid is word 0.
    Bytes take_call() {
        Bytes body;
        // Record marking: each fragment starts with a word whose top bit says "last" and whose low
        // 31 bits give the length. The loop joins fragments until the bit is set. When the stream
        // ends early the result is empty, with no word 0 to read.
        for (bool last = false; !last;) {
            std::uint8_t m[4];
            if (!read_exact(m, 4)) return {};
            const std::uint32_t w = word_at(Bytes(m, m + 4), 0);
            last = (w & 0x80000000u) != 0;
            const std::size_t at = body.size();
            body.resize(at + (w & 0x7fffffffu));
            if (!read_exact(body.data() + at, body.size() - at)) return {};
        }
        return body;
    }
    // A stream socket may hand over fewer bytes than asked for, so this repeats until n have come.
    // End of stream and a read error both give false; n = 0 is true without touching the socket.
    bool read_exact(std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const ssize_t r = ::read(fd, p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    /// A reply record of body, cut into fragments of `piece` bytes.
    void send_record(const Bytes& body, std::size_t piece) {
        Bytes wire;
        std::size_t at = 0;
        // The body of the loop runs at least once, so an empty body still goes out as one last
        // fragment of length 0 instead of as nothing.
        do {
            const std::size_t n = std::min(piece, body.size() - at);
            // A body of 28 bytes with piece 8 gives fragments of 8, 8, 8 and 4 bytes, marked
            // 0x00000008 three times and then 0x80000004.
            put(wire, static_cast<std::uint32_t>(n) | (at + n == body.size() ? 0x80000000u : 0));
            wire.insert(wire.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                        body.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
        } while (at < body.size());
        // The write blocks when the record is larger than the socket's buffer, so for large
        // replies the client has to be reading at the same time. The tests therefore send from a
        // second thread.
        ASSERT_EQ(::write(fd, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    }
};

/// An accepted, successful reply header for xid.
Bytes accepted(std::uint32_t xid) {
    Bytes b;
    // In order: xid, REPLY, accepted, verifier flavor and verifier length (both zero), and the
    // accept state for success. That makes 24 bytes, with the results following.
    for (std::uint32_t w : {xid, 1u, 0u, 0u, 0u, 0u}) put(b, w);
    return b;
}

Bytes read_result(std::uint32_t xid, const Bytes& data) {
    Bytes b = accepted(xid);
    put(b, 0);  // error
    put(b, 4);  // reason: END
    // The length word counts the data without its padding, while the record itself is filled up to
    // whole words. Ten bytes of data give 24 + 12 + 10 = 46 bytes, sent as 48, with 10 in the
    // length word.
    put(b, static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    while (b.size() % 4) b.push_back(0);
    return b;
}

// Everything one device_read call needs, kept together because into points at reply and buffer of
// the same object. A copy would still point into the original, so the tests build each one in
// place.
struct ReadCall {
    Device_ReadParms params{};
    Device_ReadResp reply{};
    std::vector<std::uint8_t> buffer;
    vxi11::ReadReply into{};
    explicit ReadCall(std::uint32_t capacity) : buffer(capacity) {
        params.lid = 1;
        params.requestSize = capacity;
        // The decoder receives the buffer's capacity along with its address, so block data goes
        // straight into buffer and the reply structure reports the length.
        into = vxi11::ReadReply{&reply, buffer.data(), capacity};
    }
    // The limit given here matters as long as no CLSET_TIMEOUT was made on the client; a limit set
    // that way takes its place.
    clnt_stat run(CLIENT* c, timeval limit = {5, 0}) {
        return clnt_call(c, device_read, reinterpret_cast<xdrproc_t>(xdr_Device_ReadParms),
                         reinterpret_cast<caddr_t>(&params), reinterpret_cast<xdrproc_t>(vxi11::xdr_read_reply),
                         reinterpret_cast<caddr_t>(&into), limit);
    }
};

// i * 7 alone repeats after 256 bytes. Adding i / 251 breaks that: byte 0 is 0 but byte 256 is 1
// (1792 + 1 = 1793, low byte 1). A block that arrives shifted or with a piece missing therefore
// fails the comparison.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

TEST(RpcStream, CallRecordCarriesTheProgramProcedureAndArguments) {
    Peer p;
    // The peer runs on its own thread because the call below blocks until the reply is there. A
    // failed ASSERT inside leaves just this lambda; the client then runs into its limit, and join
    // still returns.
    std::thread t([&] {
        const Bytes call = p.take_call();
        ASSERT_EQ(call.size(), 40u + 24u);  // header, then the six words of the parameters
        EXPECT_EQ(word_at(call, 4), 0u);         // CALL
        EXPECT_EQ(word_at(call, 8), 2u);         // RPC version
        EXPECT_EQ(word_at(call, 12), 0x0607AFu);  // the core program
        EXPECT_EQ(word_at(call, 16), 1u);
        EXPECT_EQ(word_at(call, 20), 12u);  // device_read
        EXPECT_EQ(word_at(call, 40), 1u);   // lid
        EXPECT_EQ(word_at(call, 44), 300000u);  // requestSize
        p.send_record(read_result(word_at(call, 0), {}), 1000);
    });
    ReadCall r(300000);
    EXPECT_EQ(r.run(p.client), RPC_SUCCESS);
    t.join();
}

TEST(RpcStream, BlocksArriveWholeWhateverTheFragmentsAndReads) {
    // Fragments smaller than a word, around the direct-read size, and one for all.
    for (std::size_t piece : {std::size_t{3}, std::size_t{4093}, std::size_t{16384}, std::size_t{1} << 22}) {
        SCOPED_TRACE(piece);
        Peer p;
        // An odd length makes the padding count: 36 bytes of header words and 300001 of data are
        // filled up to 300040. With fragments of 3 bytes even the xid is split by a mark; with 1
        // << 22 the whole record is one fragment.
        const Bytes data = pattern(300001);
        std::thread t([&] { p.send_record(read_result(word_at(p.take_call(), 0), data), piece); });
        ReadCall r(400000);
        EXPECT_EQ(r.run(p.client), RPC_SUCCESS);
        t.join();
        ASSERT_EQ(r.reply.data.data_len, data.size());
        // Compares the first 300001 bytes of a buffer of 400000; the length checked above tells
        // where the data ends.
        EXPECT_TRUE(std::equal(data.begin(), data.end(), r.buffer.begin()));
        EXPECT_EQ(r.reply.reason, 4);
    }
}

TEST(RpcStream, RepliesToEarlierCallsAreDroppedByTheirId) {
    Peer p;
    std::thread t([&] {
        const std::uint32_t xid = word_at(p.take_call(), 0);
        // Far larger than the 100 bytes the caller has room for, and spread over eight fragments
        // (50036 bytes in pieces of 7000). The client has to skip all of them to find the start of
        // the next record.
        p.send_record(read_result(xid - 1, pattern(50000)), 7000);  // a late reply to an earlier call
        p.send_record(read_result(xid, pattern(10)), 4);
    });
    ReadCall r(100);
    EXPECT_EQ(r.run(p.client), RPC_SUCCESS);
    t.join();
    EXPECT_EQ(r.reply.data.data_len, 10u);
}

TEST(RpcStream, RefusalsBecomeTheRunTimesStatuses) {
    struct Case {
        std::vector<std::uint32_t> after_xid;  // the words after xid
        clnt_stat status;
        // The version range expected in the error. Zero in both means that the case has none and
        // the range is not compared.
        std::uint32_t low, high;
    };
    // Reading one row: 1, 0, 0, 0, 2, 3, 5 is REPLY, accepted, empty verifier, program version
    // mismatch, versions 3 to 5 supported. A denied reply has 1 as its second word and no
    // verifier: 1, 1, 0, 2, 2 refuses the RPC version and names 2 to 2.
    const std::vector<Case> cases = {
        {{1, 0, 0, 0, 1}, RPC_PROGUNAVAIL, 0, 0},
        {{1, 0, 0, 0, 2, 3, 5}, RPC_PROGVERSMISMATCH, 3, 5},
        {{1, 0, 0, 0, 3}, RPC_PROCUNAVAIL, 0, 0},
        {{1, 0, 0, 0, 4}, RPC_CANTDECODEARGS, 0, 0},
        {{1, 0, 0, 0, 5}, RPC_SYSTEMERROR, 0, 0},
        {{1, 1, 0, 2, 2}, RPC_VERSMISMATCH, 2, 2},
        {{1, 1, 1, 1}, RPC_AUTHERROR, 0, 0},
        {{1, 2}, RPC_CANTDECODERES, 0, 0},                     // neither accepted nor denied
        {{1, 0, 0, 500}, RPC_CANTDECODERES, 0, 0},             // verifier longer than allowed
        {{1, 0, 0, 0, 0, 0}, RPC_CANTDECODERES, 0, 0},         // success, results cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "status " << c.status);
        Peer p;
        std::thread t([&] {
            Bytes b;
            put(b, word_at(p.take_call(), 0));
            for (std::uint32_t w : c.after_xid) put(b, w);
            // Two words to a fragment, so a refusal too is put together from several pieces.
            p.send_record(b, 8);
        });
        ReadCall r(16);
        EXPECT_EQ(r.run(p.client), c.status);
        t.join();
        // clnt_geterr gives the error kept from the last call, so it has to be read before the
        // next call on this client.
        rpc_err e{};
        clnt_geterr(p.client, &e);
        EXPECT_EQ(e.re_status, c.status);
        if (c.low || c.high) {
            EXPECT_EQ(e.re_vers.low, c.low);
            EXPECT_EQ(e.re_vers.high, c.high);
        }
        EXPECT_NE(std::string(clnt_sperror(p.client, "device_read_1")).find("device_read_1"), std::string::npos);
        // The refused reply was read whole: the next call goes through.
        std::thread t2([&] { p.send_record(read_result(word_at(p.take_call(), 0), pattern(5)), 64); });
        ReadCall again(16);
        EXPECT_EQ(again.run(p.client), RPC_SUCCESS);
        t2.join();
    }
}

TEST(RpcStream, APeerThatGoesAwayIsAnErrorNotASignal) {
    // SIGPIPE at its default would end the test program.
    ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR);
    sigset_t before;
    // With a null set pthread_sigmask changes nothing and just reads the mask, to be compared at
    // the end of the test.
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    {
        Peer p;
        ::close(p.fd);
        p.fd = -1;
        ReadCall r(16);
        // The other end is closed before anything is sent, so the send itself fails, with EPIPE as
        // the kept errno.
        EXPECT_EQ(r.run(p.client), RPC_CANTSEND);
        rpc_err e{};
        clnt_geterr(p.client, &e);
        EXPECT_EQ(e.re_errno, EPIPE);
    }
    {
        // Gone halfway through a reply: that call fails, and so does every later one
        // at once (the stream is out of step), without waiting.
        Peer p;
        std::thread t([&] {
            const Bytes call = p.take_call();
            Bytes wire;
            // Promises 1000 bytes in a last fragment, but the 24 bytes of the header are all that
            // follow. The shutdown then ends the stream inside the record and leaves the
            // descriptor for the destructor to close.
            put(wire, 0x80000000u | 1000u);
            const Bytes head = accepted(word_at(call, 0));
            wire.insert(wire.end(), head.begin(), head.end());
            ASSERT_EQ(::write(p.fd, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
            ::shutdown(p.fd, SHUT_RDWR);
        });
        ReadCall r(2000);
        EXPECT_EQ(r.run(p.client), RPC_CANTRECV);
        t.join();
        const auto t0 = std::chrono::steady_clock::now();
        ReadCall again(16);
        EXPECT_NE(again.run(p.client), RPC_SUCCESS);
        // Two seconds is well below the 5 second limit of run, so a call that waited for its limit
        // would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    }
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    // SIGPIPE must be blocked or unblocked just as it was before the calls, whatever the client
    // does with the mask while it sends.
    EXPECT_EQ(sigismember(&before, SIGPIPE), sigismember(&after, SIGPIPE));
}

TEST(RpcStream, ALimitThatRunsOutBeforeTheReplyLeavesTheStreamInStep) {
    Peer p;
    timeval limit{0, 200000};
    ASSERT_TRUE(clnt_control(p.client, CLSET_TIMEOUT, reinterpret_cast<char*>(&limit)));
    timeval got{};
    ASSERT_TRUE(clnt_control(p.client, CLGET_TIMEOUT, reinterpret_cast<char*>(&got)));
    EXPECT_EQ(got.tv_usec, 200000);
    Bytes first;
    std::thread t([&] { first = p.take_call(); });
    ReadCall r(16);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r.run(p.client, {25, 0}), RPC_TIMEDOUT);  // the limit set wins over the stub's
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // first is written by the thread, so it may be read after this join and not before. The call
    // was sent whole although its limit ran out, so take_call finishes.
    t.join();
    // The late reply comes before the next one, and is dropped.
    std::thread t2([&] {
        const Bytes call = p.take_call();
        // Carries the xid of the call that timed out. Were it taken for the answer to the second
        // call, the length below would be 3 instead of 9.
        p.send_record(read_result(word_at(first, 0), pattern(3)), 100);
        p.send_record(read_result(word_at(call, 0), pattern(9)), 100);
    });
    ReadCall again(16);
    EXPECT_EQ(again.run(p.client), RPC_SUCCESS);
    t2.join();
    EXPECT_EQ(again.reply.data.data_len, 9u);
}

TEST(RpcStream, AZeroLimitSendsWithoutWaiting) {
    Peer p;
    timeval zero{0, 0};
    ASSERT_TRUE(clnt_control(p.client, CLSET_TIMEOUT, reinterpret_cast<char*>(&zero)));
    ReadCall r(16);
    EXPECT_EQ(r.run(p.client), RPC_TIMEDOUT);
    // Needs no second thread: the call record is small enough to wait in the socket's buffer until
    // it is read here. Finding it shows that RPC_TIMEDOUT did not keep the request from being
    // sent.
    const Bytes call = p.take_call();
    EXPECT_EQ(word_at(call, 20), 12u);
}

TEST(RpcStream, ControlsOfTheRunTimesClients) {
    Peer p;
    int fd = -1;
    EXPECT_TRUE(clnt_control(p.client, CLGET_FD, reinterpret_cast<char*>(&fd)));
    EXPECT_EQ(fd, p.client_fd);
    EXPECT_TRUE(is_stream_client(p.client));
    // The microseconds of a timeval must stay below 1000000, so this limit is refused.
    timeval bad{1, 2000000};
    EXPECT_FALSE(clnt_control(p.client, CLSET_TIMEOUT, reinterpret_cast<char*>(&bad)));
    EXPECT_FALSE(clnt_control(p.client, CLGET_SERVER_ADDR, reinterpret_cast<char*>(&fd)));
    EXPECT_EQ(stream_client_create(-1, 1, 1), nullptr);
}

}  // namespace
}  // namespace zeta::lan::rpc
