/*
 * Keeps a process-wide list of printers and of registered log sources, and turns raw message bytes
 * into text fit for one log line. A caller enters through log_io, which reduces an object to its
 * identity, looks up the name it was registered under and passes the line to LogSink::write, which
 * hands it to the attached printers. One mutex guards both lists and is released before a printer
 * runs. An object must be registered before its lines get through, and a line written while no
 * printer is attached is dropped.
 */
#include "platform/io_library/log_sink.h"

#include <algorithm>
#include <limits>

#include "platform/automation/unknown.h"

namespace zeta::io {

using automation::ComPtr;
using automation::IUnknown;

LogSink& LogSink::instance() {
    // Never destroyed: I/O objects released during static destruction may still log.
    static LogSink* sink = new LogSink();
    return *sink;
}

std::uint64_t LogSink::attach(Printer printer) {
    std::lock_guard lock(mutex_);
    const std::uint64_t token = next_token_++;
    // The printer is held by shared_ptr so that a write in progress keeps its own reference:
    // detach can erase the entry while the printer is still running.
    printers_.push_back({token, std::make_shared<const Printer>(std::move(printer))});
    has_printers_ = true;
    return token;
}

bool LogSink::detach(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(printers_.begin(), printers_.end(), [&](const Entry& e) { return e.token == token; });
    if (it == printers_.end()) return false;
    printers_.erase(it);
    // Mirrors the list while the lock is held, because write reads this flag without the lock.
    has_printers_ = !printers_.empty();
    return true;
}

void LogSink::write(std::string_view instance, std::int32_t logging, std::string_view message) {
    // Cheap way out before any lock or allocation. A printer attached at this very moment may miss
    // the line.
    if (!has_printers_) return;
    std::vector<std::shared_ptr<const Printer>> printers;
    {
        // Only the pointers are copied under the lock. Calling printers with it held would
        // deadlock as soon as one of them wrote to the sink or detached itself.
        std::lock_guard lock(mutex_);
        for (const Entry& e : printers_) printers.push_back(e.printer);
    }
    const LogRecord record{std::string(instance), logging, std::string(message)};
    for (const auto& p : printers) {
        try {
            (*p)(record);
        } catch (...) {
            // A printer that fails loses its line; the I/O goes on.
        }
    }
}

std::int32_t LogSink::register_source(const void* identity, std::string instance) {
    std::lock_guard lock(mutex_);
    const std::int32_t cookie = next_cookie_;
    // Goes back to 1 after the largest value, which avoids signed overflow and keeps cookies above
    // 0.
    next_cookie_ = next_cookie_ == std::numeric_limits<std::int32_t>::max() ? 1 : next_cookie_ + 1;
    sources_.push_back({cookie, identity, std::move(instance)});
    return cookie;
}

bool LogSink::unregister_source(std::int32_t cookie) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(sources_.begin(), sources_.end(), [&](const Source& s) { return s.cookie == cookie; });
    if (it == sources_.end()) return false;
    sources_.erase(it);
    return true;
}

std::optional<std::string> LogSink::instance_of(const void* identity) const {
    std::lock_guard lock(mutex_);
    // Searches from the back, so the newest of several registrations of one identity wins; when
    // that one is removed, the older name shows again.
    for (auto it = sources_.rbegin(); it != sources_.rend(); ++it)
        if (it->identity == identity) return it->instance;
    return std::nullopt;
}

std::size_t LogSink::source_count() const {
    std::lock_guard lock(mutex_);
    return sources_.size();
}

namespace {

// COM promises the same IUnknown pointer for an object whichever interface is asked, so this makes
// different interface pointers comparable. The reference is released on return; the address serves
// for comparison only.
const void* identity_of(IUnknown* io) noexcept {
    if (!io) return nullptr;
    ComPtr<IUnknown> unknown;
    if (automation::failed(io->QueryInterface(IUnknown::iid, unknown.put_void()))) return io;
    return unknown.get();
}

}  // namespace

void log_io(IUnknown* io, std::int32_t logging, std::string_view message) noexcept {
    try {
        LogSink& sink = LogSink::instance();
        // Spares the QueryInterface call on each I/O while nothing is registered.
        if (sink.source_count() == 0) return;
        if (auto name = sink.instance_of(identity_of(io))) sink.write(*name, logging, message);
    } catch (...) {
        // A log line that cannot be built is lost; the I/O goes on.
    }
}

bool is_logged(IUnknown* io) noexcept {
    try {
        return LogSink::instance().instance_of(identity_of(io)).has_value();
    } catch (...) {
        return false;  // no memory for the lookup: treated as not logged
    }
}

std::string printable(std::span<const std::uint8_t> bytes, std::size_t limit) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    const std::size_t shown = std::min(bytes.size(), limit);
    out.reserve(shown + 8);
    for (std::size_t i = 0; i < shown; ++i) {
        const std::uint8_t c = bytes[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c >= 0x20 && c < 0x7F) {
                    out += static_cast<char>(c);
                } else {
                    out += "\\x";
                    // High half first, then low: 0x1B becomes \x1B.
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                }
        }
    }
    if (shown < bytes.size()) out += "...";
    return out;
}

std::string traffic_line(std::string_view what, std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kShown = 160;
    std::string line = std::string(what) + " " + std::to_string(bytes.size()) + " bytes: ";
    // Only data too long to be shown in full is summarised. After "#" comes the count of length
    // digits, then the length: "#44004" has 4 digits and announces 4004 bytes. "#0" carries no
    // length and is shown as ordinary bytes.
    if (bytes.size() > kShown && bytes.size() >= 2 && bytes[0] == '#' && bytes[1] >= '1' && bytes[1] <= '9') {
        const std::size_t digits = static_cast<std::size_t>(bytes[1] - '0');
        std::size_t length = 0;
        bool header = bytes.size() >= 2 + digits;
        for (std::size_t i = 0; header && i < digits; ++i) {
            header = bytes[2 + i] >= '0' && bytes[2 + i] <= '9';
            // At most nine digits, so the sum cannot overflow. After a non-digit the value is
            // meaningless, but header is then false and it goes unused.
            length = length * 10 + (bytes[2 + i] - '0');
        }
        if (header) return line + "block of " + std::to_string(length) + " bytes, " + printable(bytes.first(2 + digits), kShown) + "...";
    }
    return line + "\"" + printable(bytes, kShown) + "\"";
}

}  // namespace zeta::io
