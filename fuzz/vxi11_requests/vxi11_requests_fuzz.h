// The simulator's VXI-11 server reading what a client sends: the input is the byte
// stream of one TCP connection (record marks, RPC call headers, arguments) sent to a
// server with one analyzer behind it, after which the client closes its side. The
// server must answer with whole records and close the connection soon after, however
// the calls in the stream wait (reads, locks with endless time limits). Interrupt
// channels the stream asks for reach a peer of the harness's own that vanishes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "simulator/instrument.h"
#include "simulator/vxi11/vxi11_server.h"

namespace zeta::fuzz {

namespace vxi11_requests_detail {

/// The interrupt-channel peer every channel the inputs ask for reaches (the server
/// calls nothing else on the machine): it takes each connection, reads what comes for
/// a moment and then goes away with a reset, as a killed client does, so the
/// server's later service-request calls on that channel meet a dead socket.
inline std::uint16_t interrupt_peer_port() {
    static const std::uint16_t port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::uint16_t{0};
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(fd);
            return std::uint16_t{0};
        }
        std::thread([fd] {
            for (;;) {
                const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    return;
                }
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
                std::uint8_t buf[512];
                pollfd p{c, POLLIN, 0};
                while (std::chrono::steady_clock::now() < until) {
                    const int ready = ::poll(&p, 1, 10);
                    if (ready < 0 && errno == EINTR) continue;
                    if (ready <= 0 || ::recv(c, buf, sizeof buf, 0) <= 0) break;
                }
                linger hard{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                ::close(c);
            }
        }).detach();
        return static_cast<std::uint16_t>(ntohs(addr.sin_port));
    }();
    return port;
}

inline zeta::sim::vxi11::Server& server() {
    static std::unique_ptr<zeta::sim::vxi11::Server> s = [] {
        zeta::sim::vxi11::ServerConfig config;
        config.instruments.push_back({zeta::sim::Instrument::create(), -1});
        config.max_recv_size = 1024;
        // 0 (no peer could be made) would let channels reach whatever the inputs name.
        config.interrupt_port = interrupt_peer_port();
        if (config.interrupt_port == 0) std::abort();
        return zeta::sim::vxi11::Server::start(config);
    }();
    return *s;
}

/// connect() that a signal does not break: libFuzzer's timer signal (no SA_RESTART)
/// can end the call with EINTR while the connection goes on being made, so then the
/// outcome is awaited and read from the socket.
inline bool connect_loopback(int fd, const sockaddr_in& addr) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do ready = ::poll(&p, 1, 5000);
    while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t len = sizeof error;
    return ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

}  // namespace vxi11_requests_detail

/// First byte: bit 0 chooses the abort channel's port instead of the core channel's.
inline std::string vxi11_requests_check(std::span<const std::uint8_t> data) {
    using namespace std::chrono;
    auto& srv = vxi11_requests_detail::server();
    const bool abort_channel = !data.empty() && (data[0] & 1);
    if (!data.empty()) data = data.subspan(1);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(abort_channel ? srv.abort_port() : srv.core_port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!vxi11_requests_detail::connect_loopback(fd, addr)) {
        ::close(fd);
        return "the server does not accept connections";
    }
    std::vector<std::uint8_t> replies;
    std::size_t sent = 0;
    bool closed_write = false;
    const auto deadline = steady_clock::now() + seconds(5);
    for (;;) {
        if (!closed_write && sent == data.size()) {
            ::shutdown(fd, SHUT_WR);
            closed_write = true;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (closed_write ? 0 : POLLOUT)), 0};
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;  // libFuzzer's own timer signals
        if (ready <= 0) {
            ::close(fd);
            return "the server kept the connection open 5 s after the client closed it";
        }
        if (p.revents & POLLOUT) {
            const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) sent = data.size();
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            std::uint8_t buf[8192];
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n > 0) replies.insert(replies.end(), buf, buf + n);
            if (replies.size() > (64u << 20)) break;
        }
    }
    ::close(fd);
    // Whole records only: every fragment mark is followed by as many bytes as it says,
    // and every reply begins with its transaction id and REPLY.
    std::size_t at = 0;
    while (at < replies.size()) {
        if (replies.size() - at < 4) return "a reply ends inside its record mark";
        const std::uint32_t mark = (std::uint32_t{replies[at]} << 24) | (std::uint32_t{replies[at + 1]} << 16) |
                                   (std::uint32_t{replies[at + 2]} << 8) | replies[at + 3];
        const std::size_t size = mark & 0x7FFFFFFFu;
        if (!(mark & 0x80000000u)) return "a reply in more than one fragment";
        if (size < 12 || replies.size() - at - 4 < size) return "a reply record shorter than its mark";
        if (replies[at + 8] != 0 || replies[at + 9] != 0 || replies[at + 10] != 0 || replies[at + 11] != 1)
            return "a record that is not a reply";
        at += 4 + size;
    }
    return {};
}

}  // namespace zeta::fuzz
