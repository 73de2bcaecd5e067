// Control codes whose handling belongs to the VXI-11 build.
#include <cstring>

#include "lan_drivers/vxi11/std_lancore.h"

namespace zeta::lan::vxi11 {

namespace {
// Runs f with the driver mutex held and returns its result. When the mutex cannot be taken, f does
// not run and that error is returned instead.
template <class F>
int exchange(Driver& d, F&& f) {
    if (int rc = d.take_mutex(); rc != 0) return rc;
    const int rc = f();
    d.release_mutex();
    return rc;
}

bool store(std::uint8_t* buffer, std::int32_t v) {
    if (buffer == nullptr) return false;
    // memcpy lets the buffer have any alignment; it needs room for four bytes.
    std::memcpy(buffer, &v, 4);
    return true;
}
}  // namespace

int Vxi11Protocol::control_specific(Driver& d, LanSession& s, std::int32_t flags, std::uint32_t time,
                                    std::int32_t code, std::int32_t data_size, std::int32_t length,
                                    std::uint8_t* buffer) {
    const bool lan = s.is_interface_only;
    switch (code) {
        case 0:
            if (lan) return err(LanError::NotSupported);
            // Type 1 with kind 1 is what a name such as "gpib0" yields; "gpib0,5" has kind 2 and
            // takes the device_clear path below.
            if (s.type == 1 && s.kind == 1)  // a remote GPIB interface: interface clear
                return exchange(d, [&] { return docmd(d, *s.server, s.link_id, flags, time, 0x020010, false, 1, 0, nullptr); });
            return exchange(d, [&] { return generic(d, *s.server, GenericOp::Clear, s.link_id, flags, time); });
        case 6:
            // The value is stored even when it is 0, so the caller finds the 0 in its buffer along
            // with NotSupported.
            if (!store(buffer, s.type)) return err(LanError::Param);
            return s.type == 0 ? err(LanError::NotSupported) : 0;
        case 7:
            if (!store(buffer, s.kind)) return err(LanError::Param);
            return s.kind == 0 ? err(LanError::NotSupported) : 0;
        case 8: {
            if (buffer == nullptr) return err(LanError::Param);
            // -2 is the AddressFields default for a name that was not understood; the caller sees
            // -1, -1 and NotSupported instead.
            const bool unknown = s.primary == -2;
            const std::int32_t v[2] = {unknown ? -1 : s.primary, unknown ? -1 : s.secondary};
            std::memcpy(buffer, v, sizeof v);
            return unknown ? err(LanError::NotSupported) : 0;
        }
        case 9:
            if (!store(buffer, 0)) return err(LanError::Param);
            return err(LanError::NotSupported);
        case 15: {
            if (buffer == nullptr) return err(LanError::Param);
            const std::uint16_t v[2] = {14, 3};
            std::memcpy(buffer, v, sizeof v);
            return 0;
        }
        default:
            break;
    }
    // The query codes above read only the session, so they also work for interface-only sessions
    // and need no mutex. What remains would go to the server.
    if (lan) return err(LanError::NotSupported);
    if (code == 0x020005 || code == 0x020006 || code == 0x02000B || code == 0x02000C || code == 0x02000D ||
        (code >= 0x010000 && code <= 0x01FFFF) || (code >= 0x030000 && code <= 0x05FFFF))
        return err(LanError::NotSupported);
    if (code == 0x020008) {  // local lockout: the IEEE 488.1 LLO command byte
        // A local variable and not a constant, because docmd() copies reply data back into the
        // buffer it is given.
        std::uint8_t llo = 0x11;
        return exchange(d, [&] { return docmd(d, *s.server, s.link_id, flags, time, 0x020000, false, 1, 1, &llo); });
    }
    // A negative length must not reach the cast: -1 would become 4294967295. The same n also
    // limits how many reply bytes docmd() writes back into buffer.
    const std::uint32_t n = (buffer != nullptr && length > 0) ? static_cast<std::uint32_t>(length) : 0;
    return exchange(d, [&] { return docmd(d, *s.server, s.link_id, flags, time, code, false, data_size, n, buffer); });
}

}  // namespace zeta::lan::vxi11
