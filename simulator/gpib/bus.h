// The simulated GPIB bus behind the driver calls: boards with their controller
// state, devices (simulated analyzers) at primary and secondary addresses, the
// descriptors handed to clients, and the IEEE 488.1 command interpreter that
// addresses devices and drives their remote, lockout, clear and trigger state.
//
// Locking: the bus mutex guards the board table and the descriptor table; each
// board's mutex guards that board, its devices and its descriptors' settings. The
// order is bus, then board, then (briefly) an instrument. No board lock is held
// while a call waits: instrument reads, serial polls, writes and time limits run
// outside it, with an abort flag that sim_gpib_reset raises.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "simulator/gpib/bus_config.h"
#include "simulator/gpib/sim_gpib.h"
#include "simulator/instrument.h"

namespace zeta::sim::gpib {

/// What a call leaves in the status words.
struct Outcome {
    int sta = 0;
    int err = -1;   ///< -1: iberr keeps its value
    long cnt = -1;  ///< -1: ibcnt keeps its value
    int ud = -1;    ///< ibdev and ibfind: the descriptor returned
};

/// Per-descriptor I/O settings.
struct Settings {
    int tmo = T10s;      ///< time-limit code
    bool eot = true;     ///< END with the last byte written
    int eos = 0;         ///< EOS byte | REOS | XEOS | BIN
    bool readdr = false;
    bool unaddr = false;
    bool end_bit_normal = true;
    int spoll_tmo = T1s; ///< the limit of a serial poll
};

struct Device {
    int pad = 0;
    int sad = 0;
    std::shared_ptr<Instrument> instrument;
    bool listener = false;
    bool talker = false;
    /// Bytes taken from the instrument beyond an EOS stop, handed out by the next read.
    std::vector<std::uint8_t> readahead;
    bool readahead_end = false;  ///< the last readahead byte came with END
};

struct Board;

struct Descriptor {
    int ud = -1;
    std::shared_ptr<Board> board;
    int pad = 0;
    int sad = 0;
    Settings settings;  ///< guarded by the board mutex
    Settings initial;   ///< what ibonl(ud, 1) restores
    bool last_end = false;
};

/// A change an instrument must see, collected under the board lock and applied after it.
struct Effect {
    enum Kind { remote, local, lockout, unlock, clear, trigger };
    std::shared_ptr<Instrument> instrument;
    Kind kind;
};

struct Board {
    explicit Board(const BoardConfig& c)
        : index(c.index), pad(c.pad), system_controller(c.system_controller), cic(c.system_controller) {}

    std::mutex mutex;
    const int index;
    int pad;
    int sad = 0;
    bool system_controller;
    bool cic;
    bool ren = false;
    bool lockout = false;  ///< LLO sent since REN went up
    bool atn = false;
    bool tacs = false;
    bool lacs = false;
    bool spoll = false;
    int autopoll = 1;
    int timing = 1;
    std::map<int, int> stored_options;  ///< board options kept but without effect here
    int last_primary = -1;              ///< for a secondary address that follows
    bool last_was_talk = false;
    Settings settings;  ///< of the board descriptor
    Settings initial;
    bool last_end = false;
    std::vector<std::shared_ptr<Device>> devices;

    /// The device that answers at pad/sad: the exact one, else one with the primary address only.
    std::shared_ptr<Device> device_at(int pad, int sad) const;
    /// Runs command bytes (sent with ATN) through the interface functions of every device.
    void interpret(std::span<const std::uint8_t> bytes, std::vector<Effect>& effects);
};

/// A descriptor resolved for one call: its board and, for a device, the descriptor.
struct Target {
    std::shared_ptr<Board> board;
    std::shared_ptr<Descriptor> device;  ///< null for a board descriptor
    int error = -1;                      ///< EDVR or ENEB when the descriptor is not valid
};

/// An abort flag registered with the bus for one blocking call.
class AbortScope;

/// How a read ends besides its count and END.
struct ReadSpec {
    int tmo = T10s;
    std::optional<std::uint8_t> stop;  ///< the EOS byte
    bool seven_bit = false;            ///< compare only its low 7 bits
};

class Bus {
public:
    static Bus& instance();
    Bus();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // ---- configuration -----------------------------------------------------------------
    /// Replaces boards and devices; descriptors are closed and blocked calls aborted.
    void apply(const BusConfig& config);
    /// The start-up configuration (environment or default); on an error the bus is
    /// left empty and the message returned.
    std::optional<std::string> reset();
    void configure_board(int board, int pad, bool system_controller);
    void remove_board(int board);
    void attach(int board, int pad, int sad, std::shared_ptr<Instrument> instrument);
    std::shared_ptr<Instrument> instrument(int board, int pad, int sad) const;
    void detach(int board, int pad, int sad);
    void set_time_scale(double scale) { time_scale_.store(scale); }
    double time_scale() const { return time_scale_.load(); }
    int open_descriptors() const;

    // ---- driver calls --------------------------------------------------------------------
    Outcome ibdev(int board, int pad, int sad, int tmo, int eot, int eos);
    /// exact: the name only as configured ("gpib0"), else in any case.
    Outcome ibfind(const char* name, bool exact = false);
    Outcome ibonl(int ud, int online);
    Outcome ibask(int ud, int option, int* value);
    Outcome ibconfig(int ud, int option, int value);
    Outcome ibtmo(int ud, int tmo) { return ibconfig(ud, IbcTMO, tmo); }
    Outcome ibeot(int ud, int eot) { return ibconfig(ud, IbcEOT, eot); }
    Outcome ibpad(int ud, int pad) { return ibconfig(ud, IbcPAD, pad); }
    Outcome ibsad(int ud, int sad) { return ibconfig(ud, IbcSAD, sad); }
    Outcome ibrsc(int ud, int request) { return ibconfig(ud, IbcSC, request); }
    Outcome ibsre(int ud, int enable) { return ibconfig(ud, IbcSRE, enable); }
    Outcome ibeos(int ud, int eos);
    Outcome ibwrt(int ud, const void* buffer, long count);
    Outcome ibrd(int ud, void* buffer, long count);
    Outcome ibcmd(int ud, const void* commands, long count);
    Outcome ibclr(int ud);
    Outcome ibtrg(int ud);
    Outcome ibloc(int ud);
    Outcome ibpct(int ud);
    Outcome ibrsp(int ud, char* status_byte);
    Outcome ibsic(int ud);
    Outcome iblines(int ud, short* lines);
    Outcome ibln(int ud, int pad, int sad, short* listener);
    Outcome ibwait(int ud, int mask);

    Outcome send_ifc(int board);
    Outcome dev_clear(int board, int address);
    Outcome trigger(int board, int address);
    Outcome trigger_list(int board, const short* addresses);
    Outcome pass_control(int board, int address);
    Outcome read_status_byte(int board, int address, short* status_byte);
    Outcome receive(int board, int address, void* buffer, long count, int termination);
    Outcome find_listeners(int board, const short* pads, short* results, int limit);

    // ---- shared by the calls ---------------------------------------------------------------
    /// Real time for a time-limit code under the time scale; nullopt for TNONE.
    std::optional<std::chrono::nanoseconds> limit(int tmo) const;

private:
    friend class AbortScope;

    Target resolve(int ud) const;
    std::shared_ptr<Board> board_at(int index) const;
    /// Reads from the talker after the addressing (effects still to apply).
    Outcome read_from(const std::shared_ptr<Board>& board, Descriptor* desc, const std::shared_ptr<Device>& talker,
                      const std::vector<Effect>& effects, std::uint8_t* buffer, long count, const ReadSpec& spec);
    /// Serial poll of pad/sad (desc, when given, is the device descriptor polled).
    Outcome serial_poll(const std::shared_ptr<Board>& board, const Descriptor* desc, int pad, int sad, int tmo,
                        std::uint8_t& status_byte);
    /// Waits until pred() holds, the limit passes (false) or the call is aborted (false).
    bool wait(const std::optional<std::chrono::nanoseconds>& limit, const AbortScope& abort,
              const std::function<bool()>& pred) const;
    void abort_all();

    mutable std::mutex mutex_;
    std::array<std::shared_ptr<Board>, kBoardCount> boards_{};
    std::map<int, std::shared_ptr<Descriptor>> descriptors_;
    std::atomic<double> time_scale_{1.0};

    std::mutex abort_mutex_;
    std::set<std::atomic<bool>*> aborts_;
};

class AbortScope {
public:
    explicit AbortScope(Bus& bus);
    ~AbortScope();
    AbortScope(const AbortScope&) = delete;
    AbortScope& operator=(const AbortScope&) = delete;
    const std::atomic<bool>* flag() const { return &flag_; }
    bool aborted() const { return flag_.load(); }

private:
    Bus& bus_;
    std::atomic<bool> flag_{false};
};

/// Status bits of a call on the target, taken under its board lock; finish() adds
/// what the instruments say (RQS, REM and LOK of a device, SRQI of a board) without it.
struct StatusProbe {
    int bits = 0;
    bool board_level = true;
    std::shared_ptr<Instrument> device;
    std::vector<std::shared_ptr<Instrument>> all;
    int finish() const;
};
StatusProbe probe(const Board& board, const Descriptor* desc);

/// The outcome of a call that failed before it reached a board.
inline Outcome bare_error(int err) {
    Outcome o;
    o.sta = ERR;
    o.err = err;
    return o;
}

inline Outcome completed(const StatusProbe& sp, int extra = 0) {
    Outcome o;
    o.sta = sp.finish() | CMPL | extra;
    return o;
}

inline Outcome failed(const StatusProbe& sp, int err, int extra = 0) {
    Outcome o;
    o.sta = sp.finish() | CMPL | ERR | extra;
    o.err = err;
    return o;
}

/// Addressing with the device as listener and the board as talker.
inline void address_listener(std::vector<std::uint8_t>& out, const Board& b, int pad, int sad) {
    out.push_back(UNL);
    out.push_back(static_cast<std::uint8_t>(TAD + b.pad));
    out.push_back(static_cast<std::uint8_t>(LAD + pad));
    if (sad) out.push_back(static_cast<std::uint8_t>(sad));
}

/// Addressing with the device as talker and the board as listener.
inline void address_talker(std::vector<std::uint8_t>& out, const Board& b, int pad, int sad) {
    out.push_back(UNL);
    out.push_back(static_cast<std::uint8_t>(LAD + b.pad));
    out.push_back(static_cast<std::uint8_t>(TAD + pad));
    if (sad) out.push_back(static_cast<std::uint8_t>(sad));
}

/// Applies collected effects to the instruments (outside every bus lock).
void apply_effects(const std::vector<Effect>& effects);

/// Real-time length of a time-limit code at scale 1, in microseconds.
std::int64_t limit_microseconds(int tmo);

}  // namespace zeta::sim::gpib
