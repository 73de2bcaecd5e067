// The bus tables: configuration, descriptors and their settings (ibdev, ibfind,
// ibonl, ibask, ibconfig, ibeos), the status bits a call reports, time limits and
// the abortable wait that every blocking call uses.
#include "simulator/gpib/bus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "simulator/gpib/sim_gpib.h"

namespace zeta::sim::gpib {

namespace {

// Device descriptors start above the board numbers, which resolve treats as descriptors of the
// boards themselves, so the two ranges can't overlap.
constexpr int kFirstDeviceUd = 32;
constexpr int kMaxDevices = 1024;
// The longest single sleep in Bus::wait, and so roughly how late an abort or a met condition is
// noticed.
constexpr auto kPoll = std::chrono::milliseconds(1);

// Indexed directly by the tmo code, in microseconds: entry 11 is 1000000, which is one second. The
// order must follow the codes from TNONE up to T1000s.
constexpr std::int64_t kLimitMicroseconds[] = {0,      10,      30,      100,      300,      1000,
                                               3000,   10000,   30000,   100000,   300000,   1000000,
                                               3000000, 10000000, 30000000, 100000000, 300000000, 1000000000};

// The settings a descriptor uses: a device's own or, for a board descriptor, the board's.
Settings& settings_of(Board& b, Descriptor* d) { return d ? d->settings : b.settings; }

// Drops REN: every device returns to local and lockout ends.
void release_ren(Board& b, std::vector<Effect>& effects) {
    // Does nothing when REN is already off, so no effects are queued twice. Otherwise effects are
    // only collected here; callers run them through apply_effects once the board mutex is
    // released. The unlock is needed beside the local because Effect::local by itself keeps a
    // lockout in force.
    if (!b.ren) return;
    b.ren = false;
    b.lockout = false;
    for (const auto& d : b.devices) {
        effects.push_back({d->instrument, Effect::local});
        effects.push_back({d->instrument, Effect::unlock});
    }
}

// Returns nullopt only when the file can't be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// A code out of range gives 0, the same value as TNONE, so a caller that must tell "no limit"
// apart has to test for TNONE first, as Bus::limit does.
std::int64_t limit_microseconds(int tmo) {
    if (tmo < 0 || tmo > T1000s) return 0;
    return kLimitMicroseconds[tmo];
}

// ---- status ----------------------------------------------------------------------------

StatusProbe probe(const Board& b, const Descriptor* desc) {
    // Takes a snapshot of the board while the caller holds its mutex. Instruments are only noted
    // here, not queried; finish asks them for their state later, without needing the board again.
    StatusProbe sp;
    if (b.cic) sp.bits |= CIC;
    if (b.atn) sp.bits |= ATN;
    if (b.tacs) sp.bits |= TACS;
    if (b.lacs) sp.bits |= LACS;
    if (desc) {
        sp.board_level = false;
        // A descriptor may name an address where no device sits. The probe then has no instrument,
        // and finish returns the board bits alone.
        if (auto d = b.device_at(desc->pad, desc->sad)) sp.device = d->instrument;
    } else {
        // For a board, REM and LOK come from its own REN and lockout flags. For a device
        // descriptor, finish reads them from the instrument instead.
        if (b.ren) sp.bits |= REM;
        if (b.ren && b.lockout) sp.bits |= LOK;
        sp.all.reserve(b.devices.size());
        for (const auto& d : b.devices) sp.all.push_back(d->instrument);
    }
    return sp;
}

// Adds what the instruments report at the moment of this call to the bits that probe saved. A
// board reports SRQI if at least one instrument requests service, so the search stops at the
// first; a device descriptor reports RQS for its own instrument only.
int StatusProbe::finish() const {
    int sta = bits;
    if (board_level) {
        for (const auto& i : all)
            if (i->service_request()) {
                sta |= SRQI;
                break;
            }
    } else if (device) {
        if (device->service_request()) sta |= RQS;
        if (device->remote()) sta |= REM;
        if (device->local_lockout()) sta |= LOK;
    }
    return sta;
}

// Runs the effects in list order, which matters: a local followed by an unlock ends with lockout
// off, since the local case first restores whatever lockout it found.
void apply_effects(const std::vector<Effect>& effects) {
    for (const Effect& e : effects) {
        Instrument& i = *e.instrument;
        switch (e.kind) {
        case Effect::remote: i.set_remote(true); break;
        case Effect::local: {
            // Going to local keeps a lockout in force (local with lockout state).
            const bool locked = i.local_lockout();
            i.set_remote(false);
            if (locked) i.set_local_lockout(true);
            break;
        }
        case Effect::lockout: i.set_local_lockout(true); break;
        case Effect::unlock: i.set_local_lockout(false); break;
        case Effect::clear: i.device_clear(); break;
        case Effect::trigger: i.trigger(); break;
        }
    }
}

// ---- abort and wait ------------------------------------------------------------------------

AbortScope::AbortScope(Bus& bus) : bus_(bus) {
    // The scope registers the address of its own flag, so it must stay in place for its whole
    // life. Registration and removal take the same mutex as abort_all, which therefore can't write
    // to a flag whose scope has ended.
    std::lock_guard lk(bus_.abort_mutex_);
    bus_.aborts_.insert(&flag_);
}

AbortScope::~AbortScope() {
    std::lock_guard lk(bus_.abort_mutex_);
    bus_.aborts_.erase(&flag_);
}

// Reaches just the scopes registered at this moment. It only raises their flags; each waiting call
// notices at its next poll and returns by itself.
void Bus::abort_all() {
    std::lock_guard lk(abort_mutex_);
    for (auto* f : aborts_) f->store(true);
}

// Returns nullopt for "wait without limit". Otherwise the table value is scaled: code 11 at a time
// scale of 0.5 gives 1000000 * 1000 * 0.5 = 500000000 ns. The longest code at scale 1000 gives
// 1e15 ns, well within 64 bits.
std::optional<std::chrono::nanoseconds> Bus::limit(int tmo) const {
    if (tmo == TNONE) return std::nullopt;
    const double ns = static_cast<double>(limit_microseconds(tmo)) * 1000.0 * time_scale();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(ns)));
}

// Returns true only when pred holds; an abort and an expired limit both give false, so a caller
// that needs to know which must ask the scope. With an empty pred this is a plain abortable sleep
// that ends in false.
bool Bus::wait(const std::optional<std::chrono::nanoseconds>& lim, const AbortScope& abort,
               const std::function<bool()>& pred) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = lim ? Clock::now() + *lim : Clock::time_point::max();
    for (;;) {
        // The condition is tested before the abort flag and the clock, so a result that is already
        // there wins over both, and a limit of zero still gets one test.
        if (pred && pred()) return true;
        if (abort.aborted()) return false;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        // The last sleep is cut to the time left, so a limit that isn't a whole number of polls is
        // not rounded up to the next one.
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kPoll));
    }
}

// ---- configuration ---------------------------------------------------------------------------

Bus& Bus::instance() {
    static Bus bus;
    return bus;
}

// A bad configuration doesn't stop construction: reset has then applied an empty one, so later
// calls that name a board get ENEB.
Bus::Bus() {
    if (auto problem = reset())
        std::fprintf(stderr, "zeta_sim_gpib: %s; the simulated bus has no boards\n", problem->c_str());
}

Bus::~Bus() {
    // Blocked calls are told to stop before the tables are emptied. The boards are swapped into a
    // local declared outside the locked block, so this function's references to them are dropped
    // after the mutex is released.
    abort_all();
    std::array<std::shared_ptr<Board>, kBoardCount> boards;
    {
        std::lock_guard lk(mutex_);
        boards.swap(boards_);
        descriptors_.clear();
    }
}

// Replaces the whole bus. The new boards and instruments are built first, so an exception while
// building leaves the current tables untouched. Each device must name a board listed in
// config.boards, because its slot is used without a check.
void Bus::apply(const BusConfig& config) {
    std::array<std::shared_ptr<Board>, kBoardCount> fresh{};
    for (const BoardConfig& b : config.boards) fresh[static_cast<std::size_t>(b.index)] = std::make_shared<Board>(b);
    for (const DeviceConfig& d : config.devices) {
        auto dev = std::make_shared<Device>();
        dev->pad = d.pad;
        dev->sad = d.sad;
        dev->instrument = Instrument::create(d.instrument);
        fresh[static_cast<std::size_t>(d.board)]->devices.push_back(std::move(dev));
    }
    if (config.time_scale) set_time_scale(*config.time_scale);
    std::map<int, std::shared_ptr<Descriptor>> closed;
    {
        // Boards and descriptors change under one lock, so resolve can't pair a new board with an
        // old descriptor. Calls already under way hold shared pointers to the old board, which
        // stays valid until they finish; the abort that follows makes their waits end.
        std::lock_guard lk(mutex_);
        fresh.swap(boards_);
        closed.swap(descriptors_);
    }
    abort_all();
    // The old boards and their instruments go here, outside the lock.
}

// Rebuilds the bus from the environment and returns the problem, if there was one. A ConfigError
// in the settings discards all of them, and the empty configuration is still applied, so earlier
// boards and descriptors go in either case.
std::optional<std::string> Bus::reset() {
    // Set first because apply changes the scale only when the configuration has one; without this,
    // the scale of an earlier configuration would remain.
    set_time_scale(1.0);
    BusConfig config;
    std::optional<std::string> problem;
    try {
        const char* text = std::getenv("ZETA_SIM_GPIB_CONFIG");
        const char* path = std::getenv("ZETA_SIM_GPIB_CONFIG_FILE");
        // No statement starts with '/' or '.', so such a value names a file.
        if (text && (*text == '/' || *text == '.')) {
            path = text;
            text = nullptr;
        }
        // Inline text takes precedence over the file variable, and an empty value counts as unset.
        // With neither given, the default configuration is used.
        if (text && *text) {
            try {
                config = parse_config(text);
            } catch (const ConfigError& e) {
                throw ConfigError(fmt::format("ZETA_SIM_GPIB_CONFIG {}", e.what()));
            }
        } else if (path && *path) {
            const auto contents = read_file(path);
            if (!contents) throw ConfigError(fmt::format("cannot read the configuration file {}", path));
            try {
                config = parse_config(*contents);
            } catch (const ConfigError& e) {
                throw ConfigError(fmt::format("{} {}", path, e.what()));
            }
        } else {
            config = default_config();
        }
        if (const char* scale = std::getenv("ZETA_SIM_GPIB_TIME_SCALE"); scale && *scale) {
            try {
                // Wrapping the value in a time_scale statement gives it the same syntax and range
                // checks as the configuration text. It replaces a scale set there.
                config.time_scale = parse_config(std::string("time_scale ") + scale).time_scale;
            } catch (const ConfigError&) {
                throw ConfigError(fmt::format("ZETA_SIM_GPIB_TIME_SCALE \"{}\" is not a number from 0 to 1000", scale));
            }
        }
    } catch (const ConfigError& e) {
        problem = e.what();
        config = BusConfig{};
    }
    apply(config);
    return problem;
}

// Creates the board if its slot is empty, otherwise changes it in place, which keeps its devices
// and open descriptors.
void Bus::configure_board(int board, int pad, bool system_controller) {
    if (board < 0 || board >= kBoardCount) throw ConfigError(fmt::format("board number {} is not 0 to 9", board));
    if (pad < 0 || pad > kMaxPad) throw ConfigError(fmt::format("primary address {} is not 0 to 30", pad));
    std::shared_ptr<Board> b = board_at(board);
    if (!b) {
        auto made = std::make_shared<Board>(BoardConfig{board, pad, system_controller});
        std::lock_guard lk(mutex_);
        // The slot is looked at again because the mutex was free while the new board was built. If
        // another thread filled it meanwhile, that board is updated instead and the one made here
        // is dropped.
        if (!boards_[static_cast<std::size_t>(board)]) {
            boards_[static_cast<std::size_t>(board)] = std::move(made);
            return;
        }
        b = boards_[static_cast<std::size_t>(board)];
    }
    std::vector<Effect> effects;
    {
        std::lock_guard lk(b->mutex);
        // The address check comes before any change, so a refused call leaves the board as it was.
        for (const auto& d : b->devices)
            if (d->pad == pad)
                throw ConfigError(fmt::format("board {} has a device at primary address {}", board, pad));
        b->pad = pad;
        if (b->system_controller != system_controller) {
            b->system_controller = system_controller;
            // Controller-in-charge follows the system controller role when that role changes. A
            // board that loses the role also drops REN; the effects on its instruments run after
            // the lock ends.
            b->cic = system_controller;
            if (!system_controller) release_ren(*b, effects);
        }
    }
    apply_effects(effects);
}

void Bus::remove_board(int board) {
    std::shared_ptr<Board> gone;
    // Both locals outlive the locked block, so the board and its descriptors are released after
    // the bus mutex is free.
    std::vector<std::shared_ptr<Descriptor>> closed;
    {
        std::lock_guard lk(mutex_);
        if (board < 0 || board >= kBoardCount || !boards_[static_cast<std::size_t>(board)])
            throw ConfigError(fmt::format("there is no board {}", board));
        gone.swap(boards_[static_cast<std::size_t>(board)]);
        for (auto it = descriptors_.begin(); it != descriptors_.end();) {
            if (it->second->board == gone) {
                closed.push_back(it->second);
                it = descriptors_.erase(it);
            } else {
                ++it;
            }
        }
    }
    abort_all();
}

// Adds an instrument under rules that keep addresses unambiguous. A primary address holds either
// one device with sad 0 or several with different secondary addresses: pad 5 with sad 96 and sad
// 97 can coexist, but sad 0 at pad 5 is then refused.
void Bus::attach(int board, int pad, int sad, std::shared_ptr<Instrument> instrument) {
    if (!instrument) throw ConfigError("no instrument given");
    if (pad < 0 || pad > kMaxPad) throw ConfigError(fmt::format("primary address {} is not 0 to 30", pad));
    if (!valid_sad(sad)) throw ConfigError(fmt::format("sad {} is not 0 (none) or 96 to 126", sad));
    std::shared_ptr<Board> b = board_at(board);
    if (!b) throw ConfigError(fmt::format("there is no board {}", board));
    std::lock_guard lk(b->mutex);
    if (b->pad == pad)
        throw ConfigError(fmt::format("primary address {} is the address of board {} itself", pad, board));
    for (const auto& d : b->devices) {
        if (d->pad != pad) continue;
        if (d->sad == sad) throw ConfigError(fmt::format("board {} already has a device at that address", board));
        if (d->sad == 0 || sad == 0)
            throw ConfigError(fmt::format("primary address {} on board {} cannot hold devices both with and without "
                                          "a secondary address",
                                          pad, board));
    }
    auto dev = std::make_shared<Device>();
    dev->pad = pad;
    dev->sad = sad;
    dev->instrument = std::move(instrument);
    b->devices.push_back(std::move(dev));
}

std::shared_ptr<Instrument> Bus::instrument(int board, int pad, int sad) const {
    std::shared_ptr<Board> b = board_at(board);
    if (!b) return nullptr;
    std::lock_guard lk(b->mutex);
    for (const auto& d : b->devices)
        if (d->pad == pad && d->sad == sad) return d->instrument;
    return nullptr;
}

void Bus::detach(int board, int pad, int sad) {
    std::shared_ptr<Board> b = board_at(board);
    if (!b) throw ConfigError(fmt::format("there is no board {}", board));
    // Declared before the lock guard, so it is destroyed after it. If this is the last reference
    // to the device, its destruction runs with the board mutex free.
    std::shared_ptr<Device> gone;
    std::lock_guard lk(b->mutex);
    auto it = std::find_if(b->devices.begin(), b->devices.end(),
                           [&](const auto& d) { return d->pad == pad && d->sad == sad; });
    if (it == b->devices.end())
        throw ConfigError(fmt::format("board {} has no device at primary address {} sad {}", board, pad, sad));
    gone = *it;
    b->devices.erase(it);
}

int Bus::open_descriptors() const {
    std::lock_guard lk(mutex_);
    return static_cast<int>(descriptors_.size());
}

// The shared pointer keeps the board usable even if remove_board or apply takes it out of the
// table straight afterwards. An index out of range gives null, the same as an empty slot.
std::shared_ptr<Board> Bus::board_at(int index) const {
    if (index < 0 || index >= kBoardCount) return nullptr;
    std::lock_guard lk(mutex_);
    return boards_[static_cast<std::size_t>(index)];
}

// Turns a descriptor number into a board and, for a device, its descriptor. Numbers 0 to 9 mean
// the boards; others must be in the table, so 10 to 31, which ibdev doesn't hand out, give EDVR.
// Callers test error >= 0, as success leaves it negative.
Target Bus::resolve(int ud) const {
    Target t;
    if (ud >= 0 && ud < kBoardCount) {
        t.board = board_at(ud);
        if (!t.board) t.error = ENEB;
        return t;
    }
    std::lock_guard lk(mutex_);
    auto it = descriptors_.find(ud);
    if (it == descriptors_.end()) {
        t.error = EDVR;
        return t;
    }
    t.device = it->second;
    t.board = it->second->board;
    return t;
}

// ---- descriptors ------------------------------------------------------------------------------

Outcome Bus::ibdev(int board, int pad, int sad, int tmo, int eot, int eos) {
    // A missing board is reported before the other arguments are checked, and as a bare error,
    // since there is no board to take status bits from.
    std::shared_ptr<Board> b = board_at(board);
    if (!b) return bare_error(ENEB);
    auto desc = std::make_shared<Descriptor>();
    desc->board = b;
    desc->pad = pad;
    desc->sad = sad;
    desc->settings.tmo = tmo;
    desc->settings.eot = eot != 0;
    desc->settings.eos = eos;
    // The opening values are kept so that ibonl can put them back after ibconfig or ibeos has
    // changed them.
    desc->initial = desc->settings;
    StatusProbe sp;
    {
        std::lock_guard lk(b->mutex);
        sp = probe(*b, desc.get());
    }
    // The mask admits the end-of-string byte in the low eight bits and the mode bits 0x400, 0x800
    // and 0x1000; a value with another bit set is refused. Whether a device exists at the address
    // is not checked, so opening an empty address succeeds.
    if (pad < 0 || pad > kMaxPad || !valid_sad(sad) || tmo < TNONE || tmo > T1000s || (eos & ~0x1CFF) != 0)
        return failed(sp, EARG);
    {
        std::lock_guard lk(mutex_);
        // The map is ordered by number, so the first gap is the lowest free one: with 32, 33 and
        // 35 in use, the loop stops at 35 and 34 is given out. Search and insertion share one
        // lock, so two threads can't get the same number.
        int ud = kFirstDeviceUd;
        for (const auto& [used, d] : descriptors_) {
            if (used != ud) break;
            ++ud;
        }
        if (ud >= kFirstDeviceUd + kMaxDevices) return failed(sp, EDVR);
        desc->ud = ud;
        descriptors_.emplace(ud, desc);
    }
    Outcome o = completed(sp);
    o.ud = desc->ud;
    return o;
}

// Accepts "gpib" followed by a number and returns the board number as the descriptor. Letter case
// is ignored unless exact is set, when a capital letter gives EDVR. A malformed name also gives
// EDVR, but a well-formed one without a board gives ENEB.
Outcome Bus::ibfind(const char* name, bool exact) {
    if (!name) return bare_error(EARG);
    const std::string_view text(name);
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    std::string word;
    for (char c : text) word.push_back(lower(c));
    if (exact && word != text) return bare_error(EDVR);
    if (word.size() < 5 || word.compare(0, 4, "gpib") != 0) return bare_error(EDVR);
    int index = 0;
    for (std::size_t i = 4; i < word.size(); ++i) {
        // The bound is tested before each digit is added, so index can't pass 999 and a long
        // string of digits can't overflow it. Leading zeros are allowed: "gpib007" gives 7.
        if (word[i] < '0' || word[i] > '9' || index > 99) return bare_error(EDVR);
        index = index * 10 + (word[i] - '0');
    }
    std::shared_ptr<Board> b = board_at(index);
    if (!b) return bare_error(ENEB);
    StatusProbe sp;
    {
        std::lock_guard lk(b->mutex);
        // Finding a board also puts its settings back to their initial values, so changes made
        // earlier through its descriptor are lost.
        b->settings = b->initial;
        sp = probe(*b, nullptr);
    }
    Outcome o = completed(sp);
    o.ud = index;
    return o;
}

// Restores the initial settings whatever the value of online. Zero also closes a device
// descriptor, while a board stays in the table. The status is taken before either step, while the
// descriptor is still at hand.
Outcome Bus::ibonl(int ud, int online) {
    Target t = resolve(ud);
    if (t.error >= 0) return bare_error(t.error);
    StatusProbe sp;
    {
        std::lock_guard lk(t.board->mutex);
        sp = probe(*t.board, t.device.get());
        if (t.device) t.device->settings = t.device->initial;
        else t.board->settings = t.board->initial;
    }
    if (t.device && online == 0) {
        std::lock_guard lk(mutex_);
        descriptors_.erase(ud);
    }
    return completed(sp);
}

Outcome Bus::ibeos(int ud, int eos) {
    Target t = resolve(ud);
    if (t.error >= 0) return bare_error(t.error);
    std::lock_guard lk(t.board->mutex);
    StatusProbe sp = probe(*t.board, t.device.get());
    if ((eos & ~0x1CFF) != 0) return failed(sp, EARG);
    Settings& s = settings_of(*t.board, t.device.get());
    Outcome o = completed(sp);
    // On success err carries the previous eos value, not an error code. A refused value returns
    // earlier and changes nothing.
    o.err = s.eos;
    s.eos = eos;
    return o;
}

// Changes one option and, on success, returns its previous value in err. The local err stays at -1
// unless a case refuses the value, and a refusing case leaves the setting as it was.
Outcome Bus::ibconfig(int ud, int option, int value) {
    Target t = resolve(ud);
    if (t.error >= 0) return bare_error(t.error);
    Board& b = *t.board;
    Descriptor* d = t.device.get();
    std::vector<Effect> effects;
    std::unique_lock lk(b.mutex);
    Settings& s = settings_of(b, d);
    int previous = 0;
    int err = -1;
    // Changes one mode bit of eos and leaves the end-of-string byte and the other bits alone. The
    // previous value is reported as 0 or 1, not as the bit itself.
    const auto flag = [&](int bit) {
        previous = (s.eos & bit) ? 1 : 0;
        s.eos = value ? (s.eos | bit) : (s.eos & ~bit);
    };
    switch (option) {
    case IbcPAD:
        if (value < 0 || value > kMaxPad) {
            err = EARG;
        } else if (d) {
            // This only points the descriptor at another address; the simulated device itself
            // doesn't move.
            previous = d->pad;
            d->pad = value;
        } else if (std::any_of(b.devices.begin(), b.devices.end(),
                               [&](const auto& dev) { return dev->pad == value; })) {
            err = EARG;  // the board cannot take the address of one of its devices
        } else {
            previous = b.pad;
            b.pad = value;
        }
        break;
    case IbcSAD:
        if (!valid_sad(value)) {
            err = EARG;
        } else if (d) {
            previous = d->sad;
            d->sad = value;
        } else {
            previous = b.sad;
            b.sad = value;
        }
        break;
    case IbcTMO:
        if (value < TNONE || value > T1000s) err = EARG;
        else previous = std::exchange(s.tmo, value);
        break;
    case IbcEOT: previous = std::exchange(s.eot, value != 0) ? 1 : 0; break;
    case IbcREADDR: previous = std::exchange(s.readdr, value != 0) ? 1 : 0; break;
    case IbcEOSrd: flag(REOS); break;
    case IbcEOSwrt: flag(XEOS); break;
    case IbcEOScmp: flag(BIN); break;
    case IbcEOSchar:
        if (value < 0 || value > 0xFF) {
            err = EARG;
        } else {
            previous = s.eos & 0xFF;
            // Replaces the low byte and keeps the mode bits: with eos 0x40A and value 0x0D the
            // result is 0x40D, and previous is 10.
            s.eos = (s.eos & ~0xFF) | value;
        }
        break;
    case IbcSPollTime:
        if (value < TNONE || value > T1000s) err = EARG;
        else previous = std::exchange(s.spoll_tmo, value);
        break;
    case IbcEndBitIsNormal: previous = std::exchange(s.end_bit_normal, value != 0) ? 1 : 0; break;
    case IbcUnAddr: previous = std::exchange(s.unaddr, value != 0) ? 1 : 0; break;
    // This option, the system controller role, REN, timing and the stored options belong to the
    // board. Setting them through a device descriptor changes them for all users of that board.
    case IbcAUTOPOLL: previous = std::exchange(b.autopoll, value != 0 ? 1 : 0); break;
    case IbcSC:
        previous = b.system_controller ? 1 : 0;
        b.system_controller = value != 0;
        if (!b.system_controller) release_ren(b, effects);
        break;
    case IbcSRE:
        // Only the system controller may drive REN, so other boards get ESAC, both for turning it
        // on and for turning it off.
        if (!b.system_controller) {
            err = ESAC;
        } else {
            previous = b.ren ? 1 : 0;
            if (value) b.ren = true;
            else release_ren(b, effects);
        }
        break;
    case IbcTIMING:
        if (value < 1 || value > 3) err = EARG;
        else previous = std::exchange(b.timing, value);
        break;
    case IbcPPC: case IbcCICPROT: case IbcIRQ: case IbcPP2: case IbcDMA: {
        // An option set for the first time starts from 0, so previous is 0 then, matching what
        // ibask reports for an option that was never set.
        auto [it, fresh] = b.stored_options.emplace(option, 0);
        previous = std::exchange(it->second, value);
        break;
    }
    default: err = EARG; break;
    }
    // Probed after the change, so a board's status already shows the new REN state. The lock is
    // then released before the effects call into the instruments, which keeps instrument code from
    // running under the board mutex.
    StatusProbe sp = probe(b, d);
    lk.unlock();
    apply_effects(effects);
    if (err >= 0) return failed(sp, err);
    Outcome o = completed(sp);
    o.err = previous;
    return o;
}

// The reading counterpart of ibconfig. The answer is built in a local and stored at the end, so a
// failed call, including one with an unknown option, leaves the caller's variable untouched.
Outcome Bus::ibask(int ud, int option, int* value) {
    Target t = resolve(ud);
    if (t.error >= 0) return bare_error(t.error);
    Board& b = *t.board;
    Descriptor* d = t.device.get();
    std::lock_guard lk(b.mutex);
    StatusProbe sp = probe(b, d);
    if (!value) return failed(sp, EARG);
    const Settings& s = settings_of(b, d);
    int v = 0;
    switch (option) {
    case IbcPAD: v = d ? d->pad : b.pad; break;
    case IbcSAD: v = d ? d->sad : b.sad; break;
    case IbcTMO: v = s.tmo; break;
    case IbcEOT: v = s.eot ? 1 : 0; break;
    case IbcREADDR: v = s.readdr ? 1 : 0; break;
    case IbcEOSrd: v = (s.eos & REOS) ? 1 : 0; break;
    case IbcEOSwrt: v = (s.eos & XEOS) ? 1 : 0; break;
    case IbcEOScmp: v = (s.eos & BIN) ? 1 : 0; break;
    case IbcEOSchar: v = s.eos & 0xFF; break;
    case IbcSPollTime: v = s.spoll_tmo; break;
    case IbcEndBitIsNormal: v = s.end_bit_normal ? 1 : 0; break;
    case IbcUnAddr: v = s.unaddr ? 1 : 0; break;
    case IbcAUTOPOLL: v = b.autopoll; break;
    case IbcSC: v = b.system_controller ? 1 : 0; break;
    case IbcSRE: v = b.ren ? 1 : 0; break;
    case IbcTIMING: v = b.timing; break;
    case IbcPPC: case IbcCICPROT: case IbcIRQ: case IbcPP2: case IbcDMA: {
        // Uses find rather than emplace, so asking doesn't add an entry to the table.
        auto it = b.stored_options.find(option);
        v = it == b.stored_options.end() ? 0 : it->second;
        break;
    }
    // For a device descriptor this is the number of the board it was opened on.
    case IbaBNAME: v = b.index; break;
    default: return failed(sp, EARG);
    }
    *value = v;
    return completed(sp);
}

}  // namespace zeta::sim::gpib
