// The LAN driver's RPC client reading what a server sends back: record marks and
// fragments, stale replies, the reply header and a device_read result into a caller's
// buffer. The first byte chooses the buffer's capacity; the rest is the byte stream
// from the server, after which it closes the connection. Two calls are made (ids 1 and
// 2), so that what the first leaves behind in the stream is read by the second.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <rpc/rpc.h>

#include "lan_drivers/rpc_stream.h"
#include "lan_drivers/vxi11/std_replies.h"

namespace zeta::fuzz {

inline std::string rpc_stream_check(std::span<const std::uint8_t> data) {
    if (data.empty() || data.size() > 60000) return {};  // within one socket buffer
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return "no socket pair";
    const int sndbuf = 1 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    const auto stream = data.subspan(1);
    std::size_t at = 0;
    while (at < stream.size()) {
        const ssize_t n = ::write(sv[0], stream.data() + at, stream.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    ::shutdown(sv[0], SHUT_WR);

    std::string problem;
    CLIENT* c = lan::rpc::stream_client_create(sv[1], DEVICE_CORE, DEVICE_CORE_VERSION);
    if (c == nullptr)
        problem = "no client";
    else
        clnt_control(c, CLSET_FD_CLOSE, nullptr);
    for (std::uint32_t id = 1; c != nullptr && id <= 2 && problem.empty(); ++id) {
        std::uint32_t xid = id;
        clnt_control(c, CLSET_XID, reinterpret_cast<char*>(&xid));
        const std::uint32_t capacity = static_cast<std::uint32_t>(data[0]) * 97u;
        // Guarded on both sides: a write outside the capacity shows as changed guards.
        std::vector<std::uint8_t> storage(capacity + 64, 0xA5);
        Device_ReadParms params{};
        params.requestSize = capacity;
        Device_ReadResp reply{};
        lan::vxi11::ReadReply into{&reply, storage.data() + 32, capacity};
        const timeval limit{5, 0};
        const clnt_stat st =
            clnt_call(c, device_read, reinterpret_cast<xdrproc_t>(xdr_Device_ReadParms),
                      reinterpret_cast<caddr_t>(&params), reinterpret_cast<xdrproc_t>(lan::vxi11::xdr_read_reply),
                      reinterpret_cast<caddr_t>(&into), limit);
        for (std::size_t i = 0; i < 32; ++i)
            if (storage[i] != 0xA5 || storage[storage.size() - 1 - i] != 0xA5) problem = "written outside the buffer";
        if (st == RPC_SUCCESS && !into.oversized && reply.data.data_len > capacity) problem = "more than the capacity";
        if (st == RPC_TIMEDOUT) problem = "waited on a closed stream";
        rpc_err e{};
        clnt_geterr(c, &e);
        if (e.re_status != st) problem = "the error does not say the status";
    }
    if (c != nullptr)
        clnt_destroy(c);
    else
        ::close(sv[1]);
    ::close(sv[0]);
    return problem;
}

}  // namespace zeta::fuzz
