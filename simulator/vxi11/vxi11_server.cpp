// The VXI-11 server: its own accept loop and ONC RPC record handling (one thread
// per connection), with the rpcgen XDR routines for the messages. The library's
// svc_run keeps global state and serves one request at a time, which would let a
// blocked read stall the abort channel.
#include "simulator/vxi11/vxi11_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include "simulator/sigpipe_guard.h"
#include "vxi11_sim.h"

// rpcgen names procedures by macros; one of them collides with Instrument::device_clear.
#undef device_clear

namespace zeta::sim::vxi11 {
namespace {

// Device error codes.
constexpr long kNoError = 0;
[[maybe_unused]] constexpr long kSyntax = 1;
constexpr long kNotAccessible = 3;
constexpr long kInvalidLink = 4;
constexpr long kParameter = 5;
constexpr long kNoChannel = 6;
constexpr long kNotSupported = 8;
constexpr long kOutOfResources = 9;
// kLocked means that another link holds the lock; kNoLock answers an unlock from a link that does
// not hold it.
constexpr long kLocked = 11;
constexpr long kNoLock = 12;
constexpr long kIoTimeout = 15;
[[maybe_unused]] constexpr long kIoError = 17;
[[maybe_unused]] constexpr long kInvalidAddress = 21;
constexpr long kAbort = 23;
constexpr long kChannelExists = 29;

// Bits of a call's flags word. A write with 1 + 8 = 9 waits for a lock and marks the end of the
// message.
constexpr long kFlagWaitLock = 1;
constexpr long kFlagEnd = 8;
constexpr long kFlagTermChar = 128;
// Bits of a read's reason word. Several can be set together, as in 1 + 4 = 5 when the message ends
// just at the requested count.
constexpr long kReasonReqCnt = 1;
constexpr long kReasonChr = 2;
constexpr long kReasonEnd = 4;

// Each program has its own listening port, and serve answers a call for the other program with
// PROG_UNAVAIL.
constexpr std::uint32_t kCoreProg = DEVICE_CORE;
constexpr std::uint32_t kAbortProg = DEVICE_ASYNC;
constexpr std::size_t kMaxRecord = 64u << 20;          // a larger call closes the connection
constexpr std::size_t kMaxReadChunk = 32u << 20;       // bytes returned by one device_read at most
constexpr std::size_t kMaxLinks = 4096;
constexpr std::size_t kMaxConnections = 512;  // one thread each; more are closed at once

using Clock = std::chrono::steady_clock;

// Time limits are 32-bit millisecond counts on the wire, while u_long may be wider, so the upper
// bits are masked off. The largest value, 4294967295, is about 49.7 days and stays positive in 64
// bits.
std::chrono::milliseconds to_ms(u_long value) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(value & 0xFFFFFFFFul));
}

/// The pieces one after the other, in as few sends as the socket takes.
bool write_all(int fd, std::initializer_list<std::span<const std::uint8_t>> pieces) {
    // Room for four pieces; serve passes three (reply words, read data, padding). A fifth
    // non-empty piece would be left out, so a caller with more has to enlarge this array.
    iovec iov[4];
    std::size_t count = 0;
    for (const auto& p : pieces)
        if (!p.empty() && count < 4) iov[count++] = {const_cast<std::uint8_t*>(p.data()), p.size()};
    std::size_t first = 0;
    while (first < count) {
        msghdr m{};
        m.msg_iov = iov + first;
        m.msg_iovlen = count - first;
        ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // After a partial send, the pieces that went out whole are skipped and the next one is
        // shortened. With pieces of 100 and 1000 bytes and 300 sent, the second starts 200 bytes
        // further on and has 800 left.
        auto left = static_cast<std::size_t>(n);
        while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
        if (first < count) {
            iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

/// The calls coming in on one connection: a call of a few dozen bytes is usually
/// taken off the socket in one read with its record mark, and the data of a large
/// write goes from the socket straight into the record.
class CallReader {
public:
    explicit CallReader(int fd) : fd_(fd), buffer_(new std::uint8_t[kBuffer]) {}

    // Delivers exactly n bytes or returns false when the peer closes or the socket fails; dst may
    // then be partly filled. Asking for 0 bytes succeeds without touching the socket.
    bool read(std::uint8_t* dst, std::size_t n) {
        while (n > 0) {
            if (at_ == end_) {
                at_ = end_ = 0;
                // The socket is read only when the buffer is empty, so direct and buffered bytes
                // keep their order. Suppose a 4-byte mark is followed by 100000 bytes and the
                // first receive fills the buffer with 16384: 16380 of them are copied, and the
                // other 83620 go straight to dst until fewer than kDirect are missing.
                std::uint8_t* into = n >= kDirect ? dst : buffer_.get();
                const std::size_t max = n >= kDirect ? n : kBuffer;
                ssize_t got = ::recv(fd_, into, max, 0);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return false;
                if (into == dst) {
                    dst += got;
                    n -= static_cast<std::size_t>(got);
                    continue;
                }
                // Only a buffered receive gets here. It may have taken bytes beyond n, which stay
                // between at_ and end_ for the next call.
                end_ = static_cast<std::size_t>(got);
            }
            const std::size_t c = std::min(n, end_ - at_);
            std::memcpy(dst, buffer_.get() + at_, c);
            at_ += c;
            dst += c;
            n -= c;
        }
        return true;
    }

private:
    static constexpr std::size_t kBuffer = 16u << 10;
    static constexpr std::size_t kDirect = 8u << 10;
    int fd_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
};

// RPC words are big-endian, unlike the little-endian state file.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

/// The device a link reaches: an analyzer, or the bus interface itself.
struct Target {
    bool is_interface = false;
    std::size_t index = 0;  ///< analyzer index when !is_interface
};

// The RPC client through which service requests are sent back to one connection. It is shared by
// the connection, its links and any notify_srq under way, so the client is destroyed only when the
// last of them lets go. The mutex keeps two notifications from using the client at once.
struct InterruptChannel {
    std::mutex mutex;
    CLIENT* client = nullptr;
    ~InterruptChannel() {
        if (client) clnt_destroy(client);
    }
};

// One client's session with a target. Calls hold it by shared_ptr, so it stays valid after being
// erased from State::links. The srq and interrupt fields are guarded by State::mutex; abort and
// dropped are atomic because other threads set them while a call is running.
struct Link {
    long id = 0;
    std::uint64_t connection = 0;
    Target target;
    // Set for devices named through the bus interface; such links are also held off by a lock on
    // the interface itself.
    bool via_gateway = false;
    std::atomic<bool> abort{false};
    /// Set once the link's connection has closed: its calls end and it takes no more.
    std::atomic<bool> dropped{false};
    bool srq_enabled = false;
    std::vector<std::uint8_t> srq_handle;
    std::shared_ptr<InterruptChannel> interrupt;  ///< the creating connection's channel
};

struct Connection {
    std::uint64_t id = 0;
    // Closed only after the connection's thread has been joined, by accept_loop or stop. Closing
    // it earlier could let the number be reused while the thread still reads from it.
    int fd = -1;
    bool abort_channel = false;
    std::thread thread;
    // Set as the last act of serve; tells accept_loop that the thread can be joined.
    std::atomic<bool> done{false};
    /// The peer closed its side (seen by the accept loop while a call may be waiting).
    bool hung_up = false;  // accept loop only
    /// Its links are gone: links it asks for later are refused.
    bool closed = false;  // guarded by State::mutex
    std::shared_ptr<InterruptChannel> interrupt;  // guarded by State::mutex
};

/// Everything the threads share; kept alive by the SRQ handlers' weak references.
struct State {
    ServerConfig config;
    std::vector<int> addresses;  // bus address per analyzer

    // Guards links, next_link, lock_owner, listeners and stopping. config and addresses are filled
    // in before the threads start and only read afterwards, so they need no lock.
    mutable std::mutex mutex;
    std::condition_variable lock_changed;
    std::map<long, std::shared_ptr<Link>> links;
    long next_link = 1;
    // With two analyzers there are three slots: 0 and 1 for the analyzers and 2 for the interface.
    // An empty slot means unlocked; otherwise it holds the id of the owning link.
    std::vector<std::optional<long>> lock_owner;  // per analyzer, then the interface last
    std::vector<int> listeners;                   // addressed by the interface's send command
    bool stopping = false;

    // The caller must hold the mutex for as long as it uses the returned reference.
    std::optional<long>& owner(const Target& t) {
        return lock_owner[t.is_interface ? lock_owner.size() - 1 : t.index];
    }
    // Takes the mutex itself, so it must not be called with the mutex held. The returned pointer
    // keeps the link alive even if another thread destroys it meanwhile.
    std::shared_ptr<Link> find(long lid) const {
        std::lock_guard lk(mutex);
        auto it = links.find(lid);
        return it == links.end() ? nullptr : it->second;
    }
    std::optional<std::size_t> by_address(long address) const {
        for (std::size_t i = 0; i < addresses.size(); ++i)
            if (addresses[i] == address) return i;
        return std::nullopt;
    }
};

/// Parses a device name; nullopt when the server has no such device.
std::optional<std::pair<Target, bool>> resolve(const State& s, const std::string& name) {
    // Accepts plain decimal digits only. The limit of nine digits keeps std::stol from overflowing
    // even where long has 32 bits.
    auto number = [](const std::string& text, long& out) {
        if (text.empty() || text.size() > 9) return false;
        for (char c : text)
            if (c < '0' || c > '9') return false;
        out = std::stol(text);
        return true;
    };
    long n = 0;
    // The empty name links to the server as a whole: it hears every analyzer's service requests.
    if (name.empty()) return std::pair{Target{true, 0}, false};
    // "inst" and "inst0" are the first analyzer and "inst1" the second. A name that starts this
    // way is decided here, so an interface name beginning with "inst" could not be reached;
    // Server::start refuses one.
    if (name.rfind("inst", 0) == 0) {
        std::string rest = name.substr(4);
        if (rest.empty()) rest = "0";
        if (number(rest, n) && static_cast<std::size_t>(n) < s.addresses.size())
            return std::pair{Target{false, static_cast<std::size_t>(n)}, false};
        return std::nullopt;
    }
    const std::string& iface = s.config.interface_name;
    if (iface.empty() || name.rfind(iface, 0) != 0) return std::nullopt;
    // If the interface is called gpib0, "gpib0" is the interface itself and "gpib0,5" the analyzer
    // at bus address 5. "gpib0,5,2" reaches the same analyzer, since a secondary address must be a
    // number but selects nothing. "gpib01" is refused because no comma follows the interface name.
    std::string rest = name.substr(iface.size());
    if (rest.empty()) return std::pair{Target{true, 0}, true};
    if (rest[0] != ',') return std::nullopt;
    rest = rest.substr(1);
    std::string secondary;
    if (auto comma = rest.find(','); comma != std::string::npos) {
        secondary = rest.substr(comma + 1);
        rest = rest.substr(0, comma);
        long sa = 0;
        if (!number(secondary, sa)) return std::nullopt;
    }
    if (!number(rest, n)) return std::nullopt;
    if (auto index = s.by_address(n)) return std::pair{Target{false, *index}, true};
    return std::nullopt;
}

void notify_srq(State& state, std::size_t index);

// One accept thread watches both listening ports and starts a thread for each connection. That
// thread runs serve, which gathers a call, lets dispatch decode it and run the matching do_
// method, and sends the reply. Links, locks and bus listeners live in the shared State, so an
// abort arriving on one connection can reach a read waiting on another. Analyzers report service
// requests through notify_srq, which finds the interested links in the same State.
class ServerImpl final : public Server {
public:
    explicit ServerImpl(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // stop returns at once if it has run before, so an explicit stop followed by destruction is
    // fine. It also cleans up after an open that failed half way.
    ~ServerImpl() override { stop(); }

    bool open(std::string* error);
    void stop() override;
    std::uint16_t core_port() const override { return core_port_; }
    std::uint16_t abort_port() const override { return abort_port_; }
    bool registered_with_portmapper() const override { return registered_; }
    std::size_t link_count() const override {
        std::lock_guard lk(state_->mutex);
        return state_->links.size();
    }
    std::vector<std::string> device_names() const override;

private:
    void accept_loop();
    void serve(std::shared_ptr<Connection> connection);
    void drop_connection(Connection& connection);
    // One call: fills out with the accepted-reply body (results) and, for a
    // device_read, tail with the data that follows it; returns false to close the
    // connection without replying (a simulated dropped link).
    bool dispatch(Connection& c, std::uint32_t prog, std::uint32_t proc, XDR* args, std::vector<std::uint8_t>& out,
                  std::vector<std::uint8_t>& tail,
                  std::uint32_t& accept_stat);

    Create_LinkResp do_create_link(Connection& c, const Create_LinkParms& p);
    long check_access(const Link& link, long flags, u_long lock_timeout);
    long do_destroy_link(long lid);
    Device_WriteResp do_device_write(const Device_WriteParms& p);
    bool do_device_read(const Device_ReadParms& p, Device_ReadResp& r, std::vector<std::uint8_t>& data);
    long do_generic(std::uint32_t proc, const Device_GenericParms& p, Device_ReadStbResp* stb);
    long do_lock(const Device_LockParms& p);
    long do_unlock(long lid);
    long do_enable_srq(const Device_EnableSrqParms& p);
    long do_docmd(const Device_DocmdParms& p, std::vector<std::uint8_t>& out);
    long do_create_intr_chan(Connection& c, const Device_RemoteFunc& p);
    long do_destroy_intr_chan(Connection& c);

    std::vector<Instrument*> instruments_of(const Link& link) const;

    std::shared_ptr<State> state_;
    int core_fd_ = -1;
    int abort_fd_ = -1;
    // A pipe that ends the accept loop: stop writes one byte and accept_loop sees the read end
    // become ready in its poll.
    int wake_[2] = {-1, -1};
    std::uint16_t core_port_ = 0;
    std::uint16_t abort_port_ = 0;
    bool registered_ = false;
    bool abort_registered_ = false;
    bool stopped_ = false;
    std::thread acceptor_;
    // Guards connections_. It is not held together with State::mutex anywhere, so the two have no
    // lock order to keep.
    std::mutex connections_mutex_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::uint64_t next_connection_ = 1;
};

/// libtirpc's port mapper calls leak a few bytes of address translation per
/// call; under the leak checker they are kept out of its report.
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
    // A copy would enable the leak checker twice for a single disable, so the pair must stay with
    // one object.
    PortMapperCall(const PortMapperCall&) = delete;
    PortMapperCall& operator=(const PortMapperCall&) = delete;
};

/// The port the port mapper gives for a program over TCP; 0 when it has none.
std::uint16_t mapped_port(std::uint32_t prog) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return pmap_getport(&addr, prog, 1, IPPROTO_TCP);
}

/// Whether anything listens on a loopback TCP port (a registration naming a port
/// nobody listens on is left over from a server that died).
bool someone_listens(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket there is no way to tell, so the port counts as in use and the existing
    // registration is left alone.
    if (fd < 0) return true;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only a refused connection proves that nobody listens. Any other failure counts as a live
    // server.
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return !refused;
}

/// Registers a program at our port without taking another server's registration:
/// the port mapper keeps one mapping per program, and one that names a live server
/// stays. A mapping whose port nobody listens on is a dead server's and is replaced.
bool register_program(std::uint32_t prog, std::uint16_t port) {
    if (pmap_set(prog, 1, IPPROTO_TCP, port)) return true;
    const std::uint16_t current = mapped_port(prog);
    // The mapping already names our port, for instance left by an earlier server on the same fixed
    // port, so it can serve as ours.
    if (current == port) return true;
    if (current == 0 || someone_listens(current)) return false;
    pmap_unset(prog, 1);
    return pmap_set(prog, 1, IPPROTO_TCP, port) != 0;
}

/// Removes a program's registration only while it still names our port.
void unregister_program(std::uint32_t prog, std::uint16_t port) {
    if (mapped_port(prog) == port) pmap_unset(prog, 1);
}

int listen_on(std::uint16_t port, std::uint16_t& bound, std::string* error) {
    // Non-blocking: a connection that is reset between poll and accept must not leave
    // the accept loop waiting in accept for the next one (the connections it accepts
    // are blocking again).
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the system pick a free port; getsockname below reads back which one, and the
    // caller gets it in bound.
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        if (error) *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = ntohs(addr.sin_port);
    return fd;
}

// Opens both listeners and the wake pipe, hooks up service requests, registers the ports if asked,
// and starts the accept thread last, when all it uses is ready. On failure it returns false with
// whatever it opened still open; Server::start then destroys the object, and stop closes the rest.
bool ServerImpl::open(std::string* error) {
    core_fd_ = listen_on(state_->config.core_port, core_port_, error);
    if (core_fd_ < 0) return false;
    abort_fd_ = listen_on(state_->config.abort_port, abort_port_, error);
    if (abort_fd_ < 0) return false;
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        if (error) *error = "pipe failed";
        return false;
    }
    // The analyzers keep these handlers, so a strong reference would keep State alive for as long
    // as an analyzer holds one. With a weak one, a call that comes after State has gone does
    // nothing.
    std::weak_ptr<State> weak = state_;
    for (std::size_t i = 0; i < state_->config.instruments.size(); ++i) {
        state_->config.instruments[i].instrument->on_service_request([weak, i] {
            if (auto s = weak.lock()) notify_srq(*s, i);
        });
    }
    if (state_->config.register_with_portmapper) {
        PortMapperCall guard;
        registered_ = register_program(kCoreProg, core_port_);
        // The abort program is registered only along with the core program, so the port mapper
        // does not pair our abort port with another server's core port.
        if (registered_) abort_registered_ = register_program(kAbortProg, abort_port_);
    }
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

// The order matters. Service requests are unhooked first, then the accept thread is joined so that
// no connection can be added. Next, waiting calls are told to end, the sockets are shut down and
// the connection threads are joined. Links, registrations and descriptors go last, when no thread
// of the server uses them any more.
void ServerImpl::stop() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& si : state_->config.instruments) si.instrument->on_service_request(nullptr);
    if (wake_[1] >= 0) {
        char b = 1;
        [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lk(state_->mutex);
        state_->stopping = true;
        // Lock waits see stopping and give up once notified below; a read has a pointer to its
        // link's abort flag.
        for (auto& [id, link] : state_->links) link->abort = true;
    }
    state_->lock_changed.notify_all();
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lk(connections_mutex_);
        // Taking the list out lets the threads be joined without holding connections_mutex_.
        all.swap(connections_);
    }
    // Shutdown makes a thread blocked in recv return, while the descriptor number stays reserved
    // until that thread is joined. All sockets are shut down before the first join, so the threads
    // wind down side by side.
    for (auto& c : all) ::shutdown(c->fd, SHUT_RDWR);
    for (auto& c : all) {
        if (c->thread.joinable()) c->thread.join();
        ::close(c->fd);
    }
    {
        std::lock_guard lk(state_->mutex);
        state_->links.clear();
    }
    if (registered_) {
        PortMapperCall guard;
        unregister_program(kCoreProg, core_port_);
        if (abort_registered_) unregister_program(kAbortProg, abort_port_);
    }
    for (int fd : {core_fd_, abort_fd_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
    core_fd_ = abort_fd_ = wake_[0] = wake_[1] = -1;
}

// Lists names that resolve accepts: two analyzers at addresses 1 and 2 behind an interface gpib0
// give inst0, inst1, gpib0, then "gpib0,1" and "gpib0,2". The empty name also resolves but is not
// listed.
std::vector<std::string> ServerImpl::device_names() const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < state_->addresses.size(); ++i) names.push_back("inst" + std::to_string(i));
    if (!state_->config.interface_name.empty()) {
        names.push_back(state_->config.interface_name);
        for (int a : state_->addresses) names.push_back(state_->config.interface_name + "," + std::to_string(a));
    }
    return names;
}

void ServerImpl::accept_loop() {
    // Besides the listeners, the loop watches every connection for its peer closing:
    // the connection's own thread may be inside a call that waits (a read of an
    // endless time limit, a lock), and a client that has gone must not keep its
    // links and locks until then.
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Connection>> watched;
    for (;;) {
        // The positions are fixed: 0 is the core listener, 1 the abort listener, 2 the wake pipe.
        // Connections follow, so fds[3 + k] belongs to watched[k].
        fds.assign({{core_fd_, POLLIN, 0}, {abort_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}});
        watched.clear();
        {
            std::lock_guard lk(connections_mutex_);
            // Reap finished connections so that a long-running server does not grow.
            for (auto it = connections_.begin(); it != connections_.end();) {
                // done is set at the very end of serve, so this join is short. Closing after the
                // join keeps the descriptor number from being reused too early.
                if ((*it)->done) {
                    (*it)->thread.join();
                    ::close((*it)->fd);
                    it = connections_.erase(it);
                } else {
                    // A closed peer stays readable as such, so polling it again would return at
                    // once each time and spin the loop until its thread ends.
                    if (!(*it)->hung_up) {
                        fds.push_back({(*it)->fd, POLLRDHUP, 0});
                        watched.push_back(*it);
                    }
                    ++it;
                }
            }
        }
        // The one-second limit makes the loop come round to reap finished connections even when
        // nothing else happens.
        int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), 1000);
        if (n < 0 && errno != EINTR) return;
        if (n <= 0) continue;
        if (fds[2].revents) return;
        for (std::size_t k = 0; k < watched.size(); ++k) {
            if (!(fds[3 + k].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
            // Only the links are dropped here. The connection's thread may still be inside a call;
            // it ends by itself, and a later round reaps it.
            watched[k]->hung_up = true;
            drop_connection(*watched[k]);
        }
        for (int k = 0; k < 2; ++k) {
            if (!(fds[static_cast<std::size_t>(k)].revents & POLLIN)) continue;
            int fd = ::accept4(fds[static_cast<std::size_t>(k)].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lk(connections_mutex_);
            // The limit counts finished connections that are not yet reaped. The new socket is
            // closed without an answer, and the client sees the connection end.
            if (connections_.size() >= kMaxConnections) {
                ::close(fd);
                continue;
            }
            auto c = std::make_shared<Connection>();
            c->fd = fd;
            c->abort_channel = k == 1;
            c->id = next_connection_++;
            connections_.push_back(c);
            c->thread = std::thread([this, c] { serve(c); });
        }
    }
}

// Called by accept_loop when the peer hangs up and again by serve when its thread ends. The second
// call finds no links left and changes nothing.
void ServerImpl::drop_connection(Connection& c) {
    // Links die with the connection that made them; their locks go too, and a call
    // still waiting on one of them ends.
    std::lock_guard lk(state_->mutex);
    c.closed = true;
    for (auto it = state_->links.begin(); it != state_->links.end();) {
        if (it->second->connection == c.id) {
            // dropped is set before abort, while calls clear abort before they test dropped.
            // Whichever thread comes first, a call then either sees dropped or keeps its abort
            // flag set.
            it->second->dropped = true;
            it->second->abort = true;
            for (auto& owner : state_->lock_owner)
                if (owner == it->first) owner.reset();
            it = state_->links.erase(it);
        } else {
            ++it;
        }
    }
    c.interrupt.reset();
    state_->lock_changed.notify_all();
}

// The life of one connection: collect the fragments of a record, check the RPC header, build the
// reply words, let dispatch add the results and send it all. It handles one call at a time, so
// replies leave in the order of the calls. Leaving the loop for any reason ends the connection.
void ServerImpl::serve(std::shared_ptr<Connection> c) {
    std::vector<std::uint8_t> record;
    CallReader in(c->fd);
    for (;;) {
        record.clear();
        bool last = false;
        bool ok = true;
        while (!last) {
            std::uint8_t mark[4];
            if (!in.read(mark, 4)) {
                ok = false;
                break;
            }
            // The top bit marks the last fragment and the other 31 bits give its size: 80000028 in
            // hexadecimal is a last fragment of 40 bytes.
            std::uint32_t word = get_u32(mark);
            last = (word & 0x80000000u) != 0;
            std::size_t size = word & 0x7FFFFFFFu;
            // Checked before the resize, so a mark that announces a huge fragment does not
            // allocate memory for it.
            if (record.size() + size > kMaxRecord) {
                ok = false;
                break;
            }
            std::size_t at = record.size();
            record.resize(at + size);
            if (!in.read(record.data() + at, size)) {
                ok = false;
                break;
            }
        }
        if (!ok) break;

        // Call header: xid, CALL, RPC version 2, program, version, procedure, credentials, verifier.
        if (record.size() < 40) break;
        const std::uint8_t* p = record.data();
        std::uint32_t xid = get_u32(p);
        if (get_u32(p + 4) != 0) continue;  // not a call: ignore
        std::uint32_t rpcvers = get_u32(p + 8), prog = get_u32(p + 12), vers = get_u32(p + 16),
                      proc = get_u32(p + 20);
        // Six words of 4 bytes come first; then credentials and verifier, each a flavor word, a
        // length word and a body. With both bodies empty that makes 24 + 8 + 8 = 40 bytes, the
        // least accepted above.
        std::size_t pos = 24;
        bool header_ok = true;
        for (int k = 0; k < 2 && header_ok; ++k) {
            if (pos + 8 > record.size()) {
                header_ok = false;
                break;
            }
            std::uint32_t len = get_u32(p + pos + 4);
            if (len > 400) header_ok = false;
            // Bodies are padded to whole words, so a length of 5 takes 8 bytes. After both rounds
            // pos is where the arguments begin.
            pos += 8 + ((len + 3u) & ~3u);
            if (pos > record.size()) header_ok = false;
        }
        if (!header_ok) break;

        std::vector<std::uint8_t> out;
        std::vector<std::uint8_t> tail;  // a device_read's data, after out
        put_u32(out, 0);  // record mark, set below
        put_u32(out, xid);
        put_u32(out, 1);  // REPLY
        if (rpcvers != 2) {
            put_u32(out, 1);  // MSG_DENIED
            put_u32(out, 0);  // RPC_MISMATCH
            // The lowest and highest RPC version served, both 2.
            put_u32(out, 2);
            put_u32(out, 2);
        } else {
            put_u32(out, 0);  // MSG_ACCEPTED
            put_u32(out, 0);  // verifier AUTH_NONE
            put_u32(out, 0);
            // The status is known only after dispatch has run, but it stands before the results.
            // Its place is remembered and filled in afterwards.
            std::size_t stat_at = out.size();
            put_u32(out, 0);
            std::uint32_t accept_stat = 0;
            std::uint32_t want = c->abort_channel ? kAbortProg : kCoreProg;
            if (prog != want) {
                accept_stat = 1;  // PROG_UNAVAIL
            } else if (vers != 1) {
                accept_stat = 2;  // PROG_MISMATCH
                // The lowest and highest program version served, both 1.
                put_u32(out, 1);
                put_u32(out, 1);
            } else {
                XDR x;
                xdrmem_create(&x, reinterpret_cast<char*>(record.data() + pos),
                              static_cast<u_int>(record.size() - pos), XDR_DECODE);
                bool keep = dispatch(*c, prog, proc, &x, out, tail, accept_stat);
                xdr_destroy(&x);
                // Closes the connection without a reply, which is how a dropped link looks to the
                // client.
                if (!keep) break;
            }
            // Words are big-endian and the status codes are at most 4, so setting the lowest byte
            // is enough.
            out[stat_at + 3] = static_cast<std::uint8_t>(accept_stat);
        }
        // Five bytes of data need 3 bytes of padding; 8 bytes need none, which is what the outer
        // remainder is for.
        const std::size_t pad = (4 - tail.size() % 4) % 4;
        // The reply goes out as one last fragment. The size leaves out the 4 bytes of the mark
        // itself but includes the data and its padding.
        std::uint32_t mark = 0x80000000u | static_cast<std::uint32_t>(out.size() - 4 + tail.size() + pad);
        out[0] = static_cast<std::uint8_t>(mark >> 24);
        out[1] = static_cast<std::uint8_t>(mark >> 16);
        out[2] = static_cast<std::uint8_t>(mark >> 8);
        out[3] = static_cast<std::uint8_t>(mark);
        static constexpr std::uint8_t kZeros[4] = {};
        if (!write_all(c->fd, {std::span<const std::uint8_t>(out), std::span<const std::uint8_t>(tail),
                               std::span<const std::uint8_t>(kZeros, pad)}))
            break;
    }
    ::shutdown(c->fd, SHUT_RDWR);
    drop_connection(*c);
    // Must stay last: once accept_loop sees it, it joins this thread and closes the descriptor.
    c->done = true;
}

// Measures the encoded result first, then grows out by that much and encodes in place behind what
// is already there.
template <typename T>
void append_result(std::vector<std::uint8_t>& out, xdrproc_t proc, T* value) {
    unsigned long size = xdr_sizeof(proc, value);
    std::size_t at = out.size();
    out.resize(at + size);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(out.data() + at), static_cast<u_int>(size), XDR_ENCODE);
    proc(&x, value);
    xdr_destroy(&x);
}

/// Decodes the arguments of one call into a value freed on scope exit.
template <typename T>
struct Args {
    // Zeroed because the XDR routines allocate strings and byte arrays where they find a null
    // pointer.
    T value{};
    xdrproc_t proc;
    bool ok;
    Args(XDR* x, xdrproc_t p) : proc(p) { ok = proc(x, &value) != 0; }
    // Runs after a failed decode too and frees what was allocated up to then. Pointers taken from
    // value, such as the data of a write, are good only while this object lives.
    ~Args() { xdr_free(proc, reinterpret_cast<char*>(&value)); }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
};

// The rpcgen routines each take their own parameter type, while the RPC library calls them through
// the common xdrproc_t.
#define ZETA_XDR(fn) reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(fn))

// Chooses the procedure by number, decodes its arguments and appends the encoded result to out.
// Protocol errors such as an unknown procedure go into accept_stat with nothing appended; device
// errors travel inside a normal result. Only device_read can return false.
bool ServerImpl::dispatch(Connection& c, std::uint32_t prog, std::uint32_t proc, XDR* x,
                          std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& tail, std::uint32_t& accept_stat) {
    auto error_reply = [&](long code) {
        Device_Error e{code};
        append_result(out, ZETA_XDR(xdr_Device_Error), &e);
    };
    if (prog == kAbortProg) {
        // Procedure 0 is the customary RPC ping: no arguments and an empty result.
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
        auto link = state_->find(a.value);
        // This runs on the abort connection's thread while the core connection may be busy. A read
        // under way has a pointer to this flag, and the notification wakes lock waits so that they
        // look at it.
        if (link) link->abort = true;
        state_->lock_changed.notify_all();
        error_reply(link ? kNoError : kInvalidLink);
        return true;
    }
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
        if (!do_device_read(a.value, r, data)) return false;
        // The reply's words here, its data sent from where the analyzer put it (the
        // caller pads it to a whole word): a block of megabytes is not copied again.
        put_u32(out, static_cast<std::uint32_t>(r.error));
        put_u32(out, static_cast<std::uint32_t>(r.reason));
        put_u32(out, static_cast<std::uint32_t>(data.size()));
        tail = std::move(data);
        return true;
    }
    case 13:
    case 14:
    case 15:
    case 16:
    case 17: {
        Args<Device_GenericParms> a(x, ZETA_XDR(xdr_Device_GenericParms));
        if (!a.ok) break;
        // Reading the status byte is the only one of these five that returns more than an error
        // code.
        if (proc == 13) {
            Device_ReadStbResp r{};
            r.error = do_generic(proc, a.value, &r);
            append_result(out, ZETA_XDR(xdr_Device_ReadStbResp), &r);
        } else {
            error_reply(do_generic(proc, a.value, nullptr));
        }
        return true;
    }
    case 18: {
        Args<Device_LockParms> a(x, ZETA_XDR(xdr_Device_LockParms));
        if (!a.ok) break;
        error_reply(do_lock(a.value));
        return true;
    }
    case 19:
    case 23: {
        Args<Device_Link> a(x, ZETA_XDR(xdr_Device_Link));
        if (!a.ok) break;
        error_reply(proc == 19 ? do_unlock(a.value) : do_destroy_link(a.value));
        return true;
    }
    case 20: {
        Args<Device_EnableSrqParms> a(x, ZETA_XDR(xdr_Device_EnableSrqParms));
        if (!a.ok) break;
        error_reply(do_enable_srq(a.value));
        return true;
    }
    case 22: {
        Args<Device_DocmdParms> a(x, ZETA_XDR(xdr_Device_DocmdParms));
        if (!a.ok) break;
        std::vector<std::uint8_t> data;
        Device_DocmdResp r{};
        r.error = do_docmd(a.value, data);
        // The result only borrows the vector's memory. It is encoded before data goes out of scope
        // and must not be given to xdr_free.
        r.data_out.data_out_len = static_cast<u_int>(data.size());
        r.data_out.data_out_val = reinterpret_cast<char*>(data.data());
        append_result(out, ZETA_XDR(xdr_Device_DocmdResp), &r);
        return true;
    }
    case 25: {
        Args<Device_RemoteFunc> a(x, ZETA_XDR(xdr_Device_RemoteFunc));
        if (!a.ok) break;
        error_reply(do_create_intr_chan(c, a.value));
        return true;
    }
    case 26:
        error_reply(do_destroy_intr_chan(c));
        return true;
    default:
        accept_stat = 3;  // PROC_UNAVAIL
        return true;
    }
    // Reached by the breaks above, when the arguments could not be decoded.
    accept_stat = 4;  // GARBAGE_ARGS
    return true;
}

// Finds the device by name, enters a new link in the table and, if asked, locks the device for it.
// The abort port and the write size limit are filled in first, so even an error reply carries
// them.
Create_LinkResp ServerImpl::do_create_link(Connection& c, const Create_LinkParms& p) {
    Create_LinkResp r{};
    r.abortPort = abort_port_;
    r.maxRecvSize = state_->config.max_recv_size;
    std::string name = p.device ? p.device : "";
    auto target = resolve(*state_, name);
    if (!target) {
        r.error = kNotAccessible;
        return r;
    }
    auto link = std::make_shared<Link>();
    link->connection = c.id;
    link->target = target->first;
    link->via_gateway = target->second;
    {
        std::lock_guard lk(state_->mutex);
        // Tested under the same mutex that drop_connection holds when it sets closed. A link
        // therefore cannot be added after the connection's links were cleared away.
        if (c.closed) {  // the client has gone before this call was read
            r.error = kNotAccessible;
            return r;
        }
        if (state_->links.size() >= kMaxLinks) {
            r.error = kOutOfResources;
            return r;
        }
        link->id = state_->next_link++;
        if (state_->next_link > 0x7FFFFFF0) state_->next_link = 1;
        // A link made after the interrupt channel picks the channel up here; do_create_intr_chan
        // hands it to those made before.
        link->interrupt = c.interrupt;
        state_->links[link->id] = link;
    }
    r.lid = link->id;
    if (p.lockDevice) {
        // The link is already in the table because do_lock looks it up by id. The wait flag is set
        // here, so lock_timeout applies whatever the client's flags. If the lock is not obtained,
        // the link is removed again and the client gets no id.
        Device_LockParms lp{link->id, kFlagWaitLock, p.lock_timeout};
        if (long e = do_lock(lp); e != kNoError) {
            do_destroy_link(link->id);
            r.error = e;
            r.lid = 0;
            return r;
        }
    }
    r.error = kNoError;
    return r;
}

// Waits until no other link's lock stands in the way. It takes no lock itself: on return the mutex
// is released and the caller goes on to the analyzer.
long ServerImpl::check_access(const Link& link, long flags, u_long lock_timeout) {
    std::unique_lock lk(state_->mutex);
    auto deadline = Clock::now() + to_ms(lock_timeout);
    auto blocked = [&] {
        auto& own = state_->owner(link.target);
        if (own && *own != link.id) return true;
        // A lock on the interface also holds off links that go through it. With the interface
        // locked by link 7, another client's "gpib0,5" is blocked while its "inst0" is not, even
        // if both name the same analyzer.
        if (link.via_gateway || link.target.is_interface) {
            auto& iface = state_->lock_owner.back();
            if (iface && *iface != link.id) return true;
        }
        return false;
    };
    while (blocked()) {
        if (!(flags & kFlagWaitLock) || state_->stopping) return kLocked;
        if (link.abort) return kAbort;
        // The lock may be released just as the time runs out, so the condition is looked at once
        // more before giving up.
        if (state_->lock_changed.wait_until(lk, deadline) == std::cv_status::timeout && blocked()) return kLocked;
    }
    return kNoError;
}

// Frees the link's locks before erasing it and wakes the waiters, who may now get them. Abort is
// set for a call on this link still running in another thread, which holds its own reference.
long ServerImpl::do_destroy_link(long lid) {
    std::lock_guard lk(state_->mutex);
    auto it = state_->links.find(lid);
    if (it == state_->links.end()) return kInvalidLink;
    for (auto& owner : state_->lock_owner)
        if (owner == lid) owner.reset();
    it->second->abort = true;
    state_->links.erase(it);
    state_->lock_changed.notify_all();
    return kNoError;
}

Device_WriteResp ServerImpl::do_device_write(const Device_WriteParms& p) {
    Device_WriteResp r{};
    auto link = state_->find(p.lid);
    if (!link) {
        r.error = kInvalidLink;
        return r;
    }
    if (link->target.is_interface) {
        r.error = kNotSupported;
        return r;
    }
    // The limit is the maxRecvSize the client was given with its link. Nothing of a longer write
    // reaches the analyzer.
    if (p.data.data_len > state_->config.max_recv_size) {
        r.error = kParameter;
        return r;
    }
    // Clears an abort left over from an earlier call. It must come before the test of dropped: the
    // other way round, a connection dropped in between would have its abort wiped out here.
    link->abort = false;
    if (link->dropped) {
        r.error = kInvalidLink;
        return r;
    }
    if (long e = check_access(*link, p.flags, p.lock_timeout); e != kNoError) {
        r.error = e;
        return r;
    }
    auto& inst = *state_->config.instruments[link->target.index].instrument;
    // Without the end flag the analyzer is told that more of the message follows, so a client can
    // split a long message over several writes.
    inst.write(std::span(reinterpret_cast<const std::uint8_t*>(p.data.data_val), p.data.data_len),
               (p.flags & kFlagEnd) != 0);
    r.size = p.data.data_len;
    r.error = kNoError;
    return r;
}

// Returns false when the connection is to be closed without a reply. Otherwise r holds the
// outcome, and data is filled only if the read succeeded.
bool ServerImpl::do_device_read(const Device_ReadParms& p, Device_ReadResp& r, std::vector<std::uint8_t>& data) {
    auto link = state_->find(p.lid);
    if (!link) {
        r.error = kInvalidLink;
        return true;
    }
    if (link->target.is_interface) {
        r.error = kNotSupported;
        return true;
    }
    link->abort = false;
    if (link->dropped) return false;  // its connection has closed
    if (long e = check_access(*link, p.flags, p.lock_timeout); e != kNoError) {
        r.error = e;
        return true;
    }
    // A request of 64 MiB is cut to 32 MiB here, and the client reads again for the rest.
    std::size_t request = std::min<std::size_t>(p.requestSize & 0xFFFFFFFFul, kMaxReadChunk);
    if (request == 0) {
        r.error = kNoError;
        r.reason = kReasonReqCnt;
        return true;
    }
    std::optional<std::uint8_t> term;
    // termChar counts only when its flag is set; without it, every byte value is plain data.
    if (p.flags & kFlagTermChar) term = static_cast<std::uint8_t>(p.termChar);
    auto& inst = *state_->config.instruments[link->target.index].instrument;
    // State::mutex is not held here, so a read that waits does not block other connections or the
    // abort that should end it. read_reply_extra raises the number of bytes asked for above what
    // the client requested.
    ReadResult result = inst.read(request + state_->config.read_reply_extra, term, to_ms(p.io_timeout), &link->abort);
    switch (result.status) {
    case ReadResult::Status::ok:
        break;
    case ReadResult::Status::timeout:
        r.error = kIoTimeout;
        return true;
    case ReadResult::Status::aborted:
        r.error = kAbort;
        return true;
    case ReadResult::Status::closed:
        return false;  // the simulated connection drop
    }
    data = std::move(result.data);
    r.error = kNoError;
    r.reason = 0;
    if (result.end) r.reason |= kReasonEnd;
    if (result.term_char) r.reason |= kReasonChr;
    // Compared with what the client asked for, not with the capped amount. If 64 MiB were
    // requested and 32 MiB came back, this bit stays clear and the client knows its count is not
    // reached.
    if (data.size() >= (p.requestSize & 0xFFFFFFFFul)) r.reason |= kReasonReqCnt;
    return true;
}

std::vector<Instrument*> ServerImpl::instruments_of(const Link& link) const {
    std::vector<Instrument*> out;
    if (link.target.is_interface) {
        for (auto& si : state_->config.instruments) out.push_back(si.instrument.get());
    } else {
        out.push_back(state_->config.instruments[link.target.index].instrument.get());
    }
    return out;
}

// Serves procedures 13 to 17, which share their arguments and checks. On an interface link, clear,
// remote and local go to every analyzer; status byte and trigger are refused there. stb is used by
// procedure 13 alone and may be null for the others.
long ServerImpl::do_generic(std::uint32_t proc, const Device_GenericParms& p, Device_ReadStbResp* stb) {
    auto link = state_->find(p.lid);
    if (!link) return kInvalidLink;
    if (link->target.is_interface && (proc == 13 || proc == 14)) return kNotSupported;
    link->abort = false;
    if (link->dropped) return kInvalidLink;
    if (long e = check_access(*link, p.flags, p.lock_timeout); e != kNoError) return e;
    for (Instrument* inst : instruments_of(*link)) {
        switch (proc) {
        case 13:
            stb->stb = inst->serial_poll();
            break;
        case 14:
            inst->trigger();
            break;
        case 15:
            inst->device_clear();
            break;
        case 16:
            inst->set_remote(true);
            break;
        case 17:
            inst->set_remote(false);
            break;
        default:
            break;
        }
    }
    return kNoError;
}

// Takes the lock of the link's own target, waiting for it if the flag allows. A link that already
// owns the lock succeeds again, but nothing is counted: a single unlock frees it.
long ServerImpl::do_lock(const Device_LockParms& p) {
    auto link = state_->find(p.lid);
    if (!link) return kInvalidLink;
    std::unique_lock lk(state_->mutex);
    auto deadline = Clock::now() + to_ms(p.lock_timeout);
    for (;;) {
        if (link->dropped) return kInvalidLink;  // a lock must not outlive its link
        // Looked up again in each round, since the owner can change whenever the wait lets go of
        // the mutex.
        auto& own = state_->owner(link->target);
        if (!own || *own == link->id) {
            own = link->id;
            return kNoError;
        }
        if (!(p.flags & kFlagWaitLock) || state_->stopping) return kLocked;
        if (link->abort) return kAbort;
        // If the lock came free just at the deadline, the loop goes round once more and takes it
        // at the top.
        if (state_->lock_changed.wait_until(lk, deadline) == std::cv_status::timeout) {
            auto& again = state_->owner(link->target);
            if (!again || *again == link->id) continue;
            return kLocked;
        }
    }
}

// Only the owner can unlock. The notification wakes both do_lock and check_access, and each looks
// again whether its own way is clear.
long ServerImpl::do_unlock(long lid) {
    auto link = state_->find(lid);
    if (!link) return kInvalidLink;
    std::lock_guard lk(state_->mutex);
    auto& own = state_->owner(link->target);
    if (!own || *own != lid) return kNoLock;
    own.reset();
    state_->lock_changed.notify_all();
    return kNoError;
}

long ServerImpl::do_enable_srq(const Device_EnableSrqParms& p) {
    auto link = state_->find(p.lid);
    if (!link) return kInvalidLink;
    // The handle is an opaque value sent back with each service request, so the client can tell
    // which link it belongs to.
    if (p.handle.handle_len > 40) return kParameter;
    std::lock_guard lk(state_->mutex);
    link->srq_enabled = p.enable != 0;
    link->srq_handle.assign(p.handle.handle_val, p.handle.handle_val + p.handle.handle_len);
    return kNoError;
}

long ServerImpl::do_create_intr_chan(Connection& c, const Device_RemoteFunc& p) {
    // The family arrives as any 32-bit value: read as a number, not as the enumeration.
    std::underlying_type_t<Device_AddrFamily> family;
    std::memcpy(&family, &p.progFamily, sizeof family);
    if (family != DEVICE_TCP) return kNotSupported;
    std::uint32_t host = static_cast<std::uint32_t>(p.hostAddr & 0xFFFFFFFFul);
    // Callbacks go to loopback clients only (the server listens nowhere else);
    // the address may come in either byte order.
    std::uint32_t net;
    if ((host >> 24) == 127)
        net = htonl(host);
    else if ((host & 0xFF) == 127)
        net = host;
    else
        return kNoChannel;
    {
        // Looked at before connecting, to spare a needless connection, and again afterwards: the
        // connection is made without the mutex, so that a slow client does not hold up the others.
        std::lock_guard lk(state_->mutex);
        if (c.interrupt) return kChannelExists;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // A configured interrupt port takes precedence over the port the client names.
    addr.sin_port = htons(state_->config.interrupt_port ? state_->config.interrupt_port : p.hostPort);
    addr.sin_addr.s_addr = net;
    // Tells the RPC library to open a socket of its own, which clnt_destroy then closes.
    int sock = RPC_ANYSOCK;
    CLIENT* client = clnttcp_create(&addr, static_cast<u_long>(p.progNum), static_cast<u_long>(p.progVers), &sock,
                                    0, 0);
    if (!client) return kNoChannel;
    auto channel = std::make_shared<InterruptChannel>();
    channel->client = client;
    std::lock_guard lk(state_->mutex);
    if (c.interrupt) return kChannelExists;
    c.interrupt = channel;
    // Links this connection made earlier get the channel too, so the order of create_link and
    // create_intr_chan does not matter.
    for (auto& [id, link] : state_->links)
        if (link->connection == c.id) link->interrupt = channel;
    return kNoError;
}

// Drops the references of the connection and its links. A notification being sent holds its own,
// so the client is destroyed only after that.
long ServerImpl::do_destroy_intr_chan(Connection& c) {
    std::lock_guard lk(state_->mutex);
    if (!c.interrupt) return kNoChannel;
    c.interrupt.reset();
    for (auto& [id, link] : state_->links)
        if (link->connection == c.id) link->interrupt.reset();
    return kNoError;
}

// Runs on whatever thread the analyzer raises its service request from. The receivers are copied
// out under State::mutex and called after it is released, so a slow client does not stall the
// server.
void notify_srq(State& state, std::size_t index) {
    std::vector<std::pair<std::shared_ptr<InterruptChannel>, std::vector<std::uint8_t>>> calls;
    {
        std::lock_guard lk(state.mutex);
        for (auto& [id, link] : state.links) {
            if (!link->srq_enabled || !link->interrupt) continue;
            // An analyzer's request goes to links on that analyzer and to interface links, which
            // hear them all.
            if (link->target.is_interface || link->target.index == index)
                calls.emplace_back(link->interrupt, link->srq_handle);
        }
    }
    if (calls.empty()) return;
    // A client that went away (or goes just now) must not end the server: the RPC run
    // time writes without MSG_NOSIGNAL, so SIGPIPE is kept from this thread meanwhile.
    SigPipeGuard no_sigpipe;
    for (auto& [channel, handle] : calls) {
        std::lock_guard lk(channel->mutex);
        Device_SrqParms parms{};
        parms.handle.handle_len = static_cast<u_int>(handle.size());
        parms.handle.handle_val = reinterpret_cast<char*>(handle.data());
        // One-way: a zero time limit sends the call and does not wait for a reply.
        timeval zero{0, 0};
        clnt_call(channel->client, device_intr_srq, ZETA_XDR(xdr_Device_SrqParms), reinterpret_cast<char*>(&parms),
                  ZETA_XDR(xdr_void), nullptr, zero);
    }
}

// Imitates the commands of a bus interface. The command number selects the action; data_in carries
// the bytes or the 16-bit value, and out becomes the reply's data, in most cases an echo of the
// input.
long ServerImpl::do_docmd(const Device_DocmdParms& p, std::vector<std::uint8_t>& out) {
    auto link = state_->find(p.lid);
    if (!link) return kInvalidLink;
    link->abort = false;
    if (link->dropped) return kInvalidLink;
    if (long e = check_access(*link, p.flags, p.lock_timeout); e != kNoError) return e;
    const auto* in = reinterpret_cast<const std::uint8_t*>(p.data_in.data_in_val);
    std::size_t len = p.data_in.data_in_len;
    // Writes a 16-bit result in the byte order the client chose: 1 becomes 00 01 in network order
    // and 01 00 otherwise.
    auto word16 = [&](std::uint32_t v) {
        std::uint8_t hi = static_cast<std::uint8_t>(v >> 8), lo = static_cast<std::uint8_t>(v);
        if (p.network_order)
            out = {hi, lo};
        else
            out = {lo, hi};
    };
    // Accepts exactly one item of two bytes; anything else makes the command fail with kParameter.
    auto read16 = [&]() -> std::optional<std::uint32_t> {
        if (len != 2 || p.datasize != 2) return std::nullopt;
        return p.network_order ? (std::uint32_t{in[0]} << 8) | in[1] : (std::uint32_t{in[1]} << 8) | in[0];
    };
    auto& instruments = state_->config.instruments;
    auto each_instrument = [&](auto fn) {
        for (auto& si : instruments) fn(*si.instrument);
    };
    switch (p.cmd) {
    case 0x020000: {  // send command bytes (ATN true)
        if (p.datasize != 1) return kParameter;
        for (std::size_t k = 0; k < len; ++k) {
            // Bus commands have seven bits, so the eighth is ignored. On an interface link the
            // bytes 3F 25 08 clear the listeners, address the analyzer at 5 and trigger it.
            std::uint8_t b = in[k] & 0x7F;
            std::vector<Instrument*> addressed;
            if (!link->target.is_interface) {
                addressed.push_back(instruments[link->target.index].instrument.get());
            } else {
                // The mutex is released before the analyzers are called. notify_srq needs the same
                // mutex, so holding it could deadlock if an action here raised a service request.
                std::lock_guard lk(state_->mutex);
                for (int a : state_->listeners)
                    if (auto i = state_->by_address(a)) addressed.push_back(instruments[*i].instrument.get());
            }
            if (b == 0x11) {  // LLO
                each_instrument([](Instrument& i) { i.set_local_lockout(true); });
            } else if (b == 0x14) {  // DCL
                each_instrument([](Instrument& i) { i.device_clear(); });
            } else if (b == 0x01) {  // GTL
                for (auto* i : addressed) i->set_remote(false);
            } else if (b == 0x04) {  // SDC
                for (auto* i : addressed) i->device_clear();
            } else if (b == 0x08) {  // GET
                for (auto* i : addressed) i->trigger();
            } else if (b == 0x3F) {  // UNL
                std::lock_guard lk(state_->mutex);
                state_->listeners.clear();
            } else if (b >= 0x20 && b < 0x3F) {  // listen address
                std::lock_guard lk(state_->mutex);
                // The codes 20 to 3E in hexadecimal stand for addresses 0 to 30. An address
                // without an analyzer can be entered too; it is passed over when the list is used.
                state_->listeners.push_back(b - 0x20);
            }
        }
        out.assign(in, in + len);
        return kNoError;
    }
    case 0x020001: {  // bus status
        auto which = read16();
        if (!which) return kParameter;
        std::uint32_t value = 0;
        // Questions 1 and 2 are answered for the bus as a whole: the result is 1 as soon as one
        // analyzer is in remote or requests service.
        switch (*which) {
        case 1:  // REN
            for (auto& si : instruments) value |= si.instrument->remote() ? 1u : 0u;
            break;
        case 2:  // SRQ
            for (auto& si : instruments) value |= si.instrument->service_request() ? 1u : 0u;
            break;
        case 3:  // NDAC
            value = instruments.empty() ? 0 : 1;
            break;
        case 4:  // system controller
        case 5:  // controller in charge
            value = 1;
            break;
        case 6:  // talker
        case 7:  // listener
            value = 0;
            break;
        case 8:  // bus address of the interface
            value = 0;
            break;
        default:
            return kParameter;
        }
        word16(value);
        return kNoError;
    }
    case 0x020002:  // ATN control
    case 0x020003: {  // REN control
        auto value = read16();
        if (!value) return kParameter;
        // Only switching REN off has an effect: all analyzers return to local and their lockout is
        // lifted. ATN control and REN on are accepted and echoed.
        if (p.cmd == 0x020003 && *value == 0)
            each_instrument([](Instrument& i) {
                i.set_local_lockout(false);
                i.set_remote(false);
            });
        out.assign(in, in + len);
        return kNoError;
    }
    case 0x02000A: {  // bus address
        auto value = read16();
        if (!value) return kParameter;
        // Bus addresses run from 0 to 30, the same limit Server::start applies to the analyzers.
        if (*value > 30) return kParameter;
        out.assign(in, in + len);
        return kNoError;
    }
    case 0x020010: {  // interface clear
        std::lock_guard lk(state_->mutex);
        // Afterwards no analyzer is addressed until new listen addresses are sent. The reply
        // carries no data.
        state_->listeners.clear();
        return kNoError;
    }
    default:
        return kNotSupported;
    }
}

}  // namespace

// Checks the configuration, gives each analyzer its bus address and opens the server. On any
// failure it returns null and, if error is given, leaves the reason there.
std::unique_ptr<Server> Server::start(const ServerConfig& config, std::string* error) {
    auto state = std::make_shared<State>();
    state->config = config;
    if (state->config.max_recv_size == 0) {
        if (error) *error = "max_recv_size must be at least 1";
        return nullptr;
    }
    for (std::size_t i = 0; i < config.instruments.size(); ++i) {
        if (!config.instruments[i].instrument) {
            if (error) *error = "instrument " + std::to_string(i) + " is missing";
            return nullptr;
        }
        // A negative address asks for a default of index + 1, so the third analyzer gets 3.
        // Defaults are checked against the earlier addresses like explicit ones and can clash with
        // them.
        int a = config.instruments[i].gpib_address < 0 ? static_cast<int>(i) + 1 : config.instruments[i].gpib_address;
        if (a > 30 || std::find(state->addresses.begin(), state->addresses.end(), a) != state->addresses.end()) {
            if (error) *error = "bad or repeated bus address " + std::to_string(a);
            return nullptr;
        }
        state->addresses.push_back(a);
    }
    const std::string& iface = config.interface_name;
    // Either form would confuse resolve: it takes names starting with "inst" for analyzers and
    // splits the others at commas.
    if (!iface.empty() && (iface.rfind("inst", 0) == 0 || iface.find(',') != std::string::npos)) {
        if (error) *error = "bad interface name '" + iface + "'";
        return nullptr;
    }
    // One slot per analyzer plus the last for the interface. This must be done before open, since
    // calls index the slots as soon as the server accepts connections.
    state->lock_owner.resize(config.instruments.size() + 1);
    auto server = std::make_unique<ServerImpl>(state);
    if (!server->open(error)) return nullptr;
    return server;
}

}  // namespace zeta::sim::vxi11
