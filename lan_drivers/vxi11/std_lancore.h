// The VXI-11 protocol layer: core and abort channels over ONC RPC.
#pragma once

#include "lan_drivers/rpc_client.h"
#include "lan_drivers/sesscore.h"

namespace zeta::lan::vxi11 {

// ONC RPC program numbers, 395183 to 395185 in decimal. Client and server must agree on them, so
// they are fixed by the protocol and not free to change.
inline constexpr unsigned long kCoreProgram = 0x0607AF;
inline constexpr unsigned long kAbortProgram = 0x0607B0;
// The direction is reversed for this one: the server is the caller, and callback_program() hands
// the number to the callback service.
inline constexpr unsigned long kIntrProgram = 0x0607B1;
// Lets only bits 0, 3 and 7 of the caller's flags reach the server; 0xFF becomes 0x89 and 0x06
// becomes 0.
inline constexpr std::int32_t kFlagMask = 0x89;

using rpc::map_rpc_status;

// Has no data members: clients, links and the interrupt channel flag live in the LanServer and
// LanSession passed in, so one object serves all connections. Results are 0, a LanError number or
// the server's own error code.
class Vxi11Protocol final : public Protocol {
public:
    int create_sync(Driver& d, LanServer& s) override;
    int create_async(Driver& d, LanServer& s) override;
    bool set_timeout(void* client, std::uint32_t seconds) override;
    void destroy(LanServer& s) override;
    // The link_id stored in out is the lid that the later calls on this link expect, up to
    // disconnect().
    int connect(Driver& d, LanServer& s, std::int32_t client_id, const std::string& device, LinkInfo* out) override;
    int disconnect(Driver& d, LanServer& s, std::int32_t lid) override;
    int write(Driver& d, LanServer& s, std::int32_t lid, std::uint32_t time, std::int32_t flags,
              const std::uint8_t* data, std::uint32_t len, std::uint32_t* written) override;
    int read(Driver& d, LanServer& s, std::int32_t lid, std::int32_t flags, std::uint32_t time, std::int32_t term,
             std::uint8_t* buf, std::uint32_t request, std::uint32_t* got, std::int32_t* reason) override;
    int generic(Driver& d, LanServer& s, GenericOp op, std::int32_t lid, std::int32_t flags,
                std::uint32_t time) override;
    int readstb(Driver& d, LanServer& s, std::int32_t lid, std::int32_t flags, std::uint32_t time,
                std::uint8_t* stb) override;
    int lock(Driver& d, LanServer& s, std::int32_t lid, std::int32_t flags, std::uint32_t time) override;
    int unlock(Driver& d, LanServer& s, std::int32_t lid) override;
    // data is both input and output and must be writable for length bytes.
    int docmd(Driver& d, LanServer& s, std::int32_t lid, std::int32_t flags, std::uint32_t time, std::int32_t cmd,
              bool network_order, std::int32_t datasize, std::uint32_t length, std::uint8_t* data) override;
    int abort(Driver& d, LanServer& s, std::int32_t lid) override;
    int set_intr_cond(Driver& d, LanSession& s, std::int32_t cond, std::int32_t value) override;
    // Calls that reach the server take the driver mutex themselves, unlike docmd() and generic(),
    // which they run while holding it.
    int control_specific(Driver& d, LanSession& s, std::int32_t flags, std::uint32_t time, std::int32_t code,
                         std::int32_t data_size, std::int32_t length, std::uint8_t* buffer) override;

    std::uint32_t callback_program() const override { return kIntrProgram; }
    std::optional<std::uint32_t> local_address(LanServer& s) override;
    int enable_callback(Driver& d, LanServer& s, std::int32_t lid, bool enable, const CallbackRecord& rec,
                        std::uint32_t handle) override;
    void release_callback(Driver& d, LanServer& s) override;
    bool decode_callback(std::uint32_t proc, const std::uint8_t* args, std::size_t size, CallbackArgs* out) override;
};

}  // namespace zeta::lan::vxi11
