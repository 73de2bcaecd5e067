// A simulated swept-tuned spectrum analyzer, as its transports see it: a device
// that takes message bytes (the last one flagged END), answers on reads, and has a
// status byte, device clear, trigger, remote/local state and a service request
// line. The VXI-11 server, the simulated NI-488.2 bus, the pseudo-terminal and the
// in-process I/O object all sit in front of this one class.
//
// Thread-safe: transports call from their own threads; reads block (with a time
// limit and an abort flag) until an answer is ready or the sweep it waits for ends.
// One worker thread per instrument runs the messages in order; a message that
// arrives while the worker is idle and that cannot wait for an operation runs in
// the writer's thread instead, before write returns, with the same effects.
//
// Exchange rules, as an IEEE 488.2 device keeps them: an answer becomes readable
// once its whole query message has run; a new message that starts arriving while
// an answer is unread (or before it is ready) discards it and queues -410 "Query
// INTERRUPTED"; a read that times out with no answer owed queues -420 "Query
// UNTERMINATED" (a slow answer or a query that failed queues nothing). An answer is
// its query results joined by ";" and ended by a line feed; a failed query adds
// nothing to it. A command error (-100 to -199) ends the rest of its message, other
// errors do not.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simulator/spectrum.h"

namespace zeta::sim {

/// Identity and options of one simulated instrument.
struct InstrumentConfig {
    std::string manufacturer = "Norvale Technologies";
    std::string model = "K2602B";          ///< any model name; unsupported ones are allowed for fault tests
    std::string serial_number = "US00000001";
    std::string firmware = "A.03.05";      ///< compared as text: "A.03.03" and later have the newer sweep-points rules
    std::vector<std::string> options;      ///< option codes reported by :SYST:OPT?
    /// Real time per simulated second of sweep time (0.01 makes a 1 s sweep take 10 ms).
    double time_scale = 0.01;
    std::uint64_t seed = 1;                ///< noise generator seed: equal seeds give equal spectra
};

/// Faults a test can switch on at any time; each applies from the next message.
struct Faults {
    /// Delay before every answer becomes readable (a read meanwhile waits, and may time out).
    std::chrono::milliseconds answer_delay{0};
    /// Commands still run, but queries produce nothing; reads time out without -420.
    bool never_answer = false;
    /// Reads deliver this many answer bytes (counted from set_faults), then report
    /// Status::closed with the bytes up to the limit; the rest of that answer is
    /// lost and the count starts again, so a reconnected client gets as many again.
    std::optional<std::size_t> drop_after_bytes;
    /// Block answers announce 3 bytes more than they hold (also no multiple of 4 or 8).
    bool malformed_blocks = false;
    /// Every answer is padded with blanks before its line feed to at least this many bytes.
    std::optional<std::size_t> oversized_reply;
    /// :MMEM:STOR:SCR writes 4096 bytes of noise instead of a metafile.
    bool corrupt_screen_image = false;
    /// A message with a memory command (:MMEMory..., not a query) waits this long before it runs,
    /// as on an analyzer whose drive is slow; the messages behind it wait too, and a
    /// device clear meanwhile discards it unrun.
    std::chrono::milliseconds memory_command_delay{0};
};

/// Outcome of one read.
struct ReadResult {
    enum class Status { ok, timeout, aborted, closed };
    Status status = Status::ok;
    std::vector<std::uint8_t> data;
    bool end = false;        ///< the last byte of data ends the answer (END / EOI)
    bool term_char = false;  ///< stopped at the requested terminator character
};

class Instrument {
public:
    static std::shared_ptr<Instrument> create(const InstrumentConfig& config = {});
    virtual ~Instrument() = default;

    // ---- message exchange -------------------------------------------------
    /// Bytes from the controller. A message ends with END on its last byte, or
    /// with a line feed outside a block; a definite-length block may hold any bytes.
    virtual void write(std::span<const std::uint8_t> bytes, bool end) = 0;
    /// Up to max_bytes of the pending answer. With term_char, stops after that
    /// character. Waits up to timeout (negative: forever) for an answer; returns
    /// Status::aborted when *abort becomes true meanwhile. A read with no query
    /// pending waits and then times out; the instrument queues -420 "Query
    /// UNTERMINATED" as an instrument does.
    virtual ReadResult read(std::size_t max_bytes, std::optional<std::uint8_t> term_char,
                            std::chrono::milliseconds timeout, const std::atomic<bool>* abort = nullptr) = 0;

    // ---- bus-level operations ---------------------------------------------
    /// Serial poll: the status byte; reading it clears RQS (bit 6) and the SRQ line.
    virtual std::uint8_t serial_poll() = 0;
    /// The status byte as a serial poll would read it, without clearing RQS: what a
    /// gateway reports with an interrupt.
    virtual std::uint8_t peek_status() const { return service_request() ? 0x40 : 0; }
    /// Device clear: input and output buffers emptied, parser reset, pending
    /// operations ended. Settings and the error queue stay.
    virtual void device_clear() = 0;
    /// Group execute trigger: starts a sweep as :INIT:IMM does.
    virtual void trigger() = 0;
    virtual void set_remote(bool remote) = 0;
    virtual void set_local_lockout(bool lockout) = 0;
    virtual bool remote() const = 0;
    virtual bool local_lockout() const = 0;
    /// The service request line (RQS set and not yet polled).
    virtual bool service_request() const = 0;
    /// Called (on the instrument's thread, without its lock held) each time the
    /// service request line goes from false to true. One handler; null removes it.
    /// The handler may call back into the instrument (serial_poll, read), but must
    /// not wait for messages to run (file() from a handler does not wait).
    virtual void on_service_request(std::function<void()> handler) = 0;
    /// A further handler beside the one above, for a second transport in front of
    /// the same analyzer; called after it, the same way. Returns its id (0: not offered).
    virtual int add_service_request_handler(std::function<void()>) { return 0; }
    virtual void remove_service_request_handler(int) {}

    // ---- for tests and transports -----------------------------------------
    // file(), put_file() and set_signals() first let the messages already received
    // run, so they see what those messages did.
    virtual const InstrumentConfig& config() const = 0;
    virtual Faults faults() const = 0;
    virtual void set_faults(const Faults& faults) = 0;
    /// Pushes an entry into the error queue as if a command had failed.
    virtual void push_error(int number, const std::string& text) = 0;
    /// Every complete message received so far, in order, without the line feed
    /// that ended it (for tests that check what a client sent). The last 1000 are kept.
    virtual std::vector<std::string> received_messages() const = 0;
    /// Bytes of a file on a memory drive ("C:REG17.STA", "R:TESSR.WMF"); nothing
    /// when it does not exist.
    virtual std::optional<std::vector<std::uint8_t>> file(const std::string& name) const = 0;
    /// Creates or replaces a file; a name the drives refuse (unknown drive, bad
    /// characters, too long, drive full) is ignored.
    virtual void put_file(const std::string& name, std::vector<std::uint8_t> bytes) = 0;

    // ---- additions for tests and tools ------------------------------------
    /// Replaces the signals at the input (default: default_signals()).
    virtual void set_signals(std::vector<Signal> signals) = 0;
    /// Forgets the messages received so far.
    virtual void clear_received_messages() = 0;
};

}  // namespace zeta::sim
