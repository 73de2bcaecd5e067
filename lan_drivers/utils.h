// Error numbers, their texts and small text helpers of the LAN drivers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zeta::lan {

/// Numbers the entries return besides 0 and the server's own error codes.
enum class LanError : int {
    BadHost = 2,          ///< host name cannot be resolved
    NoClient = 3,         ///< RPC client cannot be created
    UnknownHandle = 4,    ///< unknown session handle
    Param = 5,            ///< buffer too small, negative time, channel already present
    Transport = 6,        ///< request not sent or reply not received
    NotSupported = 8,     ///< operation not supported for this session
    NoMemory = 9,         ///< out of memory, or server data larger than the buffer
    NotLocked = 12,       ///< unlock without a lock held
    Xdr = 14,             ///< arguments or results not encoded or decoded
    Timeout = 15,         ///< time limit reached
    Io = 17,              ///< any other RPC failure; I/O error
    System = 18,          ///< operating-system failure; LAN timeout not applied
    BadAddress = 21,      ///< invalid address or protocol in an open
    Unavailable = 22,     ///< program, version or procedure not available
    Internal = 128,       ///< bookkeeping inconsistency
};

struct LanErrorInfo {
    LanError number;
    const char* name;
    const char* message;
};

/// Every number with its name and text, in ascending order.
const LanErrorInfo* lan_error_table(std::size_t* count);
/// Text of a number; "server error" for numbers that are not ours.
const char* lan_error_text(int number);

constexpr int err(LanError e) { return static_cast<int>(e); }

/// Integer text with automatic base (strtol base 0); nullopt for null or a text
/// that is not a number.
std::optional<long> parse_number_text(const char* text);

/// Address fields a device name gives to a link.
struct AddressFields {
    std::int32_t type = 0;       ///< 9 LAN instrument, 1 GPIB, 2 VXI, 0 unknown
    std::int32_t kind = 0;       ///< 1 interface, 2 device, 0 unknown
    std::int32_t primary = -2;
    std::int32_t secondary = -1;
};
AddressFields address_fields_from_device(std::string_view device);

/// Keeps SIGPIPE from the calling thread while it lives: the RPC run time writes
/// to its sockets without MSG_NOSIGNAL, and a server that went away must give
/// the caller an error, not end the process. A SIGPIPE raised meanwhile is taken
/// off the thread before the old mask comes back.
class SigPipeGuard {
public:
    /// What the thread had before (trivially destructible, so that it may live in
    /// a thread_local without keeping the module from being unloaded).
    struct Saved {
        bool was_blocked = false;
        bool was_pending = false;
    };
    static Saved block();
    static void restore(const Saved& saved);

    SigPipeGuard() : saved_(block()) {}
    ~SigPipeGuard() { restore(saved_); }
    SigPipeGuard(const SigPipeGuard&) = delete;
    SigPipeGuard& operator=(const SigPipeGuard&) = delete;

private:
    Saved saved_;
};

/// Dotted IPv4 text to an address in network byte order.
std::optional<std::uint32_t> parse_dotted_ipv4(const char* text);

}  // namespace zeta::lan
