// The older LAN RPC server: its own accept loop and ONC RPC record handling (one
// thread per connection, so a read that waits for a sweep blocks only its own
// connection and lan_abort on the abort channel can end it), with the rpcgen XDR
// routines for the messages and rpcgen client stubs for the callbacks.
#include "simulator/lanrpc/lanrpc_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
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

#include "simulator/sigpipe_guard.h"
#include "lanrpc_sim.h"

namespace zeta::sim::lanrpc {
namespace {

// Error codes of the protocol (the same numbers as the VXI-11 device errors).
constexpr int kNoError = 0;
constexpr int kNotAccessible = 3;
constexpr int kInvalidLink = 4;
constexpr int kParameter = 5;
constexpr int kNoChannel = 6;
constexpr int kNotSupported = 8;
constexpr int kOutOfResources = 9;
constexpr int kLocked = 11;
constexpr int kNoLock = 12;
constexpr int kIoTimeout = 15;
constexpr int kAbort = 23;

// Request flags are single bits and may be combined; the code tests each with a bitwise and.
constexpr int kFlagWaitLock = 1;
constexpr int kFlagEnd = 8;
constexpr int kFlagTermChar = 128;
// Reasons for the end of a read are bits too, so one reply can carry several: a full buffer that
// also ends the answer gives 1 + 4 = 5.
constexpr int kReasonReqCnt = 1;
constexpr int kReasonChr = 2;
constexpr int kReasonEnd = 4;

constexpr std::uint32_t kCoreProg = LAN_CORE;
constexpr std::uint32_t kAbortProg = LAN_ASYNC;
// Upper bound for the joined fragments of one record, checked before memory is reserved for the
// next fragment.
constexpr std::size_t kMaxRecord = 64u << 20;
// Caps the byte count passed to the instrument, however much the client asks for.
constexpr std::size_t kMaxReadChunk = 32u << 20;
constexpr std::size_t kMaxLinks = 4096;
constexpr std::size_t kMaxConnections = 512;
constexpr int kIntrServiceRequest = 1;  // interrupt condition and reason: a service request

using Clock = std::chrono::steady_clock;

// A time of 0 in this protocol means no limit.
std::chrono::milliseconds to_ms(u_long value) {
    // XDR carries 32 bits while u_long may be 64 bits wide, so the upper half is masked off. Zero
    // becomes -1, which Instrument::read takes as "forever"; 250 stays 250 ms.
    const auto v = static_cast<std::int64_t>(value & 0xFFFFFFFFul);
    return v == 0 ? std::chrono::milliseconds(-1) : std::chrono::milliseconds(v);
}
// An absolute end time lets a loop that wakes several times share one limit instead of starting
// the wait afresh. No limit becomes the largest time point.
Clock::time_point deadline_of(u_long value) {
    const auto ms = to_ms(value);
    return ms.count() < 0 ? Clock::time_point::max() : Clock::now() + ms;
}

// Moves exactly size bytes in either direction, resuming after partial transfers and interrupted
// calls. False means an error or a peer that closed; some bytes may have moved by then.
// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A size of 0
// succeeds without touching the socket.
bool io_all(int fd, std::uint8_t* data, std::size_t size, bool send) {
    while (size > 0) {
        const ssize_t n = send ? ::send(fd, data, size, MSG_NOSIGNAL) : ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Appends in network order, highest byte first: 0x00000102 becomes 00 00 01 02.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// The caller must have made sure that four bytes are there; nothing is checked here.
std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The rpcgen routines have typed parameters, so their addresses need a cast to the general
// xdrproc_t. Going through void (*)() keeps compilers from warning about mismatched function
// types.
#define ZETA_XDR(fn) reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(fn))

/// One client's callback program, reached over a connection of its own.
struct Channel {
    // Held during a call, because two analyzers can raise service requests at once and a CLIENT
    // handle must not be used by two threads together.
    std::mutex mutex;
    CLIENT* client = nullptr;
    // Runs when the last holder lets go: the connection's table, a link's callback, or a call list
    // in notify_srq that is still being worked through.
    ~Channel() {
        if (client) clnt_destroy(client);
    }
};

// A default-constructed value means "off", which is how do_set_callback disables one. The handle
// is the client's own byte string, sent back unchanged with the call so that the client can tell
// its links apart.
struct Callback {
    bool enabled = false;
    std::vector<std::uint8_t> handle;
    std::shared_ptr<Channel> channel;
};

/// What a link reaches: an analyzer, the bus interface, or the server as a whole.
struct Target {
    enum Kind { analyzer, interface, server } kind = analyzer;
    std::size_t index = 0;
    // With three analyzers, a target of kind analyzer and index 1 covers 1 alone, while interface
    // and server targets cover 0, 1 and 2.
    bool covers(std::size_t i) const { return kind != analyzer || index == i; }
};

// Held by shared_ptr, so a request that is still running keeps its link alive after another thread
// has removed it from the table. The callbacks and intr_on_srq are read and changed under
// State::mutex.
struct Link {
    long id = 0;
    // The id of the connection that created the link; when that connection ends, drop_connection
    // removes the links carrying its id.
    std::uint64_t connection = 0;
    Target target;
    // True for names that begin with the interface name. Such links also respect the interface
    // lock, while an "inst" link to the same analyzer does not.
    bool via_gateway = false;
    Lan_ConnectResp fields{};
    // Atomic because the abort channel's thread sets it while the link's own request, on another
    // thread, polls it without a lock.
    std::atomic<bool> abort{false};
    Callback srq, intr;
    // On by default, so an enabled interrupt callback reports service requests even if the client
    // never sets the condition.
    bool intr_on_srq = true;
};

// The fd is closed by the accept loop or by stop() after the thread has been joined, not by the
// thread itself, so its number cannot be reused while serve still works with it.
struct Connection {
    std::uint64_t id = 0;
    int fd = -1;
    std::uint32_t peer = 0;  // host order
    bool abort_channel = false;
    std::thread thread;
    // The last thing serve sets; it tells the accept loop that a join will not block for long.
    std::atomic<bool> done{false};
    std::map<std::tuple<std::uint32_t, std::uint16_t, std::uint32_t, std::uint32_t>, std::shared_ptr<Channel>>
        channels;  // guarded by State::mutex
};

// Shared by the connection threads and the service request handlers. The mutex guards links,
// locks, callbacks and the request log; config and addresses are filled before the server opens
// and then just read, so they need no lock.
struct State {
    ServerConfig config;
    std::vector<int> addresses;
    mutable std::mutex mutex;
    std::condition_variable lock_changed;
    std::map<long, std::shared_ptr<Link>> links;
    long next_link = 1;
    // Holds one slot more than there are analyzers. An empty slot is unlocked; otherwise it holds
    // the id of the owning link.
    std::vector<std::optional<long>> lock_owner;  // per analyzer, then the interface
    bool stopping = false;
    CallbackSeen last_callback;
    std::deque<RequestSeen> requests;
    // Takes the mutex itself, so the caller must not hold it. The log keeps the newest 1000
    // requests and drops the oldest.
    void seen(const RequestSeen& r) {
        std::lock_guard lk(mutex);
        requests.push_back(r);
        while (requests.size() > 1000) requests.pop_front();
    }
    std::atomic<std::size_t> callbacks_sent{0};

    // With three analyzers there are four slots: analyzer 1 uses slot 1, and interface and server
    // targets share slot 3. The caller must hold the mutex, also while it uses the returned
    // reference.
    std::optional<long>& owner(const Target& t) {
        return lock_owner[t.kind == Target::analyzer ? t.index : lock_owner.size() - 1];
    }
    // Locks the mutex, which is not recursive, so the request handlers call this before they take
    // the lock themselves. The returned pointer stays valid if the link is disconnected meanwhile.
    std::shared_ptr<Link> find(long lid) const {
        std::lock_guard lk(mutex);
        auto it = links.find(lid);
        return it == links.end() ? nullptr : it->second;
    }
};

// Accepts plain digits alone, no sign or blank. The limit of nine digits keeps the value at
// 999999999 or less, which fits even a 32-bit long, so std::stol cannot throw. On failure out is
// left alone.
bool number_text(const std::string& text, long& out) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    out = std::stol(text);
    return true;
}

/// A device name's target and address fields; nullopt for a device the server does not have.
std::optional<std::pair<Target, Lan_ConnectResp>> resolve(const State& s, const std::string& name) {
    Lan_ConnectResp f{};
    // -1 stands for "no bus address" and stays that way for every name except an analyzer named by
    // its address.
    f.primary = f.secondary = -1;
    if (name.empty()) {
        f.intfType = 9;
        f.kind = 1;
        return std::pair{Target{Target::server, 0}, f};
    }
    long n = 0;
    if (name.rfind("inst", 0) == 0) {
        // A bare "inst" means "inst0". With two analyzers "inst1" is the last valid name and
        // "inst2" is refused.
        std::string rest = name.substr(4);
        if (rest.empty()) rest = "0";
        if (!number_text(rest, n) || static_cast<std::size_t>(n) >= s.addresses.size()) return std::nullopt;
        f.intfType = 9;
        f.kind = 2;
        f.unit = static_cast<int>(n);
        return std::pair{Target{Target::analyzer, static_cast<std::size_t>(n)}, f};
    }
    // An empty interface name switches the bus names off. Otherwise, for a name such as "bus", the
    // accepted forms are "bus", "bus,18" and "bus,18,5".
    const std::string& iface = s.config.interface_name;
    if (iface.empty() || name.rfind(iface, 0) != 0) return std::nullopt;
    std::string rest = name.substr(iface.size());
    f.intfType = 1;
    if (rest.empty()) {
        f.kind = 1;
        return std::pair{Target{Target::interface, 0}, f};
    }
    if (rest[0] != ',') return std::nullopt;
    rest = rest.substr(1);
    long secondary = -1;
    // The part after the second comma is split off first, so that rest holds just the primary
    // address. A further comma, as in "bus,18,5,1", leaves a non-digit in the last part and the
    // name is refused.
    if (auto comma = rest.find(','); comma != std::string::npos) {
        if (!number_text(rest.substr(comma + 1), secondary)) return std::nullopt;
        rest = rest.substr(0, comma);
    }
    if (!number_text(rest, n)) return std::nullopt;
    // Addresses are stored in instrument order, so the position found is also the instrument
    // index: with addresses 18 and 20, "bus,20" gives index 1.
    auto it = std::find(s.addresses.begin(), s.addresses.end(), static_cast<int>(n));
    if (it == s.addresses.end()) return std::nullopt;
    f.kind = 2;
    f.primary = static_cast<int>(n);
    // Reported back to the client but not used to choose the analyzer; "bus,18" and "bus,18,5"
    // reach the same one.
    f.secondary = static_cast<int>(secondary);
    return std::pair{Target{Target::analyzer, static_cast<std::size_t>(it - s.addresses.begin())}, f};
}

void notify_srq(State& state, std::size_t index);

// Scope guard around port mapper calls: in an address sanitizer build, what this thread allocates
// meanwhile is left out of the leak report. In other builds it does nothing. It cannot be copied,
// so each disable is matched by one enable.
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

// Returns the listening descriptor, or -1 with the reason in error and nothing left open. The
// address is in network byte order as inet_pton gives it, the port in host order.
int listen_on(std::uint32_t address, std::uint16_t port, std::uint16_t& bound, std::string* error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        if (error) *error = "cannot listen on port " + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Port 0 lets the system choose a free port, so the real number has to be read back after
    // bind.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = ntohs(addr.sin_port);
    return fd;
}

template <typename T>
void append_result(std::vector<std::uint8_t>& out, xdrproc_t proc, T* value) {
    // One pass measures the encoded size and a second writes it, so the buffer grows by exactly
    // what the result needs.
    const unsigned long size = xdr_sizeof(proc, value);
    // Kept as an offset, not a pointer, because the resize may move the buffer.
    const std::size_t at = out.size();
    out.resize(at + size);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(out.data() + at), static_cast<u_int>(size), XDR_ENCODE);
    proc(&x, value);
    xdr_destroy(&x);
}

// Decodes a request's arguments and owns what the decoding allocates. The value starts zeroed,
// since a null pointer tells the XDR routines to allocate memory. It is freed on destruction, also
// after a decode that failed halfway, so anything kept longer than the request must be copied.
template <typename T>
struct Args {
    T value{};
    xdrproc_t proc;
    bool ok;
    Args(XDR* x, xdrproc_t p) : proc(p) { ok = proc(x, &value) != 0; }
    ~Args() { xdr_free(proc, reinterpret_cast<char*>(&value)); }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
};

class ServerImpl final : public Server {
public:
    explicit ServerImpl(std::shared_ptr<State> state) : state_(std::move(state)) {}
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
    CallbackSeen last_callback() const override {
        std::lock_guard lk(state_->mutex);
        return state_->last_callback;
    }
    std::size_t callbacks_sent() const override { return state_->callbacks_sent; }
    std::vector<RequestSeen> requests() const override {
        std::lock_guard lk(state_->mutex);
        return {state_->requests.begin(), state_->requests.end()};
    }

private:
    void accept_loop();
    void serve(std::shared_ptr<Connection> c);
    void drop_connection(Connection& c);
    // False means: drop the connection without a reply. For a request it cannot serve it returns
    // true and sets accept_stat, having added nothing to out.
    bool dispatch(Connection& c, std::uint32_t prog, std::uint32_t proc, XDR* x, std::vector<std::uint8_t>& out,
                  std::uint32_t& accept_stat);

    Lan_ConnectResp do_connect(Connection& c, const Lan_ConnectParms& p);
    int do_disconnect(long lid);
    int check_access(const Link& link, int flags, u_long timeout);
    Lan_WriteResp do_write(const Lan_WriteParms& p);
    bool do_read(const Lan_ReadParms& p, Lan_ReadResp& r, std::vector<std::uint8_t>& data);
    int do_generic(std::uint32_t proc, const Lan_GenericParms& p, Lan_ReadStbResp* stb);
    int do_lock(const Lan_LockParms& p);
    int do_unlock(long lid);
    int do_set_callback(Connection& c, const Lan_SetCallbackParms& p);
    int do_set_intr_cond(const Lan_IntrCondParms& p);
    int do_docmd(const Lan_DocmdParms& p, std::vector<std::uint8_t>& out);
    std::vector<Instrument*> instruments_of(const Link& link) const;

    std::shared_ptr<State> state_;
    int core_fd_ = -1, abort_fd_ = -1;
    // A pipe whose read end is polled beside the listening sockets; one byte written to it ends
    // the accept loop.
    int wake_[2] = {-1, -1};
    std::uint16_t core_port_ = 0, abort_port_ = 0;
    bool registered_ = false, stopped_ = false;
    std::thread acceptor_;
    // Guards connections_ and next_connection_. It is separate from State::mutex, and the two are
    // not held together.
    std::mutex connections_mutex_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::uint64_t next_connection_ = 1;
    // Entry i is the handler id given by instrument i, so stop() can pair them by index even if
    // open() gave up before adding them.
    std::vector<int> srq_ids_;
};

// On failure, what was already opened is left in the members; stop(), which the destructor runs,
// copes with a partly opened server and closes it.
bool ServerImpl::open(std::string* error) {
    in_addr a{};
    // Takes a numeric IPv4 address; host names are not looked up.
    if (inet_pton(AF_INET, state_->config.listen_address.c_str(), &a) != 1) {
        if (error) *error = "bad listen address '" + state_->config.listen_address + "'";
        return false;
    }
    core_fd_ = listen_on(a.s_addr, state_->config.core_port, core_port_, error);
    if (core_fd_ < 0) return false;
    abort_fd_ = listen_on(a.s_addr, state_->config.abort_port, abort_port_, error);
    if (abort_fd_ < 0) return false;
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        if (error) *error = "pipe failed";
        return false;
    }
    // The handlers hold a weak pointer, so an instrument that outlives the server does not keep
    // the state alive, and a late service request finds nothing to do.
    std::weak_ptr<State> weak = state_;
    for (std::size_t i = 0; i < state_->config.instruments.size(); ++i) {
        // Beside the handler a VXI-11 server in front of the same analyzer may hold.
        srq_ids_.push_back(state_->config.instruments[i].instrument->add_service_request_handler([weak, i] {
            if (auto s = weak.lock()) notify_srq(*s, i);
        }));
    }
    if (state_->config.register_with_portmapper) {
        PortMapperCall guard;
        // The port mapper does not replace an existing entry, so one left by an earlier server
        // would make pmap_set fail.
        pmap_unset(kCoreProg, 1);
        pmap_unset(kAbortProg, 1);
        // Success is judged by the core program alone, and a failed registration does not fail
        // open(). Clients also get the abort port in the connect reply.
        registered_ = pmap_set(kCoreProg, 1, IPPROTO_TCP, core_port_) != 0;
        if (registered_) pmap_set(kAbortProg, 1, IPPROTO_TCP, abort_port_);
    }
    // Started last, because the loop uses the sockets and the pipe without a lock.
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void ServerImpl::stop() {
    // Both the owner and the destructor may call this; the second call finds the work done.
    if (stopped_) return;
    stopped_ = true;
    for (std::size_t i = 0; i < srq_ids_.size(); ++i)
        state_->config.instruments[i].instrument->remove_service_request_handler(srq_ids_[i]);
    if (wake_[1] >= 0) {
        char b = 1;
        [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
    }
    // Joined before the connection list is taken, so no new connection can be added behind it.
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lk(state_->mutex);
        // Ends the waits of other threads: lock waiters see stopping after the notify below, and a
        // read that is waiting in an instrument sees its link's abort flag.
        state_->stopping = true;
        for (auto& [id, link] : state_->links) link->abort = true;
    }
    state_->lock_changed.notify_all();
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lk(connections_mutex_);
        all.swap(connections_);
    }
    // Shutting down makes a blocked recv return. All sockets are shut down before the first join,
    // so the threads finish side by side; the descriptors are closed only after their threads have
    // ended.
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
        pmap_unset(kCoreProg, 1);
        pmap_unset(kAbortProg, 1);
    }
    for (int fd : {core_fd_, abort_fd_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
    core_fd_ = abort_fd_ = wake_[0] = wake_[1] = -1;
}

std::vector<std::string> ServerImpl::device_names() const {
    std::vector<std::string> names;
    // With analyzers at 18 and 20 and the interface name "bus" the list is inst0, inst1, bus,
    // bus,18, bus,20: the same names that resolve accepts.
    for (std::size_t i = 0; i < state_->addresses.size(); ++i) names.push_back("inst" + std::to_string(i));
    if (!state_->config.interface_name.empty()) {
        names.push_back(state_->config.interface_name);
        for (int a : state_->addresses) names.push_back(state_->config.interface_name + "," + std::to_string(a));
    }
    return names;
}

void ServerImpl::accept_loop() {
    for (;;) {
        pollfd fds[3] = {{core_fd_, POLLIN, 0}, {abort_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // The one-second limit lets finished connections be cleaned up even when no new client
        // arrives.
        const int n = ::poll(fds, 3, 1000);
        if (n < 0 && errno != EINTR) return;
        if (fds[2].revents) return;
        {
            std::lock_guard lk(connections_mutex_);
            // Threads cannot join themselves, so ended connections are collected here. Their links
            // are already gone by then, since serve drops them before it sets done.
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
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lk(connections_mutex_);
            // Over the limit the client is accepted and closed at once, so it sees a closed
            // connection rather than waiting in the listen queue.
            if (connections_.size() >= kMaxConnections) {
                ::close(fd);
                continue;
            }
            auto c = std::make_shared<Connection>();
            c->fd = fd;
            c->peer = ntohl(peer.sin_addr.s_addr);
            // Index 1 in the poll list is the abort socket; serve uses this to decide which
            // program the connection may call.
            c->abort_channel = k == 1;
            c->id = next_connection_++;
            connections_.push_back(c);
            // The thread's copy of the pointer keeps the Connection alive for as long as serve
            // runs.
            c->thread = std::thread([this, c] { serve(c); });
        }
    }
}

void ServerImpl::drop_connection(Connection& c) {
    // Declared before the lock guard so that it is destroyed after the mutex is released: closing
    // the callback connections then does not hold up other threads.
    std::map<std::tuple<std::uint32_t, std::uint16_t, std::uint32_t, std::uint32_t>, std::shared_ptr<Channel>> gone;
    std::lock_guard lk(state_->mutex);
    for (auto it = state_->links.begin(); it != state_->links.end();) {
        if (it->second->connection == c.id) {
            // A vanished client must not leave an analyzer locked. An empty slot never equals a
            // link id, so unlocked entries are untouched.
            for (auto& owner : state_->lock_owner)
                if (owner == it->first) owner.reset();
            it = state_->links.erase(it);
        } else {
            ++it;
        }
    }
    gone.swap(c.channels);
    // Waiters on the locks just freed have to look again.
    state_->lock_changed.notify_all();
}

void ServerImpl::serve(std::shared_ptr<Connection> c) {
    std::vector<std::uint8_t> record;
    for (;;) {
        record.clear();
        bool ok = true;
        // A record comes in fragments, each led by a 4-byte mark: the top bit says "last", the
        // other 31 bits give the length. 0x80000028 is a last fragment of 40 bytes.
        for (bool last = false; !last && ok;) {
            std::uint8_t mark[4];
            if (!io_all(c->fd, mark, 4, false)) {
                ok = false;
                break;
            }
            const std::uint32_t word = get_u32(mark);
            last = (word & 0x80000000u) != 0;
            const std::size_t size = word & 0x7FFFFFFFu;
            // Tested before the resize, so a huge announced length costs no memory; the connection
            // is dropped instead.
            if (record.size() + size > kMaxRecord) {
                ok = false;
                break;
            }
            const std::size_t at = record.size();
            record.resize(at + size);
            ok = io_all(c->fd, record.data() + at, size, false);
        }
        // The shortest call has six header words (24 bytes) and two empty authentication fields of
        // 8 bytes each, 40 in all. This makes the fixed-offset reads below valid.
        if (!ok || record.size() < 40) break;
        const std::uint8_t* p = record.data();
        const std::uint32_t xid = get_u32(p);
        if (get_u32(p + 4) != 0) continue;  // not a call
        const std::uint32_t rpcvers = get_u32(p + 8), prog = get_u32(p + 12), vers = get_u32(p + 16),
                            proc = get_u32(p + 20);
        std::size_t pos = 24;
        bool header_ok = true;
        // Steps over the credential and the verifier, whose contents are not looked at.
        for (int k = 0; k < 2 && header_ok; ++k) {
            if (pos + 8 > record.size() || get_u32(p + pos + 4) > 400) {
                header_ok = false;
                break;
            }
            // Each field is a flavor word, a length word and a body padded to a multiple of 4: a
            // length of 5 takes 8 body bytes, so pos moves on by 16.
            pos += 8 + ((get_u32(p + pos + 4) + 3u) & ~3u);
            if (pos > record.size()) header_ok = false;
        }
        if (!header_ok) break;

        std::vector<std::uint8_t> out;
        put_u32(out, 0);  // record mark, below
        put_u32(out, xid);
        put_u32(out, 1);  // REPLY
        if (rpcvers != 2) {
            put_u32(out, 1);  // MSG_DENIED, RPC_MISMATCH 2..2
            put_u32(out, 0);
            put_u32(out, 2);
            put_u32(out, 2);
        } else {
            put_u32(out, 0);  // MSG_ACCEPTED, verifier AUTH_NONE
            put_u32(out, 0);
            put_u32(out, 0);
            // The status word comes before the results but is known only after dispatch, so its
            // place is remembered and filled in later.
            const std::size_t stat_at = out.size();
            put_u32(out, 0);
            std::uint32_t accept_stat = 0;
            // Core and abort calls are each accepted on their own port alone.
            if (prog != (c->abort_channel ? kAbortProg : kCoreProg)) {
                accept_stat = 1;  // PROG_UNAVAIL
            } else if (vers != 1) {
                accept_stat = 2;  // PROG_MISMATCH
                // A version mismatch reply also names the lowest and highest version served, here
                // both 1.
                put_u32(out, 1);
                put_u32(out, 1);
            } else {
                XDR x;
                xdrmem_create(&x, reinterpret_cast<char*>(record.data() + pos), static_cast<u_int>(record.size() - pos),
                              XDR_DECODE);
                const bool keep = dispatch(*c, prog, proc, &x, out, accept_stat);
                xdr_destroy(&x);
                if (!keep) break;
            }
            // The codes are at most 4, so setting the lowest byte of the big-endian word is
            // enough.
            out[stat_at + 3] = static_cast<std::uint8_t>(accept_stat);
        }
        // The length leaves out the mark itself: a reply without results is 28 bytes long, giving
        // 24 and the mark 0x80000018.
        const std::uint32_t mark = 0x80000000u | static_cast<std::uint32_t>(out.size() - 4);
        for (int k = 0; k < 4; ++k) out[k] = static_cast<std::uint8_t>(mark >> (24 - 8 * k));
        if (!io_all(c->fd, out.data(), out.size(), true)) break;
    }
    ::shutdown(c->fd, SHUT_RDWR);
    // Links and locks go before done is set, so a connection marked as done holds nothing any
    // more.
    drop_connection(*c);
    c->done = true;
}

bool ServerImpl::dispatch(Connection& c, std::uint32_t prog, std::uint32_t proc, XDR* x,
                          std::vector<std::uint8_t>& out, std::uint32_t& accept_stat) {
    auto error_reply = [&](int code) {
        Lan_Error e{code};
        append_result(out, ZETA_XDR(xdr_Lan_Error), &e);
    };
    // An abort comes in on a connection and thread of its own, which is why it can reach a link
    // whose request is still waiting. The flag ends a waiting read; the notify wakes a wait for a
    // lock, which then sees the flag.
    if (prog == kAbortProg) {
        if (proc == 0) return true;
        if (proc != 1) {
            accept_stat = 3;  // PROC_UNAVAIL
            return true;
        }
        Args<Lan_Link> a(x, ZETA_XDR(xdr_Lan_Link));
        if (!a.ok) {
            accept_stat = 4;  // GARBAGE_ARGS
            return true;
        }
        auto link = state_->find(a.value);
        if (link) link->abort = true;
        state_->lock_changed.notify_all();
        error_reply(link ? kNoError : kInvalidLink);
        return true;
    }
    switch (proc) {
    case 0:
        return true;
    case 10: {
        Args<Lan_ConnectParms> a(x, ZETA_XDR(xdr_Lan_ConnectParms));
        // In this switch, break stands for arguments that could not be decoded and leads to the
        // GARBAGE_ARGS status at the end; handled requests return directly.
        if (!a.ok) break;
        Lan_ConnectResp r = do_connect(c, a.value);
        append_result(out, ZETA_XDR(xdr_Lan_ConnectResp), &r);
        return true;
    }
    case 11: {
        Args<Lan_WriteParms> a(x, ZETA_XDR(xdr_Lan_WriteParms));
        if (!a.ok) break;
        // Logged before the request runs, so refused requests appear in the log too.
        state_->seen({proc, a.value.lid, static_cast<std::uint32_t>(a.value.timeout), a.value.flags});
        Lan_WriteResp r = do_write(a.value);
        append_result(out, ZETA_XDR(xdr_Lan_WriteResp), &r);
        return true;
    }
    case 12: {
        Args<Lan_ReadParms> a(x, ZETA_XDR(xdr_Lan_ReadParms));
        if (!a.ok) break;
        state_->seen({proc, a.value.lid, static_cast<std::uint32_t>(a.value.timeout), a.value.flags});
        Lan_ReadResp r{};
        std::vector<std::uint8_t> data;
        if (!do_read(a.value, r, data)) return false;
        // The reply borrows the vector's memory, so data must live until the result has been
        // encoded, and r must not be passed to xdr_free.
        r.data.data_len = static_cast<u_int>(data.size());
        r.data.data_val = reinterpret_cast<char*>(data.data());
        append_result(out, ZETA_XDR(xdr_Lan_ReadResp), &r);
        return true;
    }
    case 13:
    case 14:
    case 15:
    case 16:
    case 17: {
        Args<Lan_GenericParms> a(x, ZETA_XDR(xdr_Lan_GenericParms));
        if (!a.ok) break;
        state_->seen({proc, a.value.lid, static_cast<std::uint32_t>(a.value.timeout), a.value.flags});
        // Procedure 13 answers with a status byte beside the error, so it has a reply type of its
        // own; the other four share the plain error reply.
        if (proc == 13) {
            Lan_ReadStbResp r{};
            r.error = do_generic(proc, a.value, &r);
            append_result(out, ZETA_XDR(xdr_Lan_ReadStbResp), &r);
        } else {
            error_reply(do_generic(proc, a.value, nullptr));
        }
        return true;
    }
    case 18: {
        Args<Lan_LockParms> a(x, ZETA_XDR(xdr_Lan_LockParms));
        if (!a.ok) break;
        state_->seen({proc, a.value.lid, static_cast<std::uint32_t>(a.value.timeout), a.value.flags});
        error_reply(do_lock(a.value));
        return true;
    }
    case 19:
    case 23: {
        Args<Lan_Link> a(x, ZETA_XDR(xdr_Lan_Link));
        if (!a.ok) break;
        error_reply(proc == 19 ? do_unlock(a.value) : do_disconnect(a.value));
        return true;
    }
    case 20: {
        Args<Lan_SetCallbackParms> a(x, ZETA_XDR(xdr_Lan_SetCallbackParms));
        if (!a.ok) break;
        state_->seen({proc, a.value.lid, 0, 0, 0, a.value.enable,
                      static_cast<std::uint32_t>(a.value.callback.procNum)});
        error_reply(do_set_callback(c, a.value));
        return true;
    }
    case 21: {
        Args<Lan_IntrCondParms> a(x, ZETA_XDR(xdr_Lan_IntrCondParms));
        if (!a.ok) break;
        state_->seen({proc, a.value.lid});
        error_reply(do_set_intr_cond(a.value));
        return true;
    }
    case 22: {
        Args<Lan_DocmdParms> a(x, ZETA_XDR(xdr_Lan_DocmdParms));
        if (!a.ok) break;
        state_->seen({proc, a.value.lid, static_cast<std::uint32_t>(a.value.timeout), a.value.flags, a.value.cmd});
        std::vector<std::uint8_t> data;
        Lan_DocmdResp r{};
        r.error = do_docmd(a.value, data);
        r.data_out.data_out_len = static_cast<u_int>(data.size());
        r.data_out.data_out_val = reinterpret_cast<char*>(data.data());
        append_result(out, ZETA_XDR(xdr_Lan_DocmdResp), &r);
        return true;
    }
    default:
        accept_stat = 3;  // PROC_UNAVAIL
        return true;
    }
    accept_stat = 4;  // GARBAGE_ARGS
    return true;
}

Lan_ConnectResp ServerImpl::do_connect(Connection& c, const Lan_ConnectParms& p) {
    // A null device string counts as an empty name, which resolve takes as the server as a whole.
    const std::string name = p.device ? p.device : "";
    auto target = resolve(*state_, name);
    if (!target) {
        Lan_ConnectResp r{};
        r.error = kNotAccessible;
        return r;
    }
    Lan_ConnectResp r = target->second;
    r.abortPort = abort_port_;
    r.maxRecvSize = state_->config.max_recv_size;
    auto link = std::make_shared<Link>();
    link->connection = c.id;
    link->target = target->first;
    // The interface type is 1 for the names built on the interface name, including a single
    // analyzer such as "bus,18".
    link->via_gateway = target->first.kind == Target::interface || r.intfType == 1;
    link->fields = r;
    // The link is filled in before the lock is taken; from the moment it is in the table other
    // threads can find it.
    std::lock_guard lk(state_->mutex);
    if (state_->links.size() >= kMaxLinks) {
        r.error = kOutOfResources;
        return r;
    }
    link->id = state_->next_link++;
    if (state_->next_link > 0x7FFFFFF0) state_->next_link = 1;
    state_->links[link->id] = link;
    r.lid = link->id;
    r.error = kNoError;
    return r;
}

int ServerImpl::do_disconnect(long lid) {
    std::lock_guard lk(state_->mutex);
    auto it = state_->links.find(lid);
    if (it == state_->links.end()) return kInvalidLink;
    for (auto& owner : state_->lock_owner)
        if (owner == lid) owner.reset();
    // Another thread may still be reading through this link; the flag ends that read, and the
    // thread's own pointer keeps the link valid until it is done.
    it->second->abort = true;
    state_->links.erase(it);
    state_->lock_changed.notify_all();
    return kNoError;
}

// Passes when nobody else holds a lock that covers the link, and otherwise waits if the client
// asked for it. It does not take a lock: the mutex is free again on return, so another link may
// lock the analyzer while the request runs.
int ServerImpl::check_access(const Link& link, int flags, u_long timeout) {
    std::unique_lock lk(state_->mutex);
    const auto deadline = deadline_of(timeout);
    auto blocked = [&] {
        auto& own = state_->owner(link.target);
        if (own && *own != link.id) return true;
        // If link 7 has locked the interface, link 8 on "bus,18" is blocked, but link 9 on "inst0"
        // is not, although both may reach the same analyzer.
        if (link.via_gateway) {
            auto& iface = state_->lock_owner.back();
            if (iface && *iface != link.id) return true;
        }
        return false;
    };
    while (blocked()) {
        if (!(flags & kFlagWaitLock) || state_->stopping) return kLocked;
        if (link.abort) return kAbort;
        // A timeout can coincide with the release of the lock, so the condition is tested once
        // more before the request is refused.
        if (state_->lock_changed.wait_until(lk, deadline) == std::cv_status::timeout && blocked()) return kLocked;
    }
    return kNoError;
}

Lan_WriteResp ServerImpl::do_write(const Lan_WriteParms& p) {
    Lan_WriteResp r{};
    auto link = state_->find(p.lid);
    if (!link) {
        r.error = kInvalidLink;
        return r;
    }
    if (link->target.kind != Target::analyzer) {
        r.error = kNotSupported;
        return r;
    }
    // The client learnt this limit as maxRecvSize when it connected. A longer block is refused
    // whole and nothing reaches the instrument.
    if (p.data.data_len > state_->config.max_recv_size) {
        r.error = kParameter;
        return r;
    }
    // Forgets an abort meant for an earlier request. An abort therefore acts on the request in
    // progress, not on the next one.
    link->abort = false;
    if (int e = check_access(*link, p.flags, p.timeout); e != kNoError) {
        r.error = e;
        return r;
    }
    // State::mutex must not be held here: the message may run in this thread and raise a service
    // request, whose handler notify_srq takes that mutex.
    auto& inst = *state_->config.instruments[link->target.index].instrument;
    inst.write(std::span(reinterpret_cast<const std::uint8_t*>(p.data.data_val), p.data.data_len),
               (p.flags & kFlagEnd) != 0);
    r.size = p.data.data_len;
    return r;
}

// Returns false just for a simulated connection drop; other failures go into r.error with data
// left empty.
bool ServerImpl::do_read(const Lan_ReadParms& p, Lan_ReadResp& r, std::vector<std::uint8_t>& data) {
    auto link = state_->find(p.lid);
    if (!link) {
        r.error = kInvalidLink;
        return true;
    }
    if (link->target.kind != Target::analyzer) {
        r.error = kNotSupported;
        return true;
    }
    link->abort = false;
    if (int e = check_access(*link, p.flags, p.timeout); e != kNoError) {
        r.error = e;
        return true;
    }
    const std::size_t request = std::min<std::size_t>(p.requestSize & 0xFFFFFFFFul, kMaxReadChunk);
    // Asking for no bytes succeeds at once and leaves the pending answer untouched.
    if (request == 0) {
        r.reason = kReasonReqCnt;
        return true;
    }
    std::optional<std::uint8_t> term;
    if (p.flags & kFlagTermChar) term = static_cast<std::uint8_t>(p.termChar);
    auto& inst = *state_->config.instruments[link->target.index].instrument;
    // The configured extra makes the server able to return more bytes than the client asked for;
    // with the default wait rule, a time limit of 0 waits until an answer or an abort comes.
    ReadResult result = inst.read(request + state_->config.read_reply_extra, term, to_ms(p.timeout), &link->abort);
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
    r.reason = 0;
    if (result.end) r.reason |= kReasonEnd;
    if (result.term_char) r.reason |= kReasonChr;
    // Compared with the size the client asked for, without the cap or the extra. If 100 bytes are
    // asked for and the answer ends exactly there, the reason is 4 + 1 = 5.
    if (data.size() >= (p.requestSize & 0xFFFFFFFFul)) r.reason |= kReasonReqCnt;
    return true;
}

// The plain pointers stay valid because the configuration holds the instruments for the life of
// the state. An analyzer link gives one entry, other links give them all in index order.
std::vector<Instrument*> ServerImpl::instruments_of(const Link& link) const {
    std::vector<Instrument*> out;
    for (std::size_t i = 0; i < state_->config.instruments.size(); ++i)
        if (link.target.covers(i)) out.push_back(state_->config.instruments[i].instrument.get());
    return out;
}

int ServerImpl::do_generic(std::uint32_t proc, const Lan_GenericParms& p, Lan_ReadStbResp* stb) {
    auto link = state_->find(p.lid);
    if (!link) return kInvalidLink;
    // A status byte belongs to one analyzer, and a trigger here is addressed to one as well;
    // clear, remote and local may go to the whole bus.
    if (link->target.kind != Target::analyzer && (proc == 13 || proc == 14)) return kNotSupported;
    link->abort = false;
    if (int e = check_access(*link, p.flags, p.timeout); e != kNoError) return e;
    for (Instrument* inst : instruments_of(*link)) {
        switch (proc) {
        case 13:
            stb->stb = inst->serial_poll();
            // The caller passes stb for procedure 13, and null for the others, which do not use
            // it.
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

int ServerImpl::do_lock(const Lan_LockParms& p) {
    auto link = state_->find(p.lid);
    if (!link) return kInvalidLink;
    std::unique_lock lk(state_->mutex);
    const auto deadline = deadline_of(p.timeout);
    for (;;) {
        auto& own = state_->owner(link->target);
        // Locking again by the owner succeeds and is not counted, so a single unlock frees the
        // lock however often it was taken.
        if (!own || *own == link->id) {
            own = link->id;
            return kNoError;
        }
        if (!(p.flags & kFlagWaitLock) || state_->stopping) return kLocked;
        if (link->abort) return kAbort;
        if (state_->lock_changed.wait_until(lk, deadline) == std::cv_status::timeout) {
            auto& again = state_->owner(link->target);
            // If the lock was freed just as the time ran out, the loop goes round once more and
            // takes it. The mutex is held throughout, so nobody can get in between.
            if (!again || *again == link->id) continue;
            return kLocked;
        }
    }
}

int ServerImpl::do_unlock(long lid) {
    auto link = state_->find(lid);
    if (!link) return kInvalidLink;
    std::lock_guard lk(state_->mutex);
    auto& own = state_->owner(link->target);
    // Answers the same way for a lock that is free and for one held by another link.
    if (!own || *own != lid) return kNoLock;
    own.reset();
    state_->lock_changed.notify_all();
    return kNoError;
}

int ServerImpl::do_set_callback(Connection& c, const Lan_SetCallbackParms& p) {
    auto link = state_->find(p.lid);
    if (!link) return kInvalidLink;
    const std::uint32_t proc = static_cast<std::uint32_t>(p.callback.procNum & 0xFFFFFFFFul);
    if (proc != 30 && proc != 31) return kParameter;
    // A member pointer selects one of the link's two callbacks, so the code below serves both
    // kinds.
    Callback Link::*which = proc == 30 ? &Link::srq : &Link::intr;
    if (p.enable == 0) {
        // Turning a callback off needs no valid address. The channel stays in the connection's
        // table and is used again if the callback is switched back on.
        std::lock_guard lk(state_->mutex);
        (*link.*which) = Callback{};
        return kNoError;
    }
    if (p.callback.progFamily != LAN_TCP) return kNotSupported;
    const std::uint32_t host = static_cast<std::uint32_t>(p.callback.hostAddr & 0xFFFFFFFFul);
    // Callbacks with the same host, port, program and version share one connection, so a client
    // with many links is not connected to once for each.
    const auto key =
        std::tuple{host, static_cast<std::uint16_t>(p.callback.hostPort), static_cast<std::uint32_t>(p.callback.progNum),
                   static_cast<std::uint32_t>(p.callback.progVers)};
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lk(state_->mutex);
        // Noted before the check, so a refused address can be seen in last_callback as well.
        state_->last_callback = {host, static_cast<std::uint16_t>(p.callback.hostPort), proc, host == c.peer};
        if (host != c.peer) return kNoChannel;  // only the client that asks is called back
        if (auto it = c.channels.find(key); it != c.channels.end()) channel = it->second;
    }
    if (!channel) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(p.callback.hostPort));
        addr.sin_addr.s_addr = htonl(host);
        int sock = RPC_ANYSOCK;
        // Connecting can block, so it is done without the mutex held.
        CLIENT* client = clnttcp_create(&addr, std::get<2>(key), std::get<3>(key), &sock, 0, 0);
        if (!client) return kNoChannel;
        channel = std::make_shared<Channel>();
        channel->client = client;
        std::lock_guard lk(state_->mutex);
        // emplace keeps an entry that is already there; the link then uses that one, and the new
        // connection is closed when its last pointer goes.
        auto [it, fresh] = c.channels.emplace(key, channel);
        channel = it->second;
    }
    std::lock_guard lk(state_->mutex);
    Callback& cb = *link.*which;
    cb.enabled = true;
    // The handle is copied because the decoded arguments are freed when the request ends.
    cb.handle.assign(p.handle.handle_val, p.handle.handle_val + p.handle.handle_len);
    cb.channel = channel;
    return kNoError;
}

int ServerImpl::do_set_intr_cond(const Lan_IntrCondParms& p) {
    auto link = state_->find(p.lid);
    if (!link) return kInvalidLink;
    if (p.condition != kIntrServiceRequest) return kParameter;
    std::lock_guard lk(state_->mutex);
    // Affects the interrupt callback alone; the srq callback is sent whenever it is enabled.
    link->intr_on_srq = p.value != 0;
    return kNoError;
}

int ServerImpl::do_docmd(const Lan_DocmdParms& p, std::vector<std::uint8_t>& out) {
    auto link = state_->find(p.lid);
    if (!link) return kInvalidLink;
    link->abort = false;
    if (int e = check_access(*link, p.flags, p.timeout); e != kNoError) return e;
    const auto* in = reinterpret_cast<const std::uint8_t*>(p.data_in.data_in_val);
    const std::size_t len = p.data_in.data_in_len;
    switch (p.cmd) {
    case 0x020000: {  // send command bytes: the universal commands a gateway passes on
        // The data must be single bytes; another element size is refused before any command is
        // carried out.
        if (p.datasize != 1) return kParameter;
        for (std::size_t k = 0; k < len; ++k) {
            // The top bit is ignored: 0x94 acts as 0x14. Bytes that match none of the cases below
            // are accepted without effect.
            const std::uint8_t b = in[k] & 0x7F;
            // The bytes take effect in the order sent, and each one reaches all the analyzers the
            // link covers before the next is looked at.
            for (Instrument* i : instruments_of(*link)) {
                if (b == 0x11) i->set_local_lockout(true);
                else if (b == 0x14 || b == 0x04) i->device_clear();
                else if (b == 0x01) i->set_remote(false);
                else if (b == 0x08) i->trigger();
            }
        }
        // The bytes are returned to the client as they came, with the top bit kept.
        out.assign(in, in + len);
        return kNoError;
    }
    case 0x020010:  // interface clear
        return kNoError;
    case 15: {  // the gateway's protocol version, two 16-bit values
        if (!link->via_gateway) return kNotSupported;
        out = {14, 0, 3, 0};
        return kNoError;
    }
    default:
        return kNotSupported;
    }
}

void notify_srq(State& state, std::size_t index) {
    struct Call {
        std::shared_ptr<Channel> channel;
        std::uint32_t proc;
        std::vector<std::uint8_t> handle;
    };
    // The calls are collected under the lock and sent without it, so a slow client does not stop
    // other requests. Each entry has its own handle copy and a share in the channel, so a
    // disconnect meanwhile does no harm to them.
    std::vector<Call> calls;
    {
        std::lock_guard lk(state.mutex);
        for (auto& [id, link] : state.links) {
            if (!link->target.covers(index)) continue;
            // A link with both callbacks enabled gets two calls for one service request.
            if (link->srq.enabled) calls.push_back({link->srq.channel, 30, link->srq.handle});
            if (link->intr.enabled && link->intr_on_srq) calls.push_back({link->intr.channel, 31, link->intr.handle});
        }
    }
    if (calls.empty()) return;
    // A client that went away must not end the server: the RPC run time writes
    // without MSG_NOSIGNAL, so SIGPIPE is kept from this thread and taken off it.
    SigPipeGuard no_sigpipe;
    // Read without clearing RQS, so the client still finds bit 6 set when it polls after the
    // callback.
    const std::uint8_t stb = state.config.instruments[index].instrument->peek_status();
    for (auto& call : calls) {
        // Taken call by call, so a client that is slow to accept data delays just the threads that
        // use its channel and the calls later in this list.
        std::lock_guard lk(call.channel->mutex);
        // One-way: a zero time limit sends the call and does not wait for a reply.
        timeval zero{0, 0};
        if (call.proc == 30) {
            Lan_SrqParms parms{};
            parms.handle.handle_len = static_cast<u_int>(call.handle.size());
            parms.handle.handle_val = reinterpret_cast<char*>(call.handle.data());
            clnt_call(call.channel->client, lan_srq, ZETA_XDR(xdr_Lan_SrqParms), reinterpret_cast<char*>(&parms),
                      ZETA_XDR(xdr_void), nullptr, zero);
        } else {
            Lan_IntrParms parms{};
            parms.handle.handle_len = static_cast<u_int>(call.handle.size());
            parms.handle.handle_val = reinterpret_cast<char*>(call.handle.data());
            parms.reason = kIntrServiceRequest;
            parms.value = stb;
            clnt_call(call.channel->client, lan_intr, ZETA_XDR(xdr_Lan_IntrParms), reinterpret_cast<char*>(&parms),
                      ZETA_XDR(xdr_void), nullptr, zero);
        }
        // Counts calls attempted. The result of clnt_call is not looked at, since with a zero time
        // limit it reports a timeout even when the call was sent.
        ++state.callbacks_sent;
    }
}

}  // namespace

std::unique_ptr<Server> Server::start(const ServerConfig& config, std::string* error) {
    auto state = std::make_shared<State>();
    state->config = config;
    // With a limit of 0 no write that carries data could be accepted.
    if (state->config.max_recv_size == 0) {
        if (error) *error = "max_recv_size must be at least 1";
        return nullptr;
    }
    for (std::size_t i = 0; i < config.instruments.size(); ++i) {
        if (!config.instruments[i].instrument) {
            if (error) *error = "instrument " + std::to_string(i) + " is missing";
            return nullptr;
        }
        // A negative address means "choose one": the index plus 1, so the first instrument gets 1
        // and the second 2.
        const int a =
            config.instruments[i].gpib_address < 0 ? static_cast<int>(i) + 1 : config.instruments[i].gpib_address;
        // Chosen addresses are checked as well: if the first instrument gets 1 by default and the
        // second asks for 1, the start fails.
        if (a > 30 || std::find(state->addresses.begin(), state->addresses.end(), a) != state->addresses.end()) {
            if (error) *error = "bad or repeated bus address " + std::to_string(a);
            return nullptr;
        }
        state->addresses.push_back(a);
    }
    const std::string& iface = config.interface_name;
    // resolve tests for "inst" first, so an interface name beginning that way could not be
    // reached, and a comma in it would clash with the address separator.
    if (!iface.empty() && (iface.rfind("inst", 0) == 0 || iface.find(',') != std::string::npos)) {
        if (error) *error = "bad interface name '" + iface + "'";
        return nullptr;
    }
    // One slot for each analyzer, and the last for interface and server links, as State::owner
    // expects.
    state->lock_owner.resize(config.instruments.size() + 1);
    auto server = std::make_unique<ServerImpl>(state);
    // On failure the server object is destroyed on return, and its destructor closes whatever had
    // been opened.
    if (!server->open(error)) return nullptr;
    return server;
}

}  // namespace zeta::sim::lanrpc
