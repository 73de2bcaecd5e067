// The callback service. It keeps its own listening socket, connections and
// record reading instead of the RPC run time's service side, whose transport
// table and socket set are one per process: two drivers loaded into one process
// would serve each other's calls, and a transport could not be closed while
// another thread waits in it. Every call is checked against the one program and
// the procedures this build serves; anything else is answered with the RPC
// error a service gives, counted and reported, never dispatched.
#include "lan_drivers/winasync.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "lan_drivers/sesscore.h"

namespace zeta::lan {

namespace {
constexpr std::size_t kMaxRecord = 64 * 1024;  // callbacks carry a handle of at most 40 bytes
constexpr std::size_t kMaxConnections = 64;    // one per server in practice
constexpr int kReadLimitSeconds = 2;           // a call that stops half way is given up

// Accept states of an RPC reply.
constexpr std::uint32_t kSuccess = 0, kProgUnavail = 1, kProgMismatch = 2, kProcUnavail = 3, kGarbageArgs = 4;

std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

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

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}
}  // namespace

struct CallbackServer::State {
    Driver* driver = nullptr;
    std::uint32_t program = 0;
    int listener = -1;
    int wake[2] = {-1, -1};
    std::uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::vector<int> connections;  // the thread's own

    ~State() {
        for (int fd : connections) ::close(fd);
        for (int fd : {listener, wake[0], wake[1]})
            if (fd >= 0) ::close(fd);
    }

    void run();
    // One record off a connection; false closes the connection.
    bool serve_one(int fd);
    bool reply(int fd, std::uint32_t xid, std::uint32_t accept_stat);
};

std::unique_ptr<CallbackServer> CallbackServer::start(Driver& driver, std::uint32_t program, int* number) {
    auto st = std::make_shared<State>();
    st->driver = &driver;
    st->program = program;
    *number = err(LanError::System);
    st->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);  // servers on any interface call back here
    socklen_t len = sizeof sa;
    if (st->listener < 0 || ::bind(st->listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(st->listener, 16) != 0 || ::getsockname(st->listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        ::pipe2(st->wake, O_CLOEXEC) != 0) {
        driver.report(18, "cannot create callback, svctcp_create() failed");
        return nullptr;
    }
    st->port = ntohs(sa.sin_port);
    try {
        st->thread = std::thread([st] { st->run(); });
    } catch (const std::system_error& e) {
        driver.report(e.code().value(), "unable to start callback thread");
        driver.report(18, "cannot start asyncio");
        return nullptr;
    }
    *number = 0;
    return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(st)));
}

CallbackServer::~CallbackServer() { stop(); }

std::uint16_t CallbackServer::port() const { return state_->port; }

void CallbackServer::stop() {
    if (!state_->thread.joinable()) return;
    state_->stop = true;
    const char b = 1;
    [[maybe_unused]] auto n = ::write(state_->wake[1], &b, 1);
    state_->driver->set_delivery_wake();
    if (state_->thread.get_id() == std::this_thread::get_id())
        state_->thread.detach();  // a handler ended the service; the thread ends after it returns
    else
        state_->thread.join();
}

void CallbackServer::State::run() {
    driver->note_callback_thread(std::this_thread::get_id());
    std::vector<pollfd> fds;
    while (!stop) {
        fds.clear();
        fds.push_back({wake[0], POLLIN, 0});
        fds.push_back({listener, POLLIN, 0});
        for (int fd : connections) fds.push_back({fd, POLLIN, 0});
        const int n = ::poll(fds.data(), fds.size(), 2000);
        if (n < 0) {
            if (errno == EINTR) continue;
            char text[80];
            std::snprintf(text, sizeof text, "error in async select() (%d)", errno);
            driver->report(18, text);
            break;
        }
        if (stop || fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && connections.size() >= kMaxConnections) {
                ::close(fd);
                driver->drop_callback(0, "too many callback connections, one refused");
            } else if (fd >= 0) {
                timeval tv{kReadLimitSeconds, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                connections.push_back(fd);
            }
        }
        std::vector<int> closed;
        for (std::size_t i = 2; i < fds.size() && !stop; ++i) {
            if (fds[i].revents == 0) continue;
            // Held back while the core has interrupts disabled: the call waits in its socket.
            if (!driver->wait_delivery(stop)) break;
            if (!serve_one(fds[i].fd)) closed.push_back(fds[i].fd);
        }
        for (int fd : closed) {
            ::close(fd);
            std::erase(connections, fd);
        }
    }
    driver->note_callback_thread(std::thread::id());
}

bool CallbackServer::State::reply(int fd, std::uint32_t xid, std::uint32_t accept_stat) {
    std::vector<std::uint8_t> out;
    put_u32(out, 0);  // record mark, below
    put_u32(out, xid);
    put_u32(out, 1);  // REPLY
    put_u32(out, 0);  // MSG_ACCEPTED
    put_u32(out, 0);  // verifier AUTH_NONE, empty
    put_u32(out, 0);
    put_u32(out, accept_stat);
    if (accept_stat == kProgMismatch) {
        put_u32(out, 1);
        put_u32(out, 1);
    }
    const std::uint32_t mark = 0x80000000u | static_cast<std::uint32_t>(out.size() - 4);
    for (int k = 0; k < 4; ++k) out[k] = static_cast<std::uint8_t>(mark >> (24 - 8 * k));
    if (write_all(fd, out.data(), out.size())) return true;
    driver->report(18, "unable to answer a callback");
    return false;
}

bool CallbackServer::State::serve_one(int fd) {
    std::vector<std::uint8_t> record;
    for (bool last = false; !last;) {
        std::uint8_t mark[4];
        if (!read_all(fd, mark, 4)) return false;  // the server went, or stopped half way
        const std::uint32_t word = get_u32(mark);
        last = (word & 0x80000000u) != 0;
        const std::size_t size = word & 0x7fffffffu;
        if (record.size() + size > kMaxRecord) {
            driver->drop_callback(0, "callback record too large, connection closed");
            return false;
        }
        const std::size_t at = record.size();
        record.resize(at + size);
        if (!read_all(fd, record.data() + at, size)) return false;
    }
    // Call header: xid, CALL, RPC version, program, version, procedure, credentials, verifier.
    if (record.size() < 40) {
        driver->drop_callback(0, "malformed callback dropped");
        return false;
    }
    const std::uint8_t* p = record.data();
    const std::uint32_t xid = get_u32(p);
    if (get_u32(p + 4) != 0) {
        driver->drop_callback(0, "callback that is no call dropped");
        return true;
    }
    const std::uint32_t rpcvers = get_u32(p + 8), prog = get_u32(p + 12), vers = get_u32(p + 16),
                        proc = get_u32(p + 20);
    std::size_t pos = 24;
    for (int k = 0; k < 2; ++k) {
        if (pos + 8 > record.size() || get_u32(p + pos + 4) > 400) {
            driver->drop_callback(0, "malformed callback dropped");
            return false;
        }
        pos += 8 + ((get_u32(p + pos + 4) + 3u) & ~3u);
        if (pos > record.size()) {
            driver->drop_callback(0, "malformed callback dropped");
            return false;
        }
    }
    char text[120];
    if (rpcvers != 2 || prog != program || vers != 1) {
        std::snprintf(text, sizeof text, "callback for program 0x%x version %u dropped", prog, vers);
        driver->drop_callback(0, text);
        if (rpcvers != 2) return true;  // no reply of this RPC version can be formed
        return reply(fd, xid, prog != program ? kProgUnavail : kProgMismatch);
    }
    if (proc == 0) return reply(fd, xid, kSuccess);
    Protocol& protocol = driver->protocol();
    if (proc != kSrqProcedure && !(proc == kIntrProcedure && protocol.serves_interrupts())) {
        std::snprintf(text, sizeof text, "callback for unknown procedure %u dropped", proc);
        driver->drop_callback(0, text);
        return reply(fd, xid, kProcUnavail);
    }
    CallbackArgs args;
    if (!protocol.decode_callback(proc, record.data() + pos, record.size() - pos, &args)) {
        driver->drop_callback(0, "callback arguments could not be decoded");
        return reply(fd, xid, kGarbageArgs);
    }
    // Service requests and interrupts are one-way: no reply.
    driver->dispatch_callback(proc, args);
    return true;
}

}  // namespace zeta::lan
