// The simulated-instrument I/O object: an I/O object of the I/O contract (IIO with
// the IIOGpib members that make sense for one device) connected in-process to a
// simulated analyzer, and the process-wide table of named simulated instruments that
// its addresses name.
//
// Addresses: "SIM::<name>" or "SIM::<name>::INSTR", "SIM" and "INSTR" in any case.
// No real interface uses the prefix SIM, so such an address is never mistaken for a
// GPIB, LAN or serial one. <name> is 1 to 64 letters, digits, '_', '-' and '.', and
// is looked up in the table without regard to letter case. A name that is not in the
// table but is a model the simulator knows ("SIM::K2602B", "SIM::k3040a") gets an
// instrument of that model with its default configuration on Connect, entered in the
// table under the model's name; any other unknown name fails with "Could not open
// instrument.". Find (on a closed object) and FindInstruments list "SIM::<name>"
// for each table entry that the pattern matches ('*' and '?' as wildcards, letter
// case ignored; "SIM" alone is "SIM*"); a pattern of another kind finds nothing.
//
//   // a test:
//   zeta::sim::ScopedSimInstrument bench("bench1", zeta::sim::config_for_model("K2602B", "A.03.05", {"NBW"}));
//   zeta::sim::register_sim_io_classes();           // once per process
//   ComPtr<IIO> io = zeta::sim::connect_sim_io("SIM::bench1");   // or IIOManager CreateIO
//   io->Query(Variant(u"*IDN?"), &answer);
//   bench->received_messages();                     // what the client sent
//
// The object (class CLSID_SimIO, program identifier "NvlIOSim.Simulated.1") behaves
// as a GPIB I/O object over the simulated device: Output sends one message (END on
// its last byte, the write terminator, line feed by default, appended), Read gathers
// one response in BufferSize pieces up to END or the read terminator, Timeout limits
// every wait (0: no limit) and a timeout fails with 0x80040501. Instrument faults
// surface as clean failures: "never answer" times out; "drop after N bytes" delivers
// N answer bytes and then loses the connection, after which every operation that
// needs it fails until the next Connect. Of IIOGpib, Clear, GoToLocal, RemoteEnable,
// LocalLockout, RemoteState, SerialPoll, Trigger and WaitForSRQ act on the device
// (writes make it remote while remote enable is asserted, as on a bus); the bus and
// board members fail with E_NOTIMPL "Not Implemented". The initializer persists
// LogInterface, InstanceName, BufferSize, ReadTerminator, Timeout, WriteTerminator
// and Address, and Initialize connects to that Address.
//
// Thread-safe: any thread may call an object; exchanges with the instrument are
// serialised per object, and Close or Connect from another thread ends a read that
// is waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io_contract/interfaces.h"
#include "platform/automation/class_factory.h"
#include "simulator/instrument.h"
#include "simulator/models.h"

namespace zeta::sim {

// ---- the table of simulated instruments ---------------------------------------------

/// True for a usable instrument name: 1 to 64 ASCII letters, digits, '_', '-', '.'.
bool is_valid_instrument_name(std::string_view name) noexcept;

/// The named simulated instruments of this process. Thread-safe.
class SimInstrumentTable {
public:
    static SimInstrumentTable& instance();

    /// Makes a new instrument from config and enters it under name, replacing an
    /// entry of the same name (connections already open keep their instrument).
    /// Throws std::invalid_argument for a name is_valid_instrument_name refuses.
    std::shared_ptr<Instrument> create(std::string_view name, const InstrumentConfig& config = {});
    /// Enters an existing instrument under name (replacing as create does). Throws
    /// std::invalid_argument for a bad name or a null instrument.
    void add(std::string_view name, std::shared_ptr<Instrument> instrument);
    /// The instrument of a name (letter case ignored); null when there is none.
    std::shared_ptr<Instrument> find(std::string_view name) const;
    /// The instrument of a name; when absent and the name is a known model, a new
    /// instrument of that model (default configuration) entered under the model's
    /// name. Null otherwise.
    std::shared_ptr<Instrument> find_or_create_model(std::string_view name);
    /// True when find_or_create_model would give an instrument for name (it is
    /// entered, or it is a known model); makes nothing.
    bool can_open(std::string_view name) const;
    /// The spelling under which a name is entered; nothing when absent.
    std::optional<std::string> entered_name(std::string_view name) const;
    /// Removes an entry; false when there was none.
    bool remove(std::string_view name);
    /// Entered names in the order they were entered.
    std::vector<std::string> names() const;
    void clear();

private:
    SimInstrumentTable() = default;

    struct Entry {
        std::string name;
        std::shared_ptr<Instrument> instrument;
    };
    std::vector<Entry>::iterator locate(std::string_view name);
    std::vector<Entry>::const_iterator locate(std::string_view name) const;
    void enter(std::string_view name, std::shared_ptr<Instrument> instrument);

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

/// Creates a simulated instrument under name for the lifetime of this object and
/// removes it (when it is still the one entered) afterwards.
class ScopedSimInstrument {
public:
    explicit ScopedSimInstrument(std::string name, const InstrumentConfig& config = {});
    ~ScopedSimInstrument();
    ScopedSimInstrument(const ScopedSimInstrument&) = delete;
    ScopedSimInstrument& operator=(const ScopedSimInstrument&) = delete;

    const std::string& name() const noexcept { return name_; }
    /// "SIM::<name>".
    std::string address() const;
    const std::shared_ptr<Instrument>& instrument() const noexcept { return instrument_; }
    Instrument* operator->() const noexcept { return instrument_.get(); }

private:
    std::string name_;
    std::shared_ptr<Instrument> instrument_;
};

// ---- addresses -------------------------------------------------------------------

/// True when the address begins with the simulated prefix "SIM" (any case) followed
/// by "::", "*" or nothing: the texts the SIM kind answers for.
bool has_sim_prefix(std::string_view address) noexcept;
/// The instrument name of "SIM::<name>[::INSTR]"; nothing for any other text.
std::optional<std::string> parse_sim_address(std::string_view address);
/// "SIM::<name>".
std::string sim_address(std::string_view name);

// ---- the I/O object ----------------------------------------------------------------

inline constexpr automation::CLSID CLSID_SimIO = automation::Guid::literal("{B5FA12AB-1BFC-4F8C-813F-3FD5AF0A7498}");
inline constexpr std::string_view kSimIOProgId = "NvlIOSim.Simulated.1";
inline constexpr std::string_view kSimIOVersionIndependentProgId = "NvlIOSim.Simulated";
/// The interface type the object reports and the I/O manager's kind prefix.
inline constexpr std::u16string_view kSimInterfaceType = u"SIM";

/// Class factory creator of the I/O object (not aggregatable) and its class entry.
automation::HRESULT create_sim_io(automation::IUnknown* outer, const automation::Guid& riid, void** out) noexcept;
inline constexpr automation::ClassEntry kSimIOClass{CLSID_SimIO,
                                                    create_sim_io,
                                                    kSimIOProgId,
                                                    kSimIOVersionIndependentProgId,
                                                    "NvlIOSim Simulated Instrument I/O Class",
                                                    automation::ThreadingModel::Both};

/// Enters the I/O object's class in this process's local class table (so that it is
/// created by class identifier or program identifier) and the "SIM" kind in the I/O
/// manager's table (so that CreateIO("SIM::...") and FindInstruments("SIM*") reach
/// it). Safe to call more than once and from several threads; returns the first
/// failure of the registrations, with error information.
automation::HRESULT register_sim_io_classes() noexcept;

/// A new I/O object connected to address; null with the failure in *hr (and thread
/// error information) when it cannot be made or connected.
automation::ComPtr<io::IIO> connect_sim_io(std::string_view address, automation::HRESULT* hr = nullptr) noexcept;

/// The instrument behind a connected simulated I/O object (null for any other
/// object or when not connected); for tests that inspect the far side.
std::shared_ptr<Instrument> connected_instrument(io::IIO* io) noexcept;

}  // namespace zeta::sim
