#include "lan_drivers/rpc_client.h"

#include <rpc/pmap_clnt.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lan_drivers/rpc_stream.h"
#include "lan_drivers/utils.h"

namespace zeta::lan::rpc {

int map_rpc_status(clnt_stat status) {
    switch (status) {
        case RPC_SUCCESS:
            return 0;
        case RPC_CANTDECODERES:
        case RPC_CANTDECODEARGS:
            return err(LanError::Xdr);
        case RPC_CANTSEND:
        case RPC_CANTRECV:
            return err(LanError::Transport);
        case RPC_TIMEDOUT:
            return err(LanError::Timeout);
        case RPC_VERSMISMATCH:
        case RPC_PROGUNAVAIL:
        case RPC_PROGVERSMISMATCH:
        case RPC_PROCUNAVAIL:
            return err(LanError::Unavailable);
        default:
            return err(LanError::Io);
    }
}

int failed(Driver& d, CLIENT* c, clnt_stat st, const char* proc) {
    const int n = map_rpc_status(st);
    d.report(n, clnt_sperror(c, proc));
    return n;
}

namespace {
// A TCP connection made within limit_ms (0: no limit of our own; a host that drops
// the handshake would otherwise hold the open for the kernel's minutes of retries);
// -1 on failure.
int connect_within(const sockaddr_in& sa, std::uint32_t limit_ms) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const int wait = limit_ms == 0 ? -1 : static_cast<int>(limit_ms > 0x7fffffffu ? 0x7fffffffu : limit_ms);
        int n = 0;
        do {
            n = ::poll(&p, 1, wait);
        } while (n < 0 && errno == EINTR);
        int so_error = 0;
        socklen_t len = sizeof so_error;
        ok = n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
        if (n == 0) errno = ETIMEDOUT;
        else if (so_error != 0) errno = so_error;
    }
    const int flags = ok ? ::fcntl(fd, F_GETFL) : -1;
    if (!ok || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    // Every call is one record written at once and answered before the next: nothing
    // for Nagle's algorithm to gather, only a reply to wait for.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

CLIENT* create(std::uint32_t address, std::uint16_t port, unsigned long program, std::uint32_t limit_ms) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = port;
    if (port == 0) {
        // The port mapper's answer; it sets rpc_createerr when it has none.
        SigPipeGuard no_sigpipe;
        const u_short found = pmap_getport(&sa, program, 1, IPPROTO_TCP);
        if (found == 0) return nullptr;
        sa.sin_port = htons(found);
    }
    const int sock = connect_within(sa, limit_ms);
    if (sock < 0) {
        rpc_createerr.cf_stat = RPC_SYSTEMERROR;
        rpc_createerr.cf_error.re_errno = errno != 0 ? errno : ETIMEDOUT;
        return nullptr;
    }
    CLIENT* c = stream_client_create(sock, program, 1);
    if (c == nullptr)
        ::close(sock);
    else
        clnt_control(c, CLSET_FD_CLOSE, nullptr);  // the client owns the socket from now on
    return c;
}
}  // namespace

int create_sync(Driver& d, LanServer& s, unsigned long program) {
    if (s.core != nullptr) {
        d.report(5, "sync already in use");
        return err(LanError::Param);
    }
    CLIENT* c = create(s.address, s.port, program, s.connect_limit_ms);
    if (c == nullptr) {
        d.report(3, clnt_spcreateerror("core connect failed"));
        return err(LanError::NoClient);
    }
    s.core = c;
    return 0;
}

int create_async(Driver& d, LanServer& s, unsigned long program) {
    if (s.abort != nullptr) {
        d.report(5, "async already in use");
        return err(LanError::Param);
    }
    // The abort port comes from the link reply; 0 would ask the port mapper
    // for the abort program, which is what a server without one expects.
    CLIENT* c = create(s.address, s.abort_port, program, s.connect_limit_ms);
    if (c == nullptr) {
        d.report(3, clnt_spcreateerror("async connect failed"));
        return err(LanError::NoClient);
    }
    s.abort = c;
    return 0;
}

bool set_timeout(void* client, std::uint32_t seconds) {
    if (client == nullptr) return true;
    timeval tv{static_cast<time_t>(seconds > kMaxRpcSeconds ? kMaxRpcSeconds : seconds), 0};
    return clnt_control(static_cast<CLIENT*>(client), CLSET_TIMEOUT, reinterpret_cast<char*>(&tv)) != 0;
}

void destroy(LanServer& s) {
    if (s.abort != nullptr) clnt_destroy(static_cast<CLIENT*>(s.abort));
    if (s.core != nullptr) clnt_destroy(static_cast<CLIENT*>(s.core));
    s.abort = nullptr;
    s.core = nullptr;
}

std::optional<std::uint32_t> local_address(void* client) {
    auto* c = static_cast<CLIENT*>(client);
    int fd = -1;
    if (c == nullptr || !clnt_control(c, CLGET_FD, reinterpret_cast<char*>(&fd)) || fd < 0) return std::nullopt;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET)
        return std::nullopt;
    return sa.sin_addr.s_addr;
}

}  // namespace zeta::lan::rpc
