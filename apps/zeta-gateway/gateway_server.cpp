// The gateway's VXI-11 server: its own accept loop and ONC RPC record handling,
// one thread per connection, with the rpcgen XDR routines for the messages.
#include "apps/zeta-gateway/gateway_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include "io_contract/errors.h"
#include "platform/automation/error_info.h"
#include "platform/automation/variant.h"
#include "platform/io_library/response.h"
#include "vxi11_sim.h"

#undef device_clear

namespace zeta::gateway {
namespace {

using automation::ComPtr;
using automation::HRESULT;

// These numbers travel in the error field of VXI-11 replies, so the protocol fixes their values.
// dispatch puts them in a successful RPC reply; a call that cannot be decoded is reported through
// the RPC accept status instead.
constexpr long kNoError = 0;
constexpr long kNotAccessible = 3;
constexpr long kInvalidLink = 4;
constexpr long kParameter = 5;
constexpr long kNotSupported = 8;
constexpr long kOutOfResources = 9;
constexpr long kLocked = 11;
constexpr long kNoLock = 12;
constexpr long kIoTimeout = 15;
constexpr long kIoError = 17;
constexpr long kAbort = 23;

// The first two are bits a peer sets in the flags of its call; the three kReason values are bits
// the read reply sends back. Reasons combine: a piece that fills the request and also ends the
// answer carries 1 | 4 = 5.
constexpr long kFlagWaitLock = 1;
constexpr long kFlagTermChar = 128;
constexpr long kReasonReqCnt = 1;
constexpr long kReasonChr = 2;
constexpr long kReasonEnd = 4;

constexpr std::uint32_t kCoreProg = DEVICE_CORE;
constexpr std::uint32_t kAbortProg = DEVICE_ASYNC;
constexpr std::size_t kMaxRecord = 1u << 20;       // a larger call closes the connection
constexpr std::size_t kMaxReadPiece = 1u << 20;    // bytes one device_read returns at most
constexpr std::size_t kMaxLinks = 256;
constexpr std::size_t kMaxConnections = 64;
constexpr std::uint32_t kMaxIoTimeoutMs = 600000;  // a peer's time limit is clamped to 10 minutes
constexpr std::int32_t kSerialReadBuffer = 65536;

using Clock = std::chrono::steady_clock;

// u_long has 64 bits on common 64-bit systems while the wire value has 32, so the mask keeps just
// the wire part. The largest limit, 0xFFFFFFFF ms, is about 49.7 days and fits the signed 64-bit
// count without turning negative.
std::chrono::milliseconds to_ms(u_long value) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(value & 0xFFFFFFFFul));
}

// Sends the whole buffer or reports failure; send may take part of it, so the loop advances by
// what was accepted. After false the peer may have seen a fragment of a record, which is why serve
// gives up the connection rather than sending again.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an ordinary error; without it SIGPIPE
        // would by default end the whole process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Fills exactly size bytes. A peer that closes gives n == 0, which counts as failure even when
// some bytes have arrived, so callers never see a short buffer as complete. A size of 0 succeeds
// without touching the socket.
bool read_all(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Appends in network byte order, highest byte first: 1234 (0x04D2) becomes 00 00 04 D2. get_u32 is
// the inverse and needs four readable bytes at p.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::string dotted(std::uint32_t host_order) {
    in_addr a{htonl(host_order)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

/// The description of the error information a failed call left, or its code.
std::string failure_text(HRESULT hr) {
    std::string text;
    // The code is always part of the result; the description only adds to it. With "No listener"
    // and 0x80004005 the text is "No listener (0x80004005)", and without a description it is just
    // "0x80004005".
    if (auto info = automation::take_error_info()) {
        // Reading the description may throw. Since this runs while a failure is being reported,
        // the exception is dropped and the bare code is used.
        try {
            text = automation::read_error_fields(info.get()).description.utf8();
        } catch (...) {
        }
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return text.empty() ? std::string(code) : text + " (" + code + ")";
}

// Peers get only two kinds of instrument failure, timeout and general I/O error. The exact code
// goes to the log through failure_text.
long device_error(HRESULT hr) { return hr == io::NVLIO_E_TIMEOUT ? kIoTimeout : kIoError; }

/// One instrument behind the gateway: its I/O object, shared by the links to its address.
struct Device {
    std::string address;
    // Null until the first do_create_link has opened the instrument, and set under io_mutex. A
    // link is published only after that, so the calls that go through a link use io without a null
    // check.
    ComPtr<io::IIO> io;
    // Taken from the interface type when the instrument is opened. It decides how do_device_read
    // recognises the end of an answer.
    bool serial = false;
    std::mutex io_mutex;           // one call at a time on the instrument
    // The id of the link that holds the device lock, empty when nobody does. It belongs to a link
    // rather than a connection, so two links of one peer can block each other.
    std::optional<long> lock_owner;  // guarded by State::mutex
    // Counts links from the moment do_create_link begins, before the instrument is open. The entry
    // in devices_ goes away when this reaches zero.
    std::size_t links = 0;         // guarded by State::mutex
};

// One peer's handle on a device. Calls work on a shared_ptr copy from find, so a link destroyed by
// another thread stays valid in memory until the running call returns.
struct Link {
    long id = 0;
    // The id of the connection that created the link; drop_connection uses it to find what to
    // release when that connection ends.
    std::uint64_t connection = 0;
    std::shared_ptr<Device> device;
    // Set by the abort channel, by release and by stop, and cleared at the start of each write,
    // read and generic call, so an abort that came before such a call does not cancel it. It is
    // atomic because the setter and the running call are on different threads.
    std::atomic<bool> abort{false};
    // The rest of a response a device_read did not take yet (the link's own calls only).
    std::vector<std::uint8_t> pending;
    // Index of the first byte not yet handed out. The rest is used up when pending_at >=
    // pending.size(), which also holds for a fresh link (0 >= 0) and makes the next read go to the
    // instrument.
    std::size_t pending_at = 0;
    // Whether the buffered answer finishes a message; reported as END only with its last piece.
    bool pending_end = false;
};

// Shared by connections_ and the thread that serves it. The serving thread only shuts the socket
// down; the descriptor is closed after the thread is joined, so its number cannot be reused while
// stop might still call shutdown on it.
struct Connection {
    std::uint64_t id = 0;
    int fd = -1;
    bool abort_channel = false;
    std::thread thread;
    // Set as serve's last act, so the join in accept_loop is short.
    std::atomic<bool> done{false};
};

// Scope guard around port mapper calls: in an AddressSanitizer build, allocations made by this
// thread while it lives are left out of leak reports. In other builds it does nothing.
class PortMapperCall {
public:
    PortMapperCall() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_disable();
#endif
    }
    ~PortMapperCall() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
    }
    PortMapperCall(const PortMapperCall&) = delete;
    PortMapperCall& operator=(const PortMapperCall&) = delete;
};

// Encodes value at the end of out in two steps: measure with xdr_sizeof, then grow the buffer and
// encode in place. The encoder never has to grow its memory, and bytes already in out, such as the
// reply header, keep their offsets.
template <typename T>
void append_result(std::vector<std::uint8_t>& out, xdrproc_t proc, T* value) {
    const unsigned long size = xdr_sizeof(proc, value);
    const std::size_t at = out.size();
    out.resize(at + size);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(out.data() + at), static_cast<u_int>(size), XDR_ENCODE);
    proc(&x, value);
    xdr_destroy(&x);
}

// Decoded call arguments that free themselves. XDR allocates strings and byte arrays while
// decoding, and the destructor releases them even when decoding stopped halfway, so each early
// exit in dispatch is covered. Pointers inside value are valid only as long as this object.
template <typename T>
struct Args {
    // The zero start matters: XDR allocates where it finds a null pointer and otherwise writes
    // through the pointer it finds.
    T value{};
    xdrproc_t proc;
    bool ok;
    Args(XDR* x, xdrproc_t p) : proc(p) { ok = proc(x, &value) != 0; }
    ~Args() { xdr_free(proc, reinterpret_cast<char*>(&value)); }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
};

// The XDR routines take typed pointers, unlike xdrproc_t. Going through void (*)() keeps compilers
// from warning about a cast between unlike function types.
#define ZETA_XDR(fn) reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(fn))

// Returns a listening socket, or -1 with *error filled when error is not null. On failure nothing
// stays open, and bound is written only on success.
int listen_on(std::uint32_t address, std::uint16_t port, std::uint16_t& bound, std::string* error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Lets a restarted gateway bind its port while connections of the previous run are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        if (error)
            *error = "cannot listen on " + dotted(address) + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Asks the kernel for the real port, since a configured port of 0 means it picks a free one.
    // The callers publish bound, not the configured value.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = ntohs(addr.sin_port);
    return fd;
}

class ServerImpl final : public Server {
public:
    explicit ServerImpl(ServerConfig config) : config_(std::move(config)) {}
    // Also cleans up after a failed open: stop copes with descriptors still at -1 and with an
    // acceptor that was never started.
    ~ServerImpl() override { stop(); }

    bool open(std::string* error);
    void stop() override;
    std::uint16_t core_port() const override { return core_port_; }
    std::uint16_t abort_port() const override { return abort_port_; }
    bool registered_with_portmapper() const override { return registered_; }
    std::string portmapper_note() const override { return portmapper_note_; }

private:
    // Called from the acceptor thread and the connection threads, in places with
    // connections_mutex_ or a device's io_mutex held. config_.log must therefore cope with
    // concurrent calls and must not call back into stop.
    void note(const std::string& line) {
        if (config_.log) config_.log(line);
    }
    void accept_loop();
    void serve(std::shared_ptr<Connection> c);
    bool dispatch(Connection& c, std::uint32_t prog, std::uint32_t proc, XDR* x, std::vector<std::uint8_t>& out,
                  std::uint32_t& accept_stat);
    // Gives the caller its own reference, taken under mutex_. The link may leave links_ right
    // afterwards, yet the object stays alive for the call. Null means the id is unknown.
    std::shared_ptr<Link> find(long lid) {
        std::lock_guard lk(mutex_);
        auto it = links_.find(lid);
        return it == links_.end() ? nullptr : it->second;
    }
    Create_LinkResp do_create_link(Connection& c, const Create_LinkParms& p);
    void release(const std::shared_ptr<Link>& link);  // with mutex_ held
    long do_destroy_link(long lid);
    void drop_connection(Connection& c);
    long check_access(Link& link, long flags, u_long lock_timeout);
    long lock(Link& link, long flags, u_long lock_timeout);
    long unlock(long lid);
    Device_WriteResp do_device_write(const Device_WriteParms& p);
    void do_device_read(const Device_ReadParms& p, Device_ReadResp& r, std::vector<std::uint8_t>& data);
    long generic(std::uint32_t proc, const Device_GenericParms& p, Device_ReadStbResp* stb);

    ServerConfig config_;
    int core_fd_ = -1;
    int abort_fd_ = -1;
    // A pipe that ends the poll in accept_loop: stop writes one byte to wake_[1], and accept_loop
    // returns once wake_[0] reports an event.
    int wake_[2] = {-1, -1};
    std::uint16_t core_port_ = 0;
    std::uint16_t abort_port_ = 0;
    bool registered_ = false;
    std::string portmapper_note_;
    // Makes a second stop, such as the one from the destructor, do nothing. stopping_ is separate:
    // it is guarded by mutex_ and tells threads waiting for a device lock to give up.
    bool stopped_ = false;
    std::thread acceptor_;

    // Guards links_, devices_, next_link_, stopping_ and the lock_owner and links fields of each
    // Device. Instrument calls run under Device::io_mutex instead, so a slow instrument does not
    // hold up the others. Where both are needed, io_mutex is taken first, as in do_create_link;
    // the opposite order could deadlock.
    std::mutex mutex_;
    // Used with mutex_ and notified whenever a lock may have become free, a link was aborted or
    // the server stops. Waiters in check_access and lock test their condition again after each
    // wake-up.
    std::condition_variable lock_changed_;
    std::map<long, std::shared_ptr<Link>> links_;
    std::map<std::string, std::shared_ptr<Device>> devices_;  // by address, while linked
    long next_link_ = 1;
    bool stopping_ = false;

    std::mutex connections_mutex_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::uint64_t next_connection_ = 1;
};

// On failure the descriptors opened so far stay in the members, and the destructor closes them
// through stop.
bool ServerImpl::open(std::string* error) {
    core_fd_ = listen_on(config_.listen_address, config_.core_port, core_port_, error);
    if (core_fd_ < 0) return false;
    abort_fd_ = listen_on(config_.listen_address, config_.abort_port, abort_port_, error);
    if (abort_fd_ < 0) return false;
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        if (error) *error = "pipe failed";
        return false;
    }
    if (config_.register_with_portmapper) {
        // Another server's entries stay as they are: we register only where none is.
        PortMapperCall guard;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A result of 0 means no registration was found, which is also what comes back when no
        // port mapper answers. The pmap_set that follows tells the two apart. Neither outcome
        // fails open: the server runs unregistered and portmapper_note_ says why.
        const u_short existing = pmap_getport(&local, kCoreProg, 1, IPPROTO_TCP);
        if (existing != 0) {
            portmapper_note_ = "already registered by another server (port " + std::to_string(existing) + ")";
        } else if (pmap_set(kCoreProg, 1, IPPROTO_TCP, core_port_) != 0) {
            registered_ = true;
            if (pmap_getport(&local, kAbortProg, 1, IPPROTO_TCP) == 0)
                pmap_set(kAbortProg, 1, IPPROTO_TCP, abort_port_);
        } else {
            portmapper_note_ = "no port mapper";
        }
    }
    // Started last, because the connection threads read abort_port_ without a lock; it must have
    // its final value before the first of them exists.
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

// The order matters: first the acceptor ends, so no connection can be added; then lock waiters are
// released and sockets shut down, so blocked threads return; then the threads are joined; only
// then are the links, devices and descriptors dropped. An instrument call already running is
// waited for, up to its own time limit.
void ServerImpl::stop() {
    if (stopped_) return;
    stopped_ = true;
    if (wake_[1] >= 0) {
        char b = 1;
        [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lk(mutex_);
        stopping_ = true;
        for (auto& [id, link] : links_) link->abort = true;
    }
    lock_changed_.notify_all();
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lk(connections_mutex_);
        all.swap(connections_);
    }
    // Shuts all sockets down before joining any thread, so the connections wind down side by side
    // instead of one after another. shutdown wakes a thread blocked in recv, while the descriptor
    // stays valid until its thread is joined.
    for (auto& c : all) ::shutdown(c->fd, SHUT_RDWR);
    for (auto& c : all) {
        if (c->thread.joinable()) c->thread.join();
        ::close(c->fd);
    }
    {
        std::lock_guard lk(mutex_);
        links_.clear();
        devices_.clear();
    }
    if (registered_) {
        // Only entries that still name our ports are ours to take back.
        PortMapperCall guard;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Each program is checked by itself, because the abort program may belong to another
        // server even when the core program was registered by this one.
        if (pmap_getport(&local, kCoreProg, 1, IPPROTO_TCP) == core_port_) pmap_unset(kCoreProg, 1);
        if (pmap_getport(&local, kAbortProg, 1, IPPROTO_TCP) == abort_port_) pmap_unset(kAbortProg, 1);
    }
    for (int fd : {core_fd_, abort_fd_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
    core_fd_ = abort_fd_ = wake_[0] = wake_[1] = -1;
}

void ServerImpl::accept_loop() {
    for (;;) {
        pollfd fds[3] = {{core_fd_, POLLIN, 0}, {abort_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // The one-second limit makes the loop come round without new connections too, so finished
        // ones are joined and their descriptors closed.
        const int n = ::poll(fds, 3, 1000);
        // An interrupted poll leaves revents at zero, so the rest of the pass only reaps
        // connections and tries again. Other errors end the loop.
        if (n < 0 && errno != EINTR) return;
        if (fds[2].revents) return;
        {
            std::lock_guard lk(connections_mutex_);
            for (auto it = connections_.begin(); it != connections_.end();) {
                if ((*it)->done) {
                    (*it)->thread.join();
                    ::close((*it)->fd);
                    it = connections_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (int k = 0; k < 2; ++k) {
            if (!(fds[k].revents & POLLIN)) continue;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int fd = ::accept4(fds[k].fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const std::uint32_t from = ntohl(peer.sin_addr.s_addr);
            // The check comes before a thread or any connection state exists, so a refused peer
            // costs one accept and one close and gets no RPC reply.
            if (peer.sin_family != AF_INET || !peer_allowed(from, config_.allowed)) {
                note("refused a connection from " + dotted(from) + " (not in the allow list)");
                ::close(fd);
                continue;
            }
            // Replies are small and the peer waits for each one; without this, Nagle's algorithm
            // could hold them back.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lk(connections_mutex_);
            // Core and abort connections share this limit, so a peer that uses both channels takes
            // two of the 64 places.
            if (connections_.size() >= kMaxConnections) {
                note("refused a connection from " + dotted(from) + " (too many connections)");
                ::close(fd);
                continue;
            }
            // The thread is started and stored while connections_mutex_ is held. Reaping and stop
            // need the same mutex, so they never see the entry before its thread member is set.
            auto c = std::make_shared<Connection>();
            c->fd = fd;
            c->abort_channel = k == 1;
            c->id = next_connection_++;
            connections_.push_back(c);
            c->thread = std::thread([this, c] { serve(c); });
        }
    }
}

// Runs one connection until it ends: join the fragments into a record, check the RPC header, let
// dispatch append the result, then send the reply as one fragment. Calls on a connection are
// handled strictly in turn, which is why aborts need a channel of their own.
void ServerImpl::serve(std::shared_ptr<Connection> c) {
    std::vector<std::uint8_t> record;
    for (;;) {
        record.clear();
        bool last = false;
        bool ok = true;
        while (!last) {
            std::uint8_t mark[4];
            if (!read_all(c->fd, mark, 4)) {
                ok = false;
                break;
            }
            const std::uint32_t word = get_u32(mark);
            // The top bit of the mark means last fragment and the other 31 bits give its length:
            // 0x80000028 is a final fragment of 40 bytes.
            last = (word & 0x80000000u) != 0;
            const std::size_t size = word & 0x7FFFFFFFu;
            // Checked before the resize, because a mark can announce up to 2 GB. The sum covers
            // all fragments so far, so many small ones cannot get past the limit.
            if (record.size() + size > kMaxRecord) {
                note("closed a connection: a call of more than " + std::to_string(kMaxRecord) + " bytes");
                ok = false;
                break;
            }
            const std::size_t at = record.size();
            record.resize(at + size);
            if (!read_all(c->fd, record.data() + at, size)) {
                ok = false;
                break;
            }
        }
        // 40 bytes is the smallest call: six header words (24) plus two empty authentication
        // fields of 8 each. The fixed offsets read below rely on it. A peer that simply closes
        // also leaves the loop here.
        if (!ok || record.size() < 40) break;

        const std::uint8_t* p = record.data();
        const std::uint32_t xid = get_u32(p);
        if (get_u32(p + 4) != 0) continue;  // not a call
        const std::uint32_t rpcvers = get_u32(p + 8), prog = get_u32(p + 12), vers = get_u32(p + 16),
                            proc = get_u32(p + 20);
        std::size_t pos = 24;
        bool header_ok = true;
        // Both fields are skipped without looking at their content: flavor, length, then a body
        // padded to a multiple of 4. A length of 5 moves pos by 8 + 8 = 16. Afterwards pos stands
        // at the procedure's arguments, at most at the end of the record.
        for (int k = 0; k < 2 && header_ok; ++k) {  // credentials, verifier
            if (pos + 8 > record.size()) {
                header_ok = false;
                break;
            }
            const std::uint32_t len = get_u32(p + pos + 4);
            if (len > 400) header_ok = false;
            pos += 8 + ((std::size_t{len} + 3u) & ~std::size_t{3});
            if (pos > record.size()) header_ok = false;
        }
        if (!header_ok) break;

        std::vector<std::uint8_t> out;
        put_u32(out, 0);  // record mark, set below
        put_u32(out, xid);
        put_u32(out, 1);  // REPLY
        if (rpcvers != 2) {
            put_u32(out, 1);  // MSG_DENIED
            // The two words after the status are the lowest and highest RPC version accepted, both
            // 2.
            put_u32(out, 0);  // RPC_MISMATCH
            put_u32(out, 2);
            put_u32(out, 2);
        } else {
            put_u32(out, 0);  // MSG_ACCEPTED
            put_u32(out, 0);  // verifier AUTH_NONE
            put_u32(out, 0);
            // The accept status is known only after dispatch, which appends results behind it, so
            // its place is remembered and filled in later. The values stay below 256, so setting
            // the lowest of the four big-endian bytes is enough.
            const std::size_t stat_at = out.size();
            put_u32(out, 0);
            std::uint32_t accept_stat = 0;
            // Each listening port serves its own program: a core call on the abort port gets
            // PROG_UNAVAIL, and the other way round.
            const std::uint32_t want = c->abort_channel ? kAbortProg : kCoreProg;
            if (prog != want) {
                accept_stat = 1;  // PROG_UNAVAIL
            } else if (vers != 1) {
                accept_stat = 2;  // PROG_MISMATCH
                // The lowest and highest program version offered, both 1.
                put_u32(out, 1);
                put_u32(out, 1);
            } else {
                XDR x;
                xdrmem_create(&x, reinterpret_cast<char*>(record.data() + pos),
                              static_cast<u_int>(record.size() - pos), XDR_DECODE);
                dispatch(*c, prog, proc, &x, out, accept_stat);
                xdr_destroy(&x);
            }
            out[stat_at + 3] = static_cast<std::uint8_t>(accept_stat);
        }
        // The mark counts the bytes after itself. A reply without a result has 7 words, 28 bytes,
        // so the mark is 0x80000018 (24 bytes, last fragment).
        const std::uint32_t mark = 0x80000000u | static_cast<std::uint32_t>(out.size() - 4);
        for (int k = 0; k < 4; ++k) out[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(mark >> (24 - 8 * k));
        if (!write_all(c->fd, out.data(), out.size())) break;
    }
    ::shutdown(c->fd, SHUT_RDWR);
    // Releases the links and device locks of a peer that left without destroying them; otherwise
    // other peers would stay locked out. It comes before done is set, so the connection has no
    // links left when it is reaped.
    drop_connection(*c);
    c->done = true;
}

// Decodes the arguments of one procedure, calls its handler and appends the encoded result to out.
// Faults of the RPC call itself go into accept_stat with nothing appended; faults of the device
// operation go into the result's error field.
bool ServerImpl::dispatch(Connection& c, std::uint32_t prog, std::uint32_t proc, XDR* x,
                          std::vector<std::uint8_t>& out, std::uint32_t& accept_stat) {
    auto error_reply = [&](long code) {
        Device_Error e{code};
        append_result(out, ZETA_XDR(xdr_Device_Error), &e);
    };
    if (prog == kAbortProg) {
        if (proc == 0) return true;
        if (proc != 1) {
            accept_stat = 3;  // PROC_UNAVAIL
            return true;
        }
        Args<Device_Link> a(x, ZETA_XDR(xdr_Device_Link));
        if (!a.ok) {
            accept_stat = 4;  // GARBAGE_ARGS
            return true;
        }
        auto link = find(a.value);
        // Raises the flag without taking the device's io_mutex, since the call to be aborted may
        // be holding it. A lock waiter looks at the flag when it wakes up, and do_device_read
        // looks once its Read has returned.
        if (link) link->abort = true;
        lock_changed_.notify_all();
        error_reply(link ? kNoError : kInvalidLink);
        return true;
    }
    // A case that breaks out has failed to decode its arguments and ends at GARBAGE_ARGS below the
    // switch; a case that was answered returns from inside.
    switch (proc) {
    case 0:
        return true;
    case 10: {
        Args<Create_LinkParms> a(x, ZETA_XDR(xdr_Create_LinkParms));
        if (!a.ok) break;
        Create_LinkResp r = do_create_link(c, a.value);
        append_result(out, ZETA_XDR(xdr_Create_LinkResp), &r);
        return true;
    }
    case 11: {
        Args<Device_WriteParms> a(x, ZETA_XDR(xdr_Device_WriteParms));
        if (!a.ok) break;
        Device_WriteResp r = do_device_write(a.value);
        append_result(out, ZETA_XDR(xdr_Device_WriteResp), &r);
        return true;
    }
    case 12: {
        Args<Device_ReadParms> a(x, ZETA_XDR(xdr_Device_ReadParms));
        if (!a.ok) break;
        Device_ReadResp r{};
        std::vector<std::uint8_t> data;
        do_device_read(a.value, r, data);
        // r only borrows the bytes of data, so data must live until append_result has copied them.
        // r is not passed to xdr_free, which would try to free the vector's memory.
        r.data.data_len = static_cast<u_int>(data.size());
        r.data.data_val = reinterpret_cast<char*>(data.data());
        append_result(out, ZETA_XDR(xdr_Device_ReadResp), &r);
        return true;
    }
    case 13:
    case 14:
    case 15:
    case 16:
    case 17: {
        Args<Device_GenericParms> a(x, ZETA_XDR(xdr_Device_GenericParms));
        if (!a.ok) break;
        if (proc == 13) {
            Device_ReadStbResp r{};
            r.error = generic(proc, a.value, &r);
            append_result(out, ZETA_XDR(xdr_Device_ReadStbResp), &r);
        } else {
            error_reply(generic(proc, a.value, nullptr));
        }
        return true;
    }
    case 18: {
        Args<Device_LockParms> a(x, ZETA_XDR(xdr_Device_LockParms));
        if (!a.ok) break;
        auto link = find(a.value.lid);
        error_reply(link ? lock(*link, a.value.flags, a.value.lock_timeout) : kInvalidLink);
        return true;
    }
    case 19:
    case 23: {
        Args<Device_Link> a(x, ZETA_XDR(xdr_Device_Link));
        if (!a.ok) break;
        error_reply(proc == 19 ? unlock(a.value) : do_destroy_link(a.value));
        return true;
    }
    case 20: {  // device_enable_srq: no interrupt channel here
        Args<Device_EnableSrqParms> a(x, ZETA_XDR(xdr_Device_EnableSrqParms));
        if (!a.ok) break;
        // The link is checked first, so a peer with a stale id learns that rather than that the
        // function is missing.
        error_reply(find(a.value.lid) ? kNotSupported : kInvalidLink);
        return true;
    }
    case 22: {  // device_docmd: the bus itself is not offered to peers
        Args<Device_DocmdParms> a(x, ZETA_XDR(xdr_Device_DocmdParms));
        if (!a.ok) break;
        Device_DocmdResp r{};
        r.error = find(a.value.lid) ? kNotSupported : kInvalidLink;
        append_result(out, ZETA_XDR(xdr_Device_DocmdResp), &r);
        return true;
    }
    case 25: {  // create_intr_chan
        Args<Device_RemoteFunc> a(x, ZETA_XDR(xdr_Device_RemoteFunc));
        if (!a.ok) break;
        error_reply(kNotSupported);
        return true;
    }
    case 26:
        error_reply(kNotSupported);
        return true;
    default:
        accept_stat = 3;  // PROC_UNAVAIL
        return true;
    }
    accept_stat = 4;  // GARBAGE_ARGS
    return true;
}

// Builds a link in stages: map the name to an address, count the link on its Device, open the
// instrument if nobody has, publish the link, then take the lock if asked. Each failure undoes the
// stages before it, and r.lid stays 0, which no link uses because ids start at 1.
Create_LinkResp ServerImpl::do_create_link(Connection& c, const Create_LinkParms& p) {
    Create_LinkResp r{};
    r.abortPort = abort_port_;
    r.maxRecvSize = config_.max_recv_size;
    const std::string name = p.device ? std::string(p.device) : std::string();
    const auto address = address_for_device(config_.devices, name);
    if (!address) {
        note("create_link: no device '" + name.substr(0, 128) + "'");
        r.error = kNotAccessible;
        return r;
    }
    std::shared_ptr<Device> device;
    {
        std::lock_guard lk(mutex_);
        if (links_.size() >= kMaxLinks) {
            r.error = kOutOfResources;
            return r;
        }
        auto it = devices_.find(*address);
        if (it != devices_.end()) {
            device = it->second;
        } else {
            device = std::make_shared<Device>();
            device->address = *address;
            devices_[*address] = device;
        }
        // Counted before the slow open and in the same locked step as the lookup. Another link
        // going away in the meantime then cannot bring the count to zero and remove the Device
        // being opened here.
        ++device->links;
    }
    {
        // The first link opens the instrument; the others wait for it and share it.
        std::lock_guard io_lock(device->io_mutex);
        if (!device->io) {
            std::string why;
            ComPtr<io::IIO> opened;
            if (!config_.open || !config_.open(*address, &opened, &why) || !opened) {
                note("create_link " + name + ": cannot open " + *address + ": " + why);
                // Gives back the count taken above. Peers waiting on io_mutex for the same device
                // still hold theirs, so the entry stays, and the next of them finds io empty and
                // tries the open itself.
                std::lock_guard lk(mutex_);
                if (--device->links == 0 && devices_[*address] == device) devices_.erase(*address);
                r.error = kNotAccessible;
                return r;
            }
            automation::Bstr type;
            if (automation::succeeded(opened->get_InterfaceType(&type))) device->serial = type.utf8() == "ASRL";
            // Bytes go to the instrument as the peer sent them; the peer's client adds its own terminator.
            opened->put_WriteTerminator(-1);
            if (device->serial) opened->put_BufferSize(kSerialReadBuffer);
            device->io = opened;
        }
    }
    auto link = std::make_shared<Link>();
    link->connection = c.id;
    link->device = device;
    {
        std::lock_guard lk(mutex_);
        link->id = next_link_++;
        if (next_link_ > 0x7FFFFFF0) next_link_ = 1;
        links_[link->id] = link;
    }
    note("link " + std::to_string(link->id) + ": " + name + " -> " + *address);
    r.lid = link->id;
    // The link is already in links_, so an abort or a stop can end this wait. If the lock is not
    // obtained the link is destroyed again, and the peer gets the lock error with id 0.
    if (p.lockDevice) {
        if (const long e = lock(*link, kFlagWaitLock, p.lock_timeout); e != kNoError) {
            do_destroy_link(link->id);
            r.error = e;
            r.lid = 0;
            return r;
        }
    }
    r.error = kNoError;
    return r;
}

// Undoes what a link holds on its device: the lock, if it is the owner, and one count. It leaves
// links_ alone, so callers erase the entry themselves and notify lock_changed_ afterwards.
void ServerImpl::release(const std::shared_ptr<Link>& link) {
    auto& device = link->device;
    if (device->lock_owner == link->id) device->lock_owner.reset();
    // Makes a call still waiting for the device lock on this link return kAbort instead of waiting
    // for a link that is gone.
    link->abort = true;
    if (--device->links == 0) {
        auto it = devices_.find(device->address);
        if (it != devices_.end() && it->second == device) devices_.erase(it);
    }
}

long ServerImpl::do_destroy_link(long lid) {
    // Declared outside the locked block so that it outlives the lock. If this is the last
    // reference, the instrument's I/O object is released after mutex_ is free.
    std::shared_ptr<Link> gone;
    {
        std::lock_guard lk(mutex_);
        auto it = links_.find(lid);
        if (it == links_.end()) return kInvalidLink;
        gone = it->second;
        release(gone);
        links_.erase(it);
    }
    lock_changed_.notify_all();
    return kNoError;
}

void ServerImpl::drop_connection(Connection& c) {
    std::vector<std::shared_ptr<Link>> gone;
    {
        std::lock_guard lk(mutex_);
        for (auto it = links_.begin(); it != links_.end();) {
            if (it->second->connection == c.id) {
                release(it->second);
                gone.push_back(it->second);
                it = links_.erase(it);
            } else {
                ++it;
            }
        }
    }
    lock_changed_.notify_all();
    // The I/O objects are let go here, outside the server's lock.
    gone.clear();
}

// Tests whether another link's lock stands in the way and takes no lock itself. An unlocked device
// and the link's own lock both pass at once. Without the wait flag a foreign lock gives kLocked
// immediately; with it, the call waits up to lock_timeout.
long ServerImpl::check_access(Link& link, long flags, u_long lock_timeout) {
    std::unique_lock lk(mutex_);
    // One fixed deadline for the whole wait: lock_changed_ wakes waiters for changes on other
    // devices too, and restarting the time at each wake-up could stretch the wait without limit.
    const auto deadline = Clock::now() + to_ms(lock_timeout);
    auto blocked = [&] { return link.device->lock_owner && *link.device->lock_owner != link.id; };
    while (blocked()) {
        if (!(flags & kFlagWaitLock) || stopping_) return kLocked;
        if (link.abort) return kAbort;
        // The lock may be released just as the time runs out, so the condition is tested once more
        // before giving up.
        if (lock_changed_.wait_until(lk, deadline) == std::cv_status::timeout && blocked()) return kLocked;
    }
    return kNoError;
}

// Takes the device lock for the link, waiting as check_access does. Locking again from the owning
// link succeeds without counting, so a single unlock frees it.
long ServerImpl::lock(Link& link, long flags, u_long lock_timeout) {
    std::unique_lock lk(mutex_);
    const auto deadline = Clock::now() + to_ms(lock_timeout);
    for (;;) {
        auto& own = link.device->lock_owner;
        if (!own || *own == link.id) {
            own = link.id;
            return kNoError;
        }
        if (!(flags & kFlagWaitLock) || stopping_) return kLocked;
        if (link.abort) return kAbort;
        if (lock_changed_.wait_until(lk, deadline) == std::cv_status::timeout) {
            // On timeout a lock that has just become free is still taken: the next pass finds no
            // owner, and mutex_ is held throughout, so no other link can get in between.
            if (!link.device->lock_owner) continue;
            return kLocked;
        }
    }
}

long ServerImpl::unlock(long lid) {
    auto link = find(lid);
    if (!link) return kInvalidLink;
    {
        std::lock_guard lk(mutex_);
        auto& own = link->device->lock_owner;
        // A link can release only its own lock; a free device and one locked by another link both
        // give kNoLock.
        if (!own || *own != lid) return kNoLock;
        own.reset();
    }
    lock_changed_.notify_all();
    return kNoError;
}

Device_WriteResp ServerImpl::do_device_write(const Device_WriteParms& p) {
    Device_WriteResp r{};
    auto link = find(p.lid);
    if (!link) {
        r.error = kInvalidLink;
        return r;
    }
    // The same limit was announced as maxRecvSize when the link was created, so a client that
    // keeps to it never gets this error.
    if (p.data.data_len > config_.max_recv_size) {
        r.error = kParameter;
        return r;
    }
    link->abort = false;
    if (const long e = check_access(*link, p.flags, p.lock_timeout); e != kNoError) {
        r.error = e;
        return r;
    }
    // An empty write still reports a bad link or a foreign lock, but then succeeds without
    // reaching the instrument or dropping the rest of an earlier answer.
    if (p.data.data_len == 0) return r;
    Device& d = *link->device;
    std::lock_guard io_lock(d.io_mutex);
    // A new command makes the rest of an earlier answer stale.
    link->pending.clear();
    link->pending_at = 0;
    // Set anew for each call, because all links to the device share the I/O object and another
    // link may have left its own limit there. The clamp turns 0 into 1 ms and 700000 into 600000.
    d.io->put_Timeout(static_cast<std::int32_t>(std::clamp<std::uint32_t>(
        static_cast<std::uint32_t>(p.io_timeout & 0xFFFFFFFFul), 1, kMaxIoTimeoutMs)));
    automation::SafeArray bytes = automation::SafeArray::bytes(
        std::vector<std::uint8_t>(p.data.data_val, p.data.data_val + p.data.data_len));
    const HRESULT hr = d.io->WriteBytes(static_cast<std::int32_t>(p.data.data_len), &bytes);
    if (automation::failed(hr)) {
        note("device_write " + d.address + ": " + failure_text(hr));
        r.error = device_error(hr);
        return r;
    }
    r.size = p.data.data_len;
    return r;
}

// Hands out an instrument answer in pieces of the size the peer asks for. With 25 bytes and
// requests of 10, the first call reads the instrument and returns 10 bytes (REQCNT), the second 10
// more from pending (REQCNT), the third the last 5 (END, if pending_end is set).
void ServerImpl::do_device_read(const Device_ReadParms& p, Device_ReadResp& r, std::vector<std::uint8_t>& data) {
    auto link = find(p.lid);
    if (!link) {
        r.error = kInvalidLink;
        return;
    }
    link->abort = false;
    if (const long e = check_access(*link, p.flags, p.lock_timeout); e != kNoError) {
        r.error = e;
        return;
    }
    const std::size_t request = std::min<std::size_t>(p.requestSize & 0xFFFFFFFFul, kMaxReadPiece);
    // Asking for nothing is met at once; the instrument is not read and pending stays as it is.
    if (request == 0) {
        r.reason = kReasonReqCnt;
        return;
    }
    Device& d = *link->device;
    // Also covers pending, pending_at and pending_end, which the write and clear calls change
    // under the same mutex.
    std::lock_guard io_lock(d.io_mutex);
    if (link->pending_at >= link->pending.size()) {
        d.io->put_Timeout(static_cast<std::int32_t>(std::clamp<std::uint32_t>(
            static_cast<std::uint32_t>(p.io_timeout & 0xFFFFFFFFul), 1, kMaxIoTimeoutMs)));
        ComPtr<io::IResponse> response;
        const HRESULT hr = d.io->Read(response.put());
        // An abort cannot interrupt the Read itself, so it takes effect here: whatever Read
        // brought back is dropped and the peer gets kAbort.
        if (link->abort) {
            r.error = kAbort;
            return;
        }
        io::ResponseBytes got;
        if (automation::failed(hr) || !response ||
            automation::failed(io::response_bytes(response.get(), &got, io::IOErrorReporter{u"zeta-gateway"}, io::IIO::iid, 0)) ||
            !got || got->empty()) {
            if (automation::failed(hr)) note("device_read " + d.address + ": " + failure_text(hr));
            // A Read that succeeds but yields no bytes is reported as a timeout. This also keeps
            // pending non-empty below, where back() needs at least one byte.
            r.error = automation::failed(hr) ? device_error(hr) : kIoTimeout;
            return;
        }
        link->pending.assign(got->begin(), got->end());
        link->pending_at = 0;
        // GPIB answers end with END; a serial line's answers end with the line terminator.
        link->pending_end = !d.serial || link->pending.back() == '\n';
    }
    const std::size_t n = std::min(request, link->pending.size() - link->pending_at);
    const auto from = link->pending.begin() + static_cast<std::ptrdiff_t>(link->pending_at);
    data.assign(from, from + static_cast<std::ptrdiff_t>(n));
    link->pending_at += n;
    r.reason = 0;
    if (link->pending_at >= link->pending.size()) {
        // END goes only with the final piece. Without it, as for a serial answer that does not end
        // in a newline, the peer can tell that more may follow and read again.
        if (link->pending_end) r.reason |= kReasonEnd;
        link->pending.clear();
        link->pending_at = 0;
    }
    if ((p.flags & kFlagTermChar) && !data.empty() && data.back() == static_cast<std::uint8_t>(p.termChar))
        r.reason |= kReasonChr;
    // Independent of END: when 20 bytes are read in pieces of 10, the second piece carries both, 1
    // | 4 = 5.
    if (n >= request) r.reason |= kReasonReqCnt;
}

// Shared path of the five calls that carry the same arguments: 13 status byte, 14 trigger, 15
// clear, 16 remote, 17 local. stb must not be null for 13; dispatch passes null for the others.
long ServerImpl::generic(std::uint32_t proc, const Device_GenericParms& p, Device_ReadStbResp* stb) {
    auto link = find(p.lid);
    if (!link) return kInvalidLink;
    link->abort = false;
    if (const long e = check_access(*link, p.flags, p.lock_timeout); e != kNoError) return e;
    Device& d = *link->device;
    std::lock_guard io_lock(d.io_mutex);
    d.io->put_Timeout(static_cast<std::int32_t>(
        std::clamp<std::uint32_t>(static_cast<std::uint32_t>(p.io_timeout & 0xFFFFFFFFul), 1, kMaxIoTimeoutMs)));
    HRESULT hr = automation::S_OK;
    // Clear works on every interface and so comes before the GPIB query. The buffered rest is
    // dropped too, so the next read cannot return data from before the clear.
    if (proc == 15) {
        link->pending.clear();
        link->pending_at = 0;
        // Whether the device is on GPIB is found by asking the object for that interface; a null
        // result means it is not. On such a device, 16 and 17 leave hr at S_OK and report success.
        hr = d.io->Clear();
    } else if (auto gpib = ComPtr<io::IIO>(d.io).try_query<io::IIOGpib>()) {
        switch (proc) {
        case 13: {
            std::uint8_t status = 0;
            hr = gpib->SerialPoll(&status);
            stb->stb = status;
            break;
        }
        case 14: hr = gpib->Trigger(); break;
        case 16: hr = gpib->RemoteEnable(); break;
        case 17: hr = gpib->GoToLocal(); break;
        default: break;
        }
    } else {
        // A serial line has no serial poll, trigger message or remote state; local
        // and remote are no-ops there.
        if (proc == 13 || proc == 14) return kNotSupported;
    }
    if (automation::failed(hr)) {
        note("call " + std::to_string(proc) + " on " + d.address + ": " + failure_text(hr));
        return device_error(hr);
    }
    return kNoError;
}

}  // namespace

std::unique_ptr<Server> Server::start(ServerConfig config, std::string* error) {
    // With a limit of 0 every non-empty device_write would be refused with kParameter, so the
    // server does not start at all.
    if (config.max_recv_size == 0) {
        if (error) *error = "max_recv_size must be at least 1";
        return nullptr;
    }
    auto server = std::make_unique<ServerImpl>(std::move(config));
    // Dropping the half-opened server here runs its destructor, which closes whatever open had
    // created.
    if (!server->open(error)) return nullptr;
    return server;
}

}  // namespace zeta::gateway
