// The older LAN RPC protocol layer: core and abort channels over ONC RPC, and
// the callback program on which servers report service requests and interrupts.
#pragma once

#include "lan_drivers/rpc_client.h"
#include "lan_drivers/sesscore.h"

namespace zeta::lan::lanrpc {

// Declares the protocol object through which the driver reaches servers of this RPC family. The
// program numbers select the remote service when a channel is created: one for ordinary
// operations, one for aborts, and one for calls coming back from the server. A server's core
// channel is created first; connect then supplies the link id and the abort port that create_async
// uses. The class holds no data of its own, since both channels live in the LanServer passed to
// each call.
inline constexpr unsigned long kCoreProgram = 0x0607AC;
inline constexpr unsigned long kAbortProgram = 0x0607AD;
inline constexpr unsigned long kCallbackProgram = 0x0607AE;

class LanRpcProtocol final : public Protocol {
public:
    // Refuses with Param if the server already has a core channel, so an existing client is never
    // overwritten.
    int create_sync(Driver& d, LanServer& s) override;
    int create_async(Driver& d, LanServer& s) override;
    // Works on either channel; a null client counts as success.
    bool set_timeout(void* client, std::uint32_t seconds) override;
    // Clears both pointers after destroying the clients, so the channels can be created again.
    void destroy(LanServer& s) override;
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
    int docmd(Driver& d, LanServer& s, std::int32_t lid, std::int32_t flags, std::uint32_t time, std::int32_t cmd,
              bool network_order, std::int32_t datasize, std::uint32_t length, std::uint8_t* data) override;
    int abort(Driver& d, LanServer& s, std::int32_t lid) override;
    int set_intr_cond(Driver& d, LanSession& s, std::int32_t cond, std::int32_t value) override;
    int control_specific(Driver& d, LanSession& s, std::int32_t flags, std::uint32_t time, std::int32_t code,
                         std::int32_t data_size, std::int32_t length, std::uint8_t* buffer) override;

    std::uint32_t callback_program() const override { return kCallbackProgram; }
    bool serves_interrupts() const override { return true; }
    // Reads the address from the core channel's socket, so it is empty until create_sync has
    // succeeded.
    std::optional<std::uint32_t> local_address(LanServer& s) override { return rpc::local_address(s.core); }
    int enable_callback(Driver& d, LanServer& s, std::int32_t lid, bool enable, const CallbackRecord& rec,
                        std::uint32_t handle) override;
    bool decode_callback(std::uint32_t proc, const std::uint8_t* args, std::size_t size, CallbackArgs* out) override;
};

}  // namespace zeta::lan::lanrpc
