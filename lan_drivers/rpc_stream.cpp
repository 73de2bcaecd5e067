#include "lan_drivers/rpc_stream.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

namespace zeta::lan::rpc {
namespace {

constexpr std::uint32_t kCall = 0;
constexpr std::uint32_t kReply = 1;
constexpr std::uint32_t kLastFragment = 0x80000000u;
constexpr std::size_t kInputBuffer = 64u << 10;
// An opaque run at least this long is read from the socket into its destination.
constexpr std::size_t kDirectRead = 16u << 10;

/// Input side of the connection: buffered bytes, the record marking of the reply
/// being read, and the position inside that record.
struct Input {
    int fd = -1;
    std::unique_ptr<char[]> buffer{new char[kInputBuffer]};
    std::size_t at = 0;
    std::size_t end = 0;
    std::uint32_t fragment_left = 0;
    bool last_fragment = true;
    u_int position = 0;           // bytes of the record's body taken so far
    std::size_t record_bytes = 0;  // bytes of the stream taken for the record, marks included
    // A server that keeps a reply going (fragment after fragment) is held to this.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    bool failed = false;  // a read from the socket failed (below: why)
    int error = 0;        // errno of the failed read; 0 for an orderly close
    bool timed_out = false;

    bool fail(int e) {
        failed = true;
        error = e;
        timed_out = e == EAGAIN || e == EWOULDBLOCK;
        return false;
    }

    /// One read from the socket into dst; false on failure, timeout or end of stream.
    bool receive(char* dst, std::size_t max, std::size_t* got) {
        for (;;) {
            const ssize_t n = ::recv(fd, dst, max, 0);
            if (n > 0) {
                *got = static_cast<std::size_t>(n);
                return true;
            }
            if (n == 0) return fail(0);
            if (errno != EINTR) return fail(errno);
        }
    }

    /// n bytes of the stream, whatever the record marking says.
    bool raw(char* dst, std::size_t n) {
        while (n > 0) {
            if (at == end) {
                if (n >= kDirectRead) {
                    std::size_t got = 0;
                    if (!receive(dst, n, &got)) return false;
                    dst += got;
                    n -= got;
                    record_bytes += got;
                    continue;
                }
                at = end = 0;
                std::size_t got = 0;
                if (!receive(buffer.get(), kInputBuffer, &got)) return false;
                end = got;
            }
            const std::size_t c = std::min(n, end - at);
            std::memcpy(dst, buffer.get() + at, c);
            at += c;
            dst += c;
            n -= c;
            record_bytes += c;
        }
        return true;
    }

    bool next_fragment() {
        char mark[4];
        if (!raw(mark, 4)) return false;
        std::uint32_t word;
        std::memcpy(&word, mark, 4);
        word = ntohl(word);
        last_fragment = (word & kLastFragment) != 0;
        fragment_left = word & ~kLastFragment;
        if (std::chrono::steady_clock::now() > deadline) {
            fail(ETIMEDOUT);
            timed_out = true;
            return false;
        }
        return true;
    }

    void begin_record() {
        failed = timed_out = false;
        error = 0;
        position = 0;
        record_bytes = 0;
        last_fragment = false;
        fragment_left = 0;
    }

    /// n bytes of the record's body; false at its end (a reply shorter than its items).
    bool body(char* dst, std::size_t n) {
        while (n > 0) {
            while (fragment_left == 0) {
                if (last_fragment) return false;
                if (!next_fragment()) return false;
            }
            const std::size_t c = std::min<std::size_t>(n, fragment_left);
            if (!raw(dst, c)) return false;
            fragment_left -= static_cast<std::uint32_t>(c);
            position += static_cast<u_int>(c);
            dst += c;
            n -= c;
        }
        return true;
    }

    /// Reads and drops what is left of the record.
    bool skip_record() {
        char scratch[4096];
        for (;;) {
            while (fragment_left == 0) {
                if (last_fragment) return true;
                if (!next_fragment()) return false;
            }
            const std::size_t c = std::min<std::size_t>(sizeof scratch, fragment_left);
            if (!raw(scratch, c)) return false;
            fragment_left -= static_cast<std::uint32_t>(c);
        }
    }
};

// The decoding stream over Input that the reply's XDR routines read.
Input* input_of(XDR* x) { return static_cast<Input*>(x->x_private); }

bool_t get_long(XDR* x, long* v) {
    std::uint32_t word;
    if (!input_of(x)->body(reinterpret_cast<char*>(&word), 4)) return FALSE;
    *v = static_cast<long>(ntohl(word));  // as the run time's own streams give it
    return TRUE;
}
bool_t put_long(XDR*, const long*) { return FALSE; }
bool_t get_bytes(XDR* x, char* dst, u_int n) { return input_of(x)->body(dst, n) ? TRUE : FALSE; }
bool_t put_bytes(XDR*, const char*, u_int) { return FALSE; }
u_int get_position(XDR* x) { return input_of(x)->position; }
bool_t set_position(XDR*, u_int) { return FALSE; }
int32_t* in_line(XDR*, u_int) { return nullptr; }  // every item through get_long/get_bytes
void destroy_stream(XDR*) {}
bool_t control_stream(XDR*, int, void*) { return FALSE; }

// The operation tables are types declared inside the run time's structures.
using XdrOps = std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>>;
using ClientOps = std::remove_pointer_t<decltype(CLIENT::cl_ops)>;

const XdrOps kDecodeOps = {get_long, put_long, get_bytes, put_bytes, get_position,
                            set_position, in_line, destroy_stream, control_stream};

// The run time passes every XDR routine as one generic pointer type, and calls
// through it whatever the routine's own argument type; so do the two calls below.
#if defined(__clang__)
#define ZETA_XDR_CALL [[clang::no_sanitize("function")]]
#else
#define ZETA_XDR_CALL
#endif

struct Stream {
    CLIENT client{};
    int fd = -1;
    bool close_fd = false;
    std::uint32_t program = 0;
    std::uint32_t version = 0;
    std::uint32_t xid = 0;
    timeval wait{25, 0};
    bool wait_set = false;
    long socket_limit_us = -1;  // what SO_RCVTIMEO and SO_SNDTIMEO hold
    bool broken = false;        // a call ended inside a record: the stream is out of step
    rpc_err error{};
    std::vector<char> out;
    Input in;

    clnt_stat set(clnt_stat st, int e = 0) {
        error = rpc_err{};
        error.re_status = st;
        if (st == RPC_CANTSEND || st == RPC_CANTRECV || st == RPC_SYSTEMERROR) error.re_errno = e;
        return st;
    }

    bool apply_limit(const timeval& limit) {
        const long us = static_cast<long>(limit.tv_sec) * 1000000L + limit.tv_usec;
        if (us == socket_limit_us) return true;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
            return false;
        socket_limit_us = us;
        return true;
    }

    bool send_all(const char* p, std::size_t n, int* e) {
        while (n > 0) {
            const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w > 0) {
                p += w;
                n -= static_cast<std::size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            *e = w < 0 ? errno : EPIPE;
            return false;
        }
        return true;
    }

    clnt_stat read_failure() {
        // A limit that ran out before the reply began leaves the stream in step: the
        // late reply is dropped by its id. Anything else leaves it out of step.
        if (!in.timed_out || in.record_bytes != 0) broken = true;
        if (in.timed_out) return set(RPC_TIMEDOUT);
        return set(RPC_CANTRECV, in.error != 0 ? in.error : ECONNRESET);
    }

    ZETA_XDR_CALL clnt_stat call(rpcproc_t proc, xdrproc_t encode, void* args, xdrproc_t decode, void* results,
                   timeval timeout) {
        if (broken) return set(RPC_CANTRECV, ECONNRESET);
        const timeval limit = wait_set ? wait : timeout;
        if (!apply_limit(limit)) return set(RPC_SYSTEMERROR, errno);
        const std::uint32_t id = ++xid;

        // The call: record mark, header with null credentials, then the arguments.
        const unsigned long arg_size = xdr_sizeof(encode, args);
        out.resize(4 + 40 + arg_size);
        const std::uint32_t header[11] = {htonl(kLastFragment | static_cast<std::uint32_t>(40 + arg_size)),
                                          htonl(id),
                                          htonl(kCall),
                                          htonl(2),
                                          htonl(program),
                                          htonl(version),
                                          htonl(static_cast<std::uint32_t>(proc)),
                                          0,
                                          0,
                                          0,
                                          0};
        std::memcpy(out.data(), header, sizeof header);
        XDR x;
        xdrmem_create(&x, out.data() + sizeof header, static_cast<u_int>(arg_size), XDR_ENCODE);
        const bool encoded = encode(&x, args) != 0;
        xdr_destroy(&x);
        if (!encoded) return set(RPC_CANTENCODEARGS);
        int e = 0;
        if (!send_all(out.data(), out.size(), &e)) {
            broken = true;  // part of a record may have gone out
            return set(e == EAGAIN || e == EWOULDBLOCK ? RPC_TIMEDOUT : RPC_CANTSEND, e);
        }
        if (limit.tv_sec == 0 && limit.tv_usec == 0) return set(RPC_TIMEDOUT);  // sent; no wait

        // Replies to calls that did not wait for theirs come first; each is dropped.
        // A peer that keeps sending such records is held to the call's limit.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::seconds(std::min<long>(limit.tv_sec, 100000000L)) +
                              std::chrono::microseconds(limit.tv_usec);
        in.deadline = deadline;
        XDR r{};
        r.x_op = XDR_DECODE;
        r.x_ops = &kDecodeOps;
        r.x_private = reinterpret_cast<char*>(&in);
        for (;;) {
            in.begin_record();
            long word[3];
            if (!get_long(&r, &word[0]) || !get_long(&r, &word[1])) return read_failure();
            if (static_cast<std::uint32_t>(word[0]) != id || static_cast<std::uint32_t>(word[1]) != kReply) {
                if (!in.skip_record()) return read_failure();
                if (std::chrono::steady_clock::now() > deadline) return set(RPC_TIMEDOUT);
                continue;
            }
            clnt_stat st = reply_body(&r, decode, results);
            if (in.failed) return read_failure();
            if (!in.skip_record()) return read_failure();
            return st;
        }
    }

    /// The reply after its id and type: the accepted or denied status, then the results.
    ZETA_XDR_CALL clnt_stat reply_body(XDR* r, xdrproc_t decode, void* results) {
        long reply_stat = 0;
        if (!get_long(r, &reply_stat)) return truncated();
        if (reply_stat == 1) {  // MSG_DENIED
            long reject = 0, a = 0, b = 0;
            if (!get_long(r, &reject)) return truncated();
            if (reject == 0) {  // RPC_MISMATCH
                if (!get_long(r, &a) || !get_long(r, &b)) return truncated();
                set(RPC_VERSMISMATCH);
                error.re_vers.low = static_cast<rpcvers_t>(static_cast<std::uint32_t>(a));
                error.re_vers.high = static_cast<rpcvers_t>(static_cast<std::uint32_t>(b));
                return RPC_VERSMISMATCH;
            }
            if (!get_long(r, &a)) return truncated();
            set(RPC_AUTHERROR);
            error.re_why = static_cast<auth_stat>(a);
            return RPC_AUTHERROR;
        }
        if (reply_stat != 0) return set(RPC_CANTDECODERES);
        // The verifier: a flavour and an opaque body of at most 400 bytes.
        long flavour = 0, length = 0;
        if (!get_long(r, &flavour) || !get_long(r, &length)) return truncated();
        const std::uint32_t verifier = static_cast<std::uint32_t>(length);
        if (verifier > MAX_AUTH_BYTES) return set(RPC_CANTDECODERES);
        char skip[MAX_AUTH_BYTES + 4];
        if (!in.body(skip, (verifier + 3u) & ~3u)) return truncated();
        long accept = 0;
        if (!get_long(r, &accept)) return truncated();
        switch (accept) {
            case 0:  // SUCCESS
                if (!decode(r, results)) return truncated();
                return set(RPC_SUCCESS);
            case 1:
                return set(RPC_PROGUNAVAIL);
            case 2: {
                long low = 0, high = 0;
                if (!get_long(r, &low) || !get_long(r, &high)) return truncated();
                set(RPC_PROGVERSMISMATCH);
                error.re_vers.low = static_cast<rpcvers_t>(static_cast<std::uint32_t>(low));
                error.re_vers.high = static_cast<rpcvers_t>(static_cast<std::uint32_t>(high));
                return RPC_PROGVERSMISMATCH;
            }
            case 3:
                return set(RPC_PROCUNAVAIL);
            case 4:
                return set(RPC_CANTDECODEARGS);
            default:
                return set(RPC_SYSTEMERROR, EIO);
        }
    }

    /// A reply that ended early, or a read that failed inside it.
    clnt_stat truncated() {
        return set(in.failed ? RPC_CANTRECV : RPC_CANTDECODERES);
    }
};

Stream* stream_of(CLIENT* c) { return static_cast<Stream*>(c->cl_private); }

clnt_stat op_call(CLIENT* c, rpcproc_t proc, xdrproc_t encode, void* args, xdrproc_t decode, void* results,
                  timeval timeout) {
    return stream_of(c)->call(proc, encode, args, decode, results, timeout);
}
void op_abort(CLIENT*) {}
void op_geterr(CLIENT* c, rpc_err* e) { *e = stream_of(c)->error; }
bool_t op_freeres(CLIENT*, xdrproc_t proc, void* p) {
    xdr_free(proc, p);
    return TRUE;
}
void op_destroy(CLIENT* c) {
    Stream* s = stream_of(c);
    if (s->close_fd && s->fd >= 0) ::close(s->fd);
    if (c->cl_auth != nullptr) auth_destroy(c->cl_auth);
    delete s;
}
bool_t op_control(CLIENT* c, u_int request, void* info) {
    Stream* s = stream_of(c);
    switch (request) {
        case CLSET_FD_CLOSE:
            s->close_fd = true;
            return TRUE;
        case CLSET_FD_NCLOSE:
            s->close_fd = false;
            return TRUE;
    }
    if (info == nullptr) return FALSE;
    switch (request) {
        case CLSET_TIMEOUT: {
            const auto* tv = static_cast<const timeval*>(info);
            if (tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000) return FALSE;
            s->wait = *tv;
            s->wait_set = true;
            return TRUE;
        }
        case CLGET_TIMEOUT:
            *static_cast<timeval*>(info) = s->wait;
            return TRUE;
        case CLGET_FD:
            *static_cast<int*>(info) = s->fd;
            return TRUE;
        case CLGET_XID:
            *static_cast<std::uint32_t*>(info) = s->xid;
            return TRUE;
        case CLSET_XID:
            s->xid = *static_cast<std::uint32_t*>(info) - 1;  // the next call uses the value given
            return TRUE;
        case CLGET_VERS:
            *static_cast<std::uint32_t*>(info) = s->version;
            return TRUE;
        case CLSET_VERS:
            s->version = *static_cast<std::uint32_t*>(info);
            return TRUE;
        case CLGET_PROG:
            *static_cast<std::uint32_t*>(info) = s->program;
            return TRUE;
        case CLSET_PROG:
            s->program = *static_cast<std::uint32_t*>(info);
            return TRUE;
        default:
            return FALSE;
    }
}

ClientOps kStreamOps = {op_call, op_abort, op_geterr, op_freeres, op_destroy, op_control};

}  // namespace

CLIENT* stream_client_create(int fd, unsigned long program, unsigned long version) {
    if (fd < 0) {
        rpc_createerr.cf_stat = RPC_SYSTEMERROR;
        rpc_createerr.cf_error.re_errno = EBADF;
        return nullptr;
    }
    auto s = std::make_unique<Stream>();
    s->fd = fd;
    s->in.fd = fd;
    s->program = static_cast<std::uint32_t>(program);
    s->version = static_cast<std::uint32_t>(version);
    s->xid = static_cast<std::uint32_t>(std::random_device{}());
    s->client.cl_ops = &kStreamOps;
    s->client.cl_private = s.get();
    s->client.cl_auth = authnone_create();
    if (s->client.cl_auth == nullptr) {
        rpc_createerr.cf_stat = RPC_SYSTEMERROR;
        rpc_createerr.cf_error.re_errno = ENOMEM;
        return nullptr;
    }
    return &s.release()->client;
}

bool is_stream_client(const CLIENT* c) { return c != nullptr && c->cl_ops == &kStreamOps; }

}  // namespace zeta::lan::rpc
