// The I/O log: one sink per process to which I/O objects write lines under their
// instance names while logging is on for them (IIOUtility RegisterLog), and to which
// an application attaches printers (the command line's --log prints every line).
//
//   ScopedLogPrinter printer([](const LogRecord& r) { fmt::print("[{}] {}\n", r.instance, r.message); });
//   std::int32_t cookie = LogSink::instance().register_source(io_identity, "Analyzer1");
//   log_io(io, NvlIO_Logging_Output, "write \"*IDN?\" (5 bytes)");   // reaches the printer
//
// Thread-safe. Printers run on the thread that writes, outside the sink's lock, so a
// printer may itself write to the sink or attach and detach printers.
//
// The sink lives in this library; a process holds one sink as long as one copy of the
// library is linked into it (a module that links it statically has its own).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io_contract/enums.h"

namespace zeta::automation {
struct IUnknown;
}

namespace zeta::io {

/// One line of the log.
struct LogRecord {
    std::string instance;                         ///< the instance name the source registered under
    std::int32_t logging = NvlIO_Logging_Info;    ///< NvlIO_Logging
    std::string message;                          ///< UTF-8, one line without a line feed
};

class LogSink {
public:
    using Printer = std::function<void(const LogRecord&)>;

    /// The process's sink.
    static LogSink& instance();

    /// Adds a printer; returns a token for detach (never 0).
    std::uint64_t attach(Printer printer);
    /// Removes a printer; false when the token is unknown. A printer running on
    /// another thread at that moment finishes its line.
    bool detach(std::uint64_t token);

    /// Hands one line to every printer (nothing happens without printers).
    void write(std::string_view instance, std::int32_t logging, std::string_view message);

    /// Registers a source of log lines (an I/O object, identified by its IUnknown
    /// address, which is only compared, never called) under an instance name.
    /// Returns a cookie above 0, unique in the process.
    std::int32_t register_source(const void* identity, std::string instance);
    /// Ends a registration; false for an unknown cookie.
    bool unregister_source(std::int32_t cookie);
    /// The instance name of the newest registration of identity, if any.
    std::optional<std::string> instance_of(const void* identity) const;
    /// Live registrations.
    std::size_t source_count() const;

private:
    LogSink() = default;

    struct Source {
        std::int32_t cookie;
        const void* identity;
        std::string instance;
    };
    struct Entry {
        std::uint64_t token;
        std::shared_ptr<const Printer> printer;
    };

    mutable std::mutex mutex_;
    std::vector<Source> sources_;
    std::vector<Entry> printers_;
    std::int32_t next_cookie_ = 1;
    std::uint64_t next_token_ = 1;
    std::atomic<bool> has_printers_{false};
};

/// Keeps a printer attached to the process's sink for its lifetime.
class ScopedLogPrinter {
public:
    explicit ScopedLogPrinter(LogSink::Printer printer) : token_(LogSink::instance().attach(std::move(printer))) {}
    ~ScopedLogPrinter() { LogSink::instance().detach(token_); }
    ScopedLogPrinter(const ScopedLogPrinter&) = delete;
    ScopedLogPrinter& operator=(const ScopedLogPrinter&) = delete;

private:
    std::uint64_t token_;
};

/// Writes a line for io when it is registered for logging (io is compared by its
/// IUnknown identity); does nothing otherwise. Never throws.
void log_io(automation::IUnknown* io, std::int32_t logging, std::string_view message) noexcept;
/// True when io is registered for logging.
bool is_logged(automation::IUnknown* io) noexcept;

/// Bytes of a message as one printable line: printable ASCII as it is, backslash,
/// quote, CR, LF and tab escaped (\\ \" \r \n \t), other bytes as \xNN; at most limit
/// bytes of the data are shown, then "...".
std::string printable(std::span<const std::uint8_t> bytes, std::size_t limit = 160);

/// One line of traffic for the log: "<what> N bytes: \"...\"" with the bytes as
/// printable shows them; an answer that is a definite-length block longer than a
/// line is summarised by its length ("read 4011 bytes: block of 4004 bytes, #44004...").
std::string traffic_line(std::string_view what, std::span<const std::uint8_t> bytes);

}  // namespace zeta::io
