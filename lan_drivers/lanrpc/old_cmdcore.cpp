// Control codes whose handling belongs to the older LAN RPC build: the address
// fields come from the server's link reply, and every other code is a docmd.
#include <cstring>

#include "lan_drivers/lanrpc/lancore.h"

namespace zeta::lan::lanrpc {

namespace {
// Answers control codes, either from values stored in the session or by a call to the server.
// Codes answered locally return without touching the mutex; the others go through exchange, which
// holds the driver mutex around one call and passes on a failure to get it. The callable must not
// take that mutex itself.
template <class F>
int exchange(Driver& d, F&& f) {
    if (int rc = d.take_mutex(); rc != 0) return rc;
    const int rc = f();
    d.release_mutex();
    return rc;
}

// Copies four bytes with memcpy, so the buffer needs no alignment; false means it was null, which
// callers turn into Param.
bool store(std::uint8_t* buffer, std::int32_t v) {
    if (buffer == nullptr) return false;
    std::memcpy(buffer, &v, 4);
    return true;
}
}  // namespace

int LanRpcProtocol::control_specific(Driver& d, LanSession& s, std::int32_t flags, std::uint32_t time,
                                     std::int32_t code, std::int32_t data_size, std::int32_t length,
                                     std::uint8_t* buffer) {
    const bool lan = s.is_interface_only;
    switch (code) {
        case 0:
            if (lan) return err(LanError::NotSupported);
            return exchange(d, [&] { return generic(d, *s.server, GenericOp::Clear, s.link_id, flags, time); });
        case 6:
            return store(buffer, s.type) ? 0 : err(LanError::Param);
        case 7:
            return store(buffer, s.kind) ? 0 : err(LanError::Param);
        case 8: {
            if (buffer == nullptr) return err(LanError::Param);
            // Primary comes first, then secondary, so the buffer must hold eight bytes.
            const std::int32_t v[2] = {s.primary, s.secondary};
            std::memcpy(buffer, v, sizeof v);
            return 0;
        }
        case 9:
            return store(buffer, s.unit_word) ? 0 : err(LanError::Param);
        case 15:
            if (s.type == NV_LAN_TYPE) {
                if (buffer == nullptr) return err(LanError::Param);
                // Two 16-bit values, four bytes in all, in host byte order.
                const std::uint16_t v[2] = {14, 3};
                std::memcpy(buffer, v, sizeof v);
                return 0;
            }
            break;  // a gateway answers for itself
        default:
            break;
    }
    // An interface-only session gets no further than this: just the codes answered above work for
    // it.
    if (lan) return err(LanError::NotSupported);
    // A null buffer or a negative length becomes 0 here, before the conversion to unsigned could
    // make it huge.
    const std::uint32_t n = (buffer != nullptr && length > 0) ? static_cast<std::uint32_t>(length) : 0;
    return exchange(d, [&] { return docmd(d, *s.server, s.link_id, flags, time, code, false, data_size, n, buffer); });
}

}  // namespace zeta::lan::lanrpc
