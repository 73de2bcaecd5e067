/*
 * Turns numbers into error texts, and device names, number texts and dotted addresses into values,
 * and shields a thread from SIGPIPE. The parsers report bad input through an empty optional or the
 * default AddressFields and keep no state between calls. The SIGPIPE pair does depend on order:
 * block() records what the thread had, and restore() needs that record, on the same thread, to
 * undo only what block() changed.
 */
#include "lan_drivers/utils.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>

namespace zeta::lan {

namespace {
// A LanError without a row here gets the text "server error" from lan_error_text().
const LanErrorInfo kErrors[] = {
    {LanError::BadHost, "BadHost", "host name cannot be resolved"},
    {LanError::NoClient, "NoClient", "RPC client cannot be created"},
    {LanError::UnknownHandle, "UnknownHandle", "unknown session handle"},
    {LanError::Param, "Param", "parameter error"},
    {LanError::Transport, "Transport", "RPC request not sent or reply not received"},
    {LanError::NotSupported, "NotSupported", "operation not supported for this session"},
    {LanError::NoMemory, "NoMemory", "out of memory or server data larger than the buffer"},
    {LanError::NotLocked, "NotLocked", "unlock without a lock held"},
    {LanError::Xdr, "Xdr", "RPC arguments or results could not be encoded or decoded"},
    {LanError::Timeout, "Timeout", "time limit reached"},
    {LanError::Io, "Io", "RPC failure or I/O error"},
    {LanError::System, "System", "operating-system failure"},
    {LanError::BadAddress, "BadAddress", "invalid address or protocol"},
    {LanError::Unavailable, "Unavailable", "RPC program, version or procedure not available"},
    {LanError::Internal, "Internal", "internal bookkeeping inconsistency"},
};
}  // namespace

const LanErrorInfo* lan_error_table(std::size_t* count) {
    *count = std::size(kErrors);
    return kErrors;
}

const char* lan_error_text(int number) {
    if (number == 0) return "no error";
    for (const auto& e : kErrors)
        if (static_cast<int>(e.number) == number) return e.message;
    return "server error";
}

std::optional<long> parse_number_text(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number. Base 0 reads "0x10" as 16 and "010" as 8.
    errno = 0;
    long v = std::strtol(text, &end, 0);
    if (end == text || errno == ERANGE) return std::nullopt;
    return v;
}

namespace {
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Leading decimal integer (optional sign) of s; the rest is left unchecked.
std::int32_t leading_int(std::string_view s) {
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    long long v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Growth stops once v reaches the 32-bit maximum, so long digit runs cannot overflow v:
        // 99999999999 stops at 9999999999 and is then clamped to 2147483647.
        if (v < 0x7fffffffLL) v = v * 10 + (s[i] - '0');
        ++i;
    }
    if (v > 0x7fffffffLL) v = 0x7fffffffLL;
    return static_cast<std::int32_t>(neg ? -v : v);
}

// Returns the index of the first non-digit at or after from, which is from itself when no digit
// stands there.
std::size_t digit_run(std::string_view s, std::size_t from) {
    while (from < s.size() && s[from] >= '0' && s[from] <= '9') ++from;
    return from;
}
}  // namespace

// Examples: "inst0" gives {9, 2, -1, -1}, "gpib0" the interface {1, 1, -1, -1}, "gpib0,5,2" the
// device {1, 2, 5, 2} and "vxi0,24" {2, 2, 24, -1}. Other names keep the defaults, with primary
// -2.
AddressFields address_fields_from_device(std::string_view d) {
    AddressFields f;
    if (starts_with(d, "inst")) {
        if (digit_run(d, 4) == d.size()) return {9, 2, -1, -1};
        return f;
    }
    const bool gpib = starts_with(d, "gpib");
    const bool vxi = !gpib && starts_with(d, "vxi");
    if (!gpib && !vxi) return f;
    const std::size_t after = digit_run(d, gpib ? 4 : 3);
    if (after == d.size()) return gpib ? AddressFields{1, 1, -1, -1} : AddressFields{2, 2, -1, -1};
    if (d[after] != ',') return f;
    std::string_view rest = d.substr(after + 1);
    AddressFields r{gpib ? 1 : 2, 2, leading_int(rest), -1};
    if (gpib) {
        const auto comma = rest.find(',');
        if (comma != std::string_view::npos) r.secondary = leading_int(rest.substr(comma + 1));
    }
    return r;
}

SigPipeGuard::Saved SigPipeGuard::block() {
    Saved saved;
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    saved.was_blocked = sigismember(&old, SIGPIPE) == 1;
    sigset_t pending;
    // Asked after blocking, so a SIGPIPE pending here came before the guarded work and restore()
    // must leave it for its owner.
    sigpending(&pending);
    saved.was_pending = sigismember(&pending, SIGPIPE) == 1;
    return saved;
}

void SigPipeGuard::restore(const Saved& saved) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (!saved.was_pending) {
        const timespec zero{0, 0};
        // The zero timeout makes this a poll that ends when nothing is pending. It must run before
        // the unblock below, which would otherwise deliver the signal.
        while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
        }
    }
    if (!saved.was_blocked) pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

std::optional<std::uint32_t> parse_dotted_ipv4(const char* text) {
    if (text == nullptr) return std::nullopt;
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) return std::nullopt;
    return a.s_addr;
}

}  // namespace zeta::lan
