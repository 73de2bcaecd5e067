// The process's named simulated instruments and the SIM address form.
#include <algorithm>
#include <stdexcept>

#include "platform/automation/bstr.h"
#include "simulator/sim_io/sim_io.h"

namespace zeta::sim {

namespace {

// Counted in bytes and inclusive: a 64-character name passes, a 65-character one is refused.
constexpr std::size_t kMaxNameLength = 64;

// Spelled-out ASCII ranges keep the answer independent of the locale. Leaving out ':' lets
// parse_sim_address treat "::" as the end of a name, and leaving out '*' and '?' keeps wildcards
// out of entered names.
bool name_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && automation::equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

/// The spelling of a known model that matches name without regard to case.
std::optional<std::string_view> known_model_name(std::string_view name) {
    for (const ModelFacts& m : known_models())
        if (automation::equals_ignore_case(m.name, name)) return m.name;
    return std::nullopt;
}

}  // namespace

bool is_valid_instrument_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    return std::all_of(name.begin(), name.end(), name_char);
}

// ---- table ----

SimInstrumentTable& SimInstrumentTable::instance() {
    // Built on first use, with thread-safe initialisation by the language. A ScopedSimInstrument
    // calls instance() in its constructor, so the table is complete before it and a static one is
    // destroyed ahead of the table.
    static SimInstrumentTable table;
    return table;
}

// Call with mutex_ held and finish with the iterator before unlocking, since a push_back or erase
// can invalidate it. At most one entry can match, because additions look the name up first under
// the same lock.
std::vector<SimInstrumentTable::Entry>::iterator SimInstrumentTable::locate(std::string_view name) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return automation::equals_ignore_case(e.name, name); });
}

std::vector<SimInstrumentTable::Entry>::const_iterator SimInstrumentTable::locate(std::string_view name) const {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return automation::equals_ignore_case(e.name, name); });
}

void SimInstrumentTable::enter(std::string_view name, std::shared_ptr<Instrument> instrument) {
    // Caller holds the lock. A replaced entry keeps its place in the listing order.
    auto it = locate(name);
    if (it != entries_.end()) {
        // The spelling is replaced too: entering "Bench1" over "bench1" leaves one entry, which
        // names() and entered_name() then report as "Bench1".
        it->name = std::string(name);
        it->instrument = std::move(instrument);
    } else {
        entries_.push_back({std::string(name), std::move(instrument)});
    }
}

std::shared_ptr<Instrument> SimInstrumentTable::create(std::string_view name, const InstrumentConfig& config) {
    if (!is_valid_instrument_name(name))
        throw std::invalid_argument("simulated instrument name \"" + std::string(name) +
                                    "\" must be 1 to 64 letters, digits, '_', '-' or '.'");
    // Built before the lock is taken, so a slow or throwing construction neither blocks other
    // callers nor disturbs an existing entry.
    std::shared_ptr<Instrument> instrument = Instrument::create(config);
    std::lock_guard lock(mutex_);
    enter(name, instrument);
    return instrument;
}

void SimInstrumentTable::add(std::string_view name, std::shared_ptr<Instrument> instrument) {
    if (!is_valid_instrument_name(name))
        throw std::invalid_argument("simulated instrument name \"" + std::string(name) +
                                    "\" must be 1 to 64 letters, digits, '_', '-' or '.'");
    // A null entry would be indistinguishable from an absent one, as find() reports absence by
    // null and can_open() relies on that.
    if (!instrument) throw std::invalid_argument("no simulated instrument given for \"" + std::string(name) + "\"");
    std::lock_guard lock(mutex_);
    enter(name, std::move(instrument));
}

std::shared_ptr<Instrument> SimInstrumentTable::find(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = locate(name);
    // The shared_ptr is copied under the lock, so the caller's instrument stays alive even if the
    // entry is removed or replaced afterwards.
    return it == entries_.end() ? nullptr : it->instrument;
}

std::shared_ptr<Instrument> SimInstrumentTable::find_or_create_model(std::string_view name) {
    {
        std::lock_guard lock(mutex_);
        auto it = locate(name);
        if (it != entries_.end()) return it->instrument;
    }
    const std::optional<std::string_view> model = known_model_name(name);
    if (!model) return nullptr;
    // Made outside the lock (an instrument may start threads); a racing caller that
    // entered the model first wins, so every client of one name shares one device.
    std::shared_ptr<Instrument> made = Instrument::create(config_for_model(*model));
    std::lock_guard lock(mutex_);
    // The lookup is repeated because the lock was released during construction. If another
    // caller's entry is found, the spare instrument is destroyed only after unlocking, since made
    // is declared before lock.
    auto it = locate(*model);
    if (it != entries_.end()) return it->instrument;
    entries_.push_back({std::string(*model), made});
    return made;
}

bool SimInstrumentTable::can_open(std::string_view name) const {
    // find() locks and unlocks by itself. The mutex is not recursive, so this must not be called
    // with it held.
    if (find(name)) return true;
    return known_model_name(name).has_value();
}

std::optional<std::string> SimInstrumentTable::entered_name(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = locate(name);
    if (it == entries_.end()) return std::nullopt;
    return it->name;
}

bool SimInstrumentTable::remove(std::string_view name) {
    std::shared_ptr<Instrument> dropped;  // released after the lock
    std::lock_guard lock(mutex_);
    auto it = locate(name);
    if (it == entries_.end()) return false;
    dropped = std::move(it->instrument);
    entries_.erase(it);
    return true;
}

std::vector<std::string> SimInstrumentTable::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    // Copies the names, so callers such as find_addresses can walk the list without holding the
    // lock.
    for (const Entry& e : entries_) out.push_back(e.name);
    return out;
}

void SimInstrumentTable::clear() {
    // Declared before the lock, so the swapped-out instruments are released after the mutex, as
    // locals are destroyed in reverse order.
    std::vector<Entry> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
}

// ---- scoped instrument ----

ScopedSimInstrument::ScopedSimInstrument(std::string name, const InstrumentConfig& config)
    : name_(std::move(name)), instrument_(SimInstrumentTable::instance().create(name_, config)) {}

ScopedSimInstrument::~ScopedSimInstrument() {
    SimInstrumentTable& table = SimInstrumentTable::instance();
    // Another test may have replaced the entry; leave that one alone.
    if (table.find(name_) == instrument_) table.remove(name_);
}

std::string ScopedSimInstrument::address() const { return sim_address(name_); }

// ---- addresses ----

bool has_sim_prefix(std::string_view address) noexcept {
    if (!starts_with_ignore_case(address, "SIM")) return false;
    const std::string_view rest = address.substr(3);
    // "SIM", "sim*" and "SIM::x" pass; "SIMPLE" and "SIM:x" do not.
    return rest.empty() || rest.front() == '*' || rest.starts_with("::");
}

std::optional<std::string> parse_sim_address(std::string_view address) {
    if (!starts_with_ignore_case(address, "SIM::")) return std::nullopt;
    std::string_view name = address.substr(5);
    // For "SIM::bench1::INSTR" the remainder is "bench1::INSTR", the separator is at 6 and the
    // tail from 8 is "INSTR". The first "::" counts, so "SIM::a::b::INSTR" fails on its tail
    // "b::INSTR".
    const std::size_t sep = name.find("::");
    if (sep != std::string_view::npos) {
        if (!automation::equals_ignore_case(name.substr(sep + 2), "INSTR")) return std::nullopt;
        name = name.substr(0, sep);
    }
    // Also refuses the empty name of a bare "SIM::" and a stray single colon, as in "SIM::a:b".
    if (!is_valid_instrument_name(name)) return std::nullopt;
    return std::string(name);
}

// Does not check the name; parse_sim_address gives it back only if it is a valid one.
std::string sim_address(std::string_view name) { return "SIM::" + std::string(name); }

}  // namespace zeta::sim
