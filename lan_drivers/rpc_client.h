// What both protocol layers do alike with their ONC RPC clients: creating the
// core and abort channels, their time limits, the mapping of RPC failures to
// driver numbers and the local address of a core channel.
#pragma once

#include <rpc/rpc.h>

#include <optional>

#include "lan_drivers/sesscore.h"

namespace zeta::lan::rpc {

/// Largest time limit given to the RPC run time (seconds): its millisecond
/// arithmetic must not overflow. About 23 days, which is no limit in practice.
inline constexpr std::uint32_t kMaxRpcSeconds = 2000000;

/// Driver number of an RPC status.
int map_rpc_status(clnt_stat status);
/// Reports the clnt_sperror text prefixed with the procedure's name; the mapped number.
int failed(Driver& d, CLIENT* c, clnt_stat st, const char* proc);

/// The core channel ("sync") to the server's port, or 0: the port mapper.
int create_sync(Driver& d, LanServer& s, unsigned long program);
/// The abort channel ("async") to the abort port of the last link creation.
int create_async(Driver& d, LanServer& s, unsigned long program);
bool set_timeout(void* client, std::uint32_t seconds);
void destroy(LanServer& s);

/// Local address (network order) of a client's connected socket.
std::optional<std::uint32_t> local_address(void* client);

/// The 4 bytes of a callback handle as it travels.
struct HandleBytes {
    char bytes[4];
    explicit HandleBytes(std::uint32_t h)
        : bytes{static_cast<char>(h >> 24), static_cast<char>(h >> 16), static_cast<char>(h >> 8),
                static_cast<char>(h)} {}
};

}  // namespace zeta::lan::rpc
