// The analyzer's command set: one table entry per header, its handlers below.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "simulator/command_table.h"
#include "simulator/screen_metafile.h"
#include "simulator/state_file.h"

namespace zeta::sim::detail {

namespace {

// Turns the false with which the analyzer's setters refuse a value into an error, so that a
// refusal is not lost.
void check(bool in_range) {
    if (!in_range) throw ScpiError{-222};
}

// Keeps a negative lower frequency limit out of the presets of start, centre and span, while MIN
// still reports the limit itself.
double preset_start(const Analyzer& a) { return std::max(0.0, a.min_frequency()); }

// ---- numeric settings ---------------------------------------------------------------------

// A setting with a number: how to read and write it, its range and preset value,
// and its value one step UP or DOWN. Levels are in dBm here.
struct NumericSetting {
    // Selects the suffixes Call::number accepts; for a level it also switches on the unit
    // conversion in set_numeric and query_numeric.
    UnitKind kind;
    double (*get)(const Analyzer&);
    // Returns false to refuse a value. This is the range check that counts: set_numeric does not
    // compare a number with min and max, which serve the MIN and MAX keywords.
    bool (*set)(Analyzer&, double);
    double (*min)(const Analyzer&);
    double (*max)(const Analyzer&);
    double (*def)(const Analyzer&);
    // Computes the new value without applying it; direction is 1 or -1. The result still goes
    // through set, which may refuse it.
    double (*step)(const Analyzer&, int direction);
};

// Scales value in place to the base unit and returns that unit: 20 with MV becomes 0.02 volt. Here
// a leading M is milli throughout. The decibel units have factor 1, because they are converted
// later by unit_to_dbm.
AmplitudeUnit level_suffix_unit(const std::string& suffix, double& value) {
    struct Entry {
        std::string_view suffix;
        AmplitudeUnit unit;
        double factor;
    };
    static constexpr Entry kUnits[] = {
        {"DBM", AmplitudeUnit::dbm, 1},     {"DBMV", AmplitudeUnit::dbmv, 1}, {"DBUV", AmplitudeUnit::dbuv, 1},
        {"DBUA", AmplitudeUnit::dbua, 1},   {"V", AmplitudeUnit::volt, 1},    {"MV", AmplitudeUnit::volt, 1e-3},
        {"UV", AmplitudeUnit::volt, 1e-6},  {"W", AmplitudeUnit::watt, 1},    {"MW", AmplitudeUnit::watt, 1e-3},
        {"UW", AmplitudeUnit::watt, 1e-6},  {"NW", AmplitudeUnit::watt, 1e-9}, {"A", AmplitudeUnit::ampere, 1},
        {"MA", AmplitudeUnit::ampere, 1e-3}, {"UA", AmplitudeUnit::ampere, 1e-6}};
    for (const auto& e : kUnits)
        if (e.suffix == suffix) {
            value *= e.factor;
            return e.unit;
        }
    throw ScpiError{-131};
}

// The setting is a template argument because a Handler is a plain function pointer that receives
// only the Call; each setting thus gets a function of its own without any captured state.
template <const NumericSetting& S>
void set_numeric(Call& c) {
    c.arguments(1, 1);
    Analyzer& a = c.analyzer;
    const Number n = c.number(0, S.kind);
    double v = 0;
    switch (n.kind) {
        case Number::Kind::value:
            v = n.value;
            if (S.kind == UnitKind::level) {
                // A bare level is read in the unit selected by UNIT:POWer, so with volts selected
                // a reference level of 1 means 1 V. With a suffix, v must be scaled before
                // unit_to_dbm sees it, which is why level_suffix_unit takes it by reference.
                const AmplitudeUnit unit = n.suffix.empty() ? a.settings().unit : level_suffix_unit(n.suffix, v);
                v = unit_to_dbm(v, unit);
            }
            break;
        // The limits, the preset and the steps of a level are already in dBm, so these cases
        // bypass the conversion above.
        case Number::Kind::min: v = S.min(a); break;
        case Number::Kind::max: v = S.max(a); break;
        case Number::Kind::def: v = S.def(a); break;
        case Number::Kind::up:
        case Number::Kind::down:
            v = S.step(a, n.kind == Number::Kind::up ? 1 : -1);
            break;
    }
    // A refused value surfaces as -222, whether it was sent as a number or came from a step beyond
    // the range.
    check(S.set(a, v));
}

template <const NumericSetting& S>
void query_numeric(Call& c) {
    c.arguments(0, 1);
    const Analyzer& a = c.analyzer;
    double v = S.get(a);
    // A keyword asks for that limit or preset instead of the present value, as in FREQ:CENT? MAX,
    // and changes nothing.
    if (c.count() == 1) {
        switch (c.number(0, S.kind).kind) {
            case Number::Kind::min: v = S.min(a); break;
            case Number::Kind::max: v = S.max(a); break;
            case Number::Kind::def: v = S.def(a); break;
            // A number, UP or DOWN has no meaning in a query.
            default: throw ScpiError{-224};
        }
    }
    // Applied after the choice above, so that limits and preset come back in the selected unit
    // just as the present level does.
    if (S.kind == UnitKind::level) v = dbm_to_unit(v, a.settings().unit);
    c.answer_number(v);
}

// Stands in for a step function where UP and DOWN are not offered; the exception leaves
// set_numeric before anything is set.
double no_steps(const Analyzer&, int) { throw ScpiError{-224}; }

// A tenth of the span, so with a 100 MHz span UP moves the centre by 10 MHz. At zero span that
// would be no movement at all, hence the fixed 1 MHz.
double frequency_step(const Analyzer& a) { return a.settings().span_hz > 0 ? a.settings().span_hz / 10 : 1e6; }

// The preset is the middle of the preset range, not of the permitted one: with limits of -100 MHz
// and 3 GHz it is 1.5 GHz rather than 1.45 GHz.
constexpr NumericSetting kCenter{
    UnitKind::frequency,
    [](const Analyzer& a) { return a.settings().center_hz; },
    [](Analyzer& a, double v) { return a.set_center(v); },
    [](const Analyzer& a) { return a.min_frequency(); },
    [](const Analyzer& a) { return a.max_frequency(); },
    [](const Analyzer& a) { return (preset_start(a) + a.max_frequency()) / 2; },
    [](const Analyzer& a, int d) { return a.settings().center_hz + d * frequency_step(a); }};

// MAX covers the whole permitted range, while DEF starts at preset_start; the two differ when the
// lower limit is negative.
constexpr NumericSetting kSpan{
    UnitKind::frequency,
    [](const Analyzer& a) { return a.settings().span_hz; },
    [](Analyzer& a, double v) { return a.set_span(v); },
    [](const Analyzer&) { return 0.0; },
    [](const Analyzer& a) { return a.max_frequency() - a.min_frequency(); },
    [](const Analyzer& a) { return a.max_frequency() - preset_start(a); },
    [](const Analyzer& a, int d) {
        const double span = a.settings().span_hz;
        // Doubling zero stays zero, so UP leaves zero span with 100 Hz. From 1 MHz, UP gives 2 MHz
        // and DOWN 500 kHz.
        return d > 0 ? std::max(span * 2, 100.0) : span / 2;
    }};

constexpr NumericSetting kStart{
    UnitKind::frequency,
    [](const Analyzer& a) { return a.start_hz(); },
    [](Analyzer& a, double v) { return a.set_start(v); },
    [](const Analyzer& a) { return a.min_frequency(); },
    [](const Analyzer& a) { return a.max_frequency(); },
    [](const Analyzer& a) { return preset_start(a); },
    [](const Analyzer& a, int d) { return a.start_hz() + d * frequency_step(a); }};

constexpr NumericSetting kStop{
    UnitKind::frequency,
    [](const Analyzer& a) { return a.stop_hz(); },
    [](Analyzer& a, double v) { return a.set_stop(v); },
    [](const Analyzer& a) { return a.min_frequency(); },
    [](const Analyzer& a) { return a.max_frequency(); },
    [](const Analyzer& a) { return a.max_frequency(); },
    [](const Analyzer& a, int d) { return a.stop_hz() + d * frequency_step(a); }};

// Steps are 10 dB and not clamped here: DOWN from 0 passes -10 to set_attenuation, which has to
// judge it.
constexpr NumericSetting kAttenuation{
    UnitKind::decibel,
    [](const Analyzer& a) { return a.settings().attenuation_db; },
    [](Analyzer& a, double v) { return a.set_attenuation(v); },
    [](const Analyzer&) { return 0.0; },
    [](const Analyzer& a) { return a.max_attenuation(); },
    [](const Analyzer&) { return 10.0; },
    [](const Analyzer& a, int d) { return a.settings().attenuation_db + 10.0 * d; }};

// UP and DOWN move by one vertical division: at 10 dB per division, -20 dBm becomes -10 dBm. All
// values here are dBm, whatever unit is selected, since set_numeric and query_numeric convert at
// the edges.
constexpr NumericSetting kReferenceLevel{
    UnitKind::level,
    [](const Analyzer& a) { return a.settings().reference_level_dbm; },
    [](Analyzer& a, double v) { return a.set_reference_level(v); },
    [](const Analyzer& a) { return a.min_reference_level(); },
    [](const Analyzer& a) { return a.max_reference_level(); },
    [](const Analyzer&) { return 0.0; },
    [](const Analyzer& a, int d) { return a.settings().reference_level_dbm + d * a.settings().pdiv_db; }};

// DEF is the value auto_rbw gives, not a constant, so it can change with other settings.
constexpr NumericSetting kRbw{
    UnitKind::frequency,
    [](const Analyzer& a) { return a.settings().rbw_hz; },
    [](Analyzer& a, double v) { return a.set_rbw(v); },
    [](const Analyzer& a) { return a.min_rbw(); },
    [](const Analyzer& a) { return a.max_rbw(); },
    [](const Analyzer& a) { return a.auto_rbw(); },
    [](const Analyzer& a, int d) {
        // Clamped, so that UP at the widest bandwidth stays there instead of producing a value
        // beyond the limit.
        return std::clamp(Analyzer::bandwidth_step(a.settings().rbw_hz, d), a.min_rbw(), a.max_rbw());
    }};

// The preset follows the resolution bandwidth up to the 3 MHz limit: 100 kHz gives 100 kHz, 5 MHz
// gives 3 MHz. The limits appear again in the clamp of the step and have to be changed together.
constexpr NumericSetting kVbw{
    UnitKind::frequency,
    [](const Analyzer& a) { return a.settings().vbw_hz; },
    [](Analyzer& a, double v) { return a.set_vbw(v); },
    [](const Analyzer&) { return 1.0; },
    [](const Analyzer&) { return 3e6; },
    [](const Analyzer& a) { return std::min(a.settings().rbw_hz, 3e6); },
    [](const Analyzer& a, int d) { return std::clamp(Analyzer::bandwidth_step(a.settings().vbw_hz, d), 1.0, 3e6); }};

// Steps double or halve the time, so repeated steps cover a wide range quickly; the result is not
// clamped before set_sweep_time receives it.
constexpr NumericSetting kSweepTime{
    UnitKind::time,
    [](const Analyzer& a) { return a.settings().sweep_time_s; },
    [](Analyzer& a, double v) { return a.set_sweep_time(v); },
    [](const Analyzer& a) { return a.min_sweep_time(); },
    [](const Analyzer& a) { return a.max_sweep_time(); },
    [](const Analyzer& a) { return a.auto_sweep_time(); },
    [](const Analyzer& a, int d) { return d > 0 ? a.settings().sweep_time_s * 2 : a.settings().sweep_time_s / 2; }};

// With UnitKind::none a number carrying any suffix is refused with -138. The count travels as a
// double because the setting type knows only doubles.
constexpr NumericSetting kPoints{
    UnitKind::none,
    [](const Analyzer& a) { return static_cast<double>(a.settings().points); },
    [](Analyzer& a, double v) { return a.set_points(v); },
    [](const Analyzer&) { return 101.0; },
    [](const Analyzer&) { return 8192.0; },
    [](const Analyzer& a) { return static_cast<double>(a.facts().default_points); },
    no_steps};

constexpr NumericSetting kPerDivision{
    UnitKind::decibel,
    [](const Analyzer& a) { return a.settings().pdiv_db; },
    [](Analyzer& a, double v) { return a.set_pdiv(v); },
    [](const Analyzer&) { return 0.1; },
    [](const Analyzer&) { return 20.0; },
    [](const Analyzer&) { return 10.0; },
    no_steps};

// Sweep points exist only from firmware A.03.04 on; older instruments do not know the header.
void set_points(Call& c) {
    // The number execute_message reports for an unknown header, so a client cannot tell the two
    // cases apart. It is checked before the parameters for the same reason.
    if (!c.analyzer.has_sweep_points_command()) throw ScpiError{-113};
    set_numeric<kPoints>(c);
}
void query_points(Call& c) {
    if (!c.analyzer.has_sweep_points_command()) throw ScpiError{-113};
    c.arguments(0, 1);
    // The present count is answered as an integer, 401 and not +4.01000000000E+02. MIN, MAX and
    // DEF go through query_numeric and come back in the real format.
    if (c.count() == 0) c.answer_integer(c.analyzer.settings().points);
    else query_numeric<kPoints>(c);
}

// ---- on/off settings ------------------------------------------------------------------------

struct BoolSetting {
    // The on/off counterpart of NumericSetting. The setter returns nothing, because neither state
    // can be out of range.
    bool (*get)(const Analyzer&);
    void (*set)(Analyzer&, bool);
};

template <const BoolSetting& S>
void set_bool(Call& c) {
    c.arguments(1, 1);
    S.set(c.analyzer, c.boolean(0));
}

template <const BoolSetting& S>
void query_bool(Call& c) {
    c.arguments(0, 0);
    c.answer_bool(S.get(c.analyzer));
}

// The lambdas capture nothing, so they convert to the plain function pointers of BoolSetting and
// the object can be constexpr, as a template argument by reference.
constexpr BoolSetting kAttenuationAuto{[](const Analyzer& a) { return a.settings().attenuation_auto; },
                                       [](Analyzer& a, bool on) { a.set_attenuation_auto(on); }};
constexpr BoolSetting kRbwAuto{[](const Analyzer& a) { return a.settings().rbw_auto; },
                               [](Analyzer& a, bool on) { a.set_rbw_auto(on); }};
constexpr BoolSetting kVbwAuto{[](const Analyzer& a) { return a.settings().vbw_auto; },
                               [](Analyzer& a, bool on) { a.set_vbw_auto(on); }};
constexpr BoolSetting kSweepTimeAuto{[](const Analyzer& a) { return a.settings().sweep_time_auto; },
                                     [](Analyzer& a, bool on) { a.set_sweep_time_auto(on); }};
constexpr BoolSetting kContinuous{[](const Analyzer& a) { return a.settings().continuous; },
                                  [](Analyzer& a, bool on) { a.set_continuous(on); }};
constexpr BoolSetting kDisplayEnable{[](const Analyzer& a) { return a.settings().display_enabled; },
                                     [](Analyzer& a, bool on) { a.set_display_enabled(on); }};

void set_full_span(Call& c) {
    c.arguments(0, 0);
    // Takes the presets and not MAX, so the sweep runs from preset_start to the upper frequency
    // limit: half the span on either side of the preset centre reaches exactly these two ends.
    c.analyzer.set_span(kSpan.def(c.analyzer));
    c.analyzer.set_center(kCenter.def(c.analyzer));
}

// ---- display and units ----------------------------------------------------------------------

constexpr std::size_t kMaxTitle = 60;

void set_title(Call& c) {
    c.arguments(1, 1);
    const std::string& title = c.string(0);
    // The limit counts bytes, so a character encoded in several bytes uses up several of the 60.
    if (title.size() > kMaxTitle) throw ScpiError{-223};
    // Control characters are refused with -151. Without the cast, bytes from 128 up would be
    // negative where char is signed and would be taken for control characters.
    for (char ch : title)
        if (static_cast<unsigned char>(ch) < 32 || ch == 127) throw ScpiError{-151};
    c.analyzer.set_title(title);
}
void query_title(Call& c) {
    c.arguments(0, 0);
    c.answer_string(c.analyzer.settings().title);
}

void set_spacing(Call& c) {
    c.arguments(1, 1);
    c.analyzer.set_log_scale(c.choice(0, {"LOGarithmic", "LINear"}) == 0);
}
void query_spacing(Call& c) {
    c.arguments(0, 0);
    c.answer(c.analyzer.settings().log_scale ? "LOG" : "LIN");
}

// Entry i names AmplitudeUnit value i. The keyword list in set_unit must have the same order,
// because its index is cast to the enumeration and the query casts it back.
constexpr std::array<std::string_view, 7> kUnitNames = {"DBM", "DBMV", "DBUV", "DBUA", "V", "W", "A"};

void set_unit(Call& c) {
    c.arguments(1, 1);
    const std::size_t i = c.choice(0, {"DBM", "DBMV", "DBUV", "DBUA", "V", "W", "A"});
    c.analyzer.set_unit(static_cast<AmplitudeUnit>(i));
}
void query_unit(Call& c) {
    c.arguments(0, 0);
    c.answer(std::string(kUnitNames[static_cast<std::size_t>(c.analyzer.settings().unit)]));
}

// ---- personalities --------------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kPersonalities = {"SAN", "BASIC", "GSM", "CDMA", "NFIG", "PNO", "NONE"};

void set_configure(Call& c) {
    c.arguments(1, 1);
    const Param& p = c.param(0);
    if (p.kind != Param::Kind::character) throw ScpiError{-104};
    // These names have a single form, so they are compared whole and without keyword_matches; the
    // matching name is stored as the query will answer it.
    for (auto name : kPersonalities)
        if (p.text == name) {
            c.analyzer.set_personality(std::string(name));
            return;
        }
    throw ScpiError{-224};
}
void query_configure(Call& c) {
    c.arguments(0, 0);
    c.answer(c.analyzer.settings().personality);
}
// The number in the command table picks the name, so entries of kPersonalities cannot be reordered
// without changing the CONFigure rows: index 2 must stay GSM for CONFigure:GSM.
template <std::size_t I>
void select_personality(Call& c) {
    c.arguments(0, 0);
    c.analyzer.set_personality(std::string(kPersonalities[I]));
}

// ---- traces ---------------------------------------------------------------------------------

std::size_t trace_index(std::uint32_t n) {
    // Header suffixes 1 to 3 become indexes 0 to 2. A wrong one is an error of the header, -114,
    // whereas trace_name reports a wrong name in a parameter as -224.
    if (n < 1 || n > 3) throw ScpiError{-114};
    return n - 1;
}

// "TRACE1", "TRAC2", "TRACE" (trace 1).
std::size_t trace_name(const Call& c, std::size_t i) {
    const Param& p = c.param(i);
    if (p.kind != Param::Kind::character) throw ScpiError{-104};
    std::string_view t = p.text;
    std::size_t cut = t.size();
    while (cut > 0 && t[cut - 1] >= '0' && t[cut - 1] <= '9') --cut;
    // For TRACE2 the cut falls behind the E: base is TRACE, digits is 2 and the result is index 1.
    const std::string_view base = t.substr(0, cut);
    const std::string_view digits = t.substr(cut);
    if (base != "TRACE" && base != "TRAC") throw ScpiError{-224};
    if (digits.empty()) return 0;
    // Exactly one digit is allowed, so TRACE0, TRACE01 and TRACE12 are all refused.
    if (digits.size() != 1 || digits[0] < '1' || digits[0] > '3') throw ScpiError{-224};
    return static_cast<std::size_t>(digits[0] - '1');
}

// Parallel to the keyword list in set_trace_mode and to the values of TraceMode; all three must
// keep the same order, since indexes are cast between them.
constexpr std::array<std::string_view, 5> kModeNames = {"WRIT", "MAXH", "MINH", "VIEW", "BLAN"};

void set_trace_mode(Call& c) {
    c.arguments(1, 1);
    const std::size_t t = trace_index(c.suffix(0));
    const std::size_t mode = c.choice(0, {"WRITe", "MAXHold", "MINHold", "VIEW", "BLANk"});
    c.analyzer.set_trace_mode(t, static_cast<TraceMode>(mode));
}
void query_trace_mode(Call& c) {
    c.arguments(0, 0);
    c.answer(std::string(kModeNames[static_cast<std::size_t>(c.analyzer.settings().modes[trace_index(c.suffix(0))])]));
}

// Appends the bytes of one value. As a 32-bit real, 1.0 becomes 3F 80 00 00 in normal order and 00
// 00 80 3F when swapped.
template <class T>
void put_value(std::string& out, T value, bool swapped) {
    std::array<char, sizeof(T)> bytes;
    std::memcpy(bytes.data(), &value, sizeof(T));
    // Normal byte order is big-endian; swapped is the host's little-endian order.
    if constexpr (std::endian::native == std::endian::little) {
        if (!swapped) std::reverse(bytes.begin(), bytes.end());
    } else {
        if (swapped) std::reverse(bytes.begin(), bytes.end());
    }
    out.append(bytes.data(), bytes.size());
}

// The inverse of put_value. Copying the bytes means p needs no alignment, but sizeof(T) bytes must
// be readable there; set_trace_data ensures this by checking the block length first.
template <class T>
T get_value(const char* p, bool swapped) {
    std::array<char, sizeof(T)> bytes;
    std::memcpy(bytes.data(), p, sizeof(T));
    if constexpr (std::endian::native == std::endian::little) {
        if (!swapped) std::reverse(bytes.begin(), bytes.end());
    } else {
        if (swapped) std::reverse(bytes.begin(), bytes.end());
    }
    T value;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
}

// Integer trace data is in thousandths, so -50.123 becomes -50123; set_trace_data divides by 1000
// again.
std::int32_t to_int32(double v) {
    const double milli = std::round(v * 1000);
    // Values beyond the range are clamped, because casting them would be undefined: 3E6 gives
    // 2147483647. The negated comparison also catches NaN, which becomes the minimum.
    if (!(milli > -2147483648.0)) return std::numeric_limits<std::int32_t>::min();
    if (!(milli < 2147483647.0)) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(milli);
}

void query_trace_data(Call& c) {
    c.arguments(0, 1);
    Analyzer& a = c.analyzer;
    // A trace named as parameter takes precedence over the header suffix: TRAC1? TRACE2 reads
    // trace 2.
    const std::size_t t = c.count() == 1 ? trace_name(c, 0) : trace_index(c.suffix(0));
    const std::vector<double> values = a.trace_values(t);
    // Text goes out as a plain comma-separated list, without the block framing of the binary
    // formats and regardless of byte order.
    if (a.trace_format == TraceFormat::ascii) {
        std::string out;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) out += ',';
            out += fmt::format("{:.5E}", values[i]);
        }
        c.answer(std::move(out));
        return;
    }
    std::string data;
    for (double v : values) {
        switch (a.trace_format) {
            case TraceFormat::real32: put_value(data, static_cast<float>(v), a.byte_swapped); break;
            case TraceFormat::real64: put_value(data, v, a.byte_swapped); break;
            case TraceFormat::int32: put_value(data, to_int32(v), a.byte_swapped); break;
            // ASCII has returned above; the case only completes the switch.
            case TraceFormat::ascii: break;
        }
    }
    c.answer_block(data);
}

constexpr std::size_t kMaxTracePoints = 8192;

// :TRAC TRACE2,<block> or :TRAC TRACE2,-50.1,-49.8,... in the present format.
void set_trace_data(Call& c) {
    // A trace name and at least one value are needed. The upper limit depends on the form of the
    // data, so each branch checks its own.
    if (c.count() < 2) throw ScpiError{-109};
    Analyzer& a = c.analyzer;
    const std::size_t t = trace_name(c, 0);
    std::vector<double> values;
    if (c.param(1).kind == Param::Kind::block) {
        c.arguments(2, 2);
        const std::string& bytes = c.block(1);
        // REAL,32 and INT,32 both take four bytes a point, so only REAL,64 needs another size.
        std::size_t size = 4;
        if (a.trace_format == TraceFormat::real64) size = 8;
        // With the ASCII format selected, nothing says how the bytes of a block should be divided
        // into values.
        if (a.trace_format == TraceFormat::ascii) throw ScpiError{-168};
        // The block must hold a whole number of points, which also keeps the loop below from
        // reading past its end: 10 bytes in REAL,32 raise -161.
        if (bytes.empty() || bytes.size() % size != 0) throw ScpiError{-161};
        if (bytes.size() / size > kMaxTracePoints) throw ScpiError{-223};
        for (std::size_t i = 0; i < bytes.size(); i += size) {
            const char* p = bytes.data() + i;
            double v = 0;
            switch (a.trace_format) {
                case TraceFormat::real32: v = get_value<float>(p, a.byte_swapped); break;
                case TraceFormat::real64: v = get_value<double>(p, a.byte_swapped); break;
                case TraceFormat::int32: v = get_value<std::int32_t>(p, a.byte_swapped) / 1000.0; break;
                case TraceFormat::ascii: break;
            }
            // Raw bytes can spell NaN or infinity. load_trace runs only once every value has
            // passed, so one bad point leaves the stored trace as it was.
            if (!std::isfinite(v)) throw ScpiError{-222};
            values.push_back(v);
        }
    } else {
        // The trace name is the first parameter and does not count as a point.
        if (c.count() - 1 > kMaxTracePoints) throw ScpiError{-223};
        for (std::size_t i = 1; i < c.count(); ++i) values.push_back(c.real(i));
    }
    a.load_trace(t, values);
}

// ---- data format ----------------------------------------------------------------------------

void set_format(Call& c) {
    c.arguments(1, 2);
    Analyzer& a = c.analyzer;
    const std::size_t kind = c.choice(0, {"ASCii", "REAL", "INTeger"});
    // Without a length, REAL and INTeger mean 32 bits. A length above 64 already fails here with
    // -222, while one such as 16 gets through and is refused below with -224.
    const long bits = c.count() == 2 ? c.integer(1, 0, 64) : (kind == 0 ? 8 : 32);
    switch (kind) {
        case 0:
            if (bits != 8 && c.count() == 2) throw ScpiError{-224};
            a.trace_format = TraceFormat::ascii;
            break;
        case 1:
            // Checked before the assignment, so a refused length leaves the present format in
            // force.
            if (bits != 32 && bits != 64) throw ScpiError{-224};
            a.trace_format = bits == 32 ? TraceFormat::real32 : TraceFormat::real64;
            break;
        default:
            if (bits != 32) throw ScpiError{-224};
            a.trace_format = TraceFormat::int32;
            break;
    }
}
void query_format(Call& c) {
    c.arguments(0, 0);
    // The answers are valid parameters of FORMat, so a client can store one and send it back to
    // restore the format.
    switch (c.analyzer.trace_format) {
        case TraceFormat::ascii: c.answer("ASC,8"); break;
        case TraceFormat::real32: c.answer("REAL,32"); break;
        case TraceFormat::real64: c.answer("REAL,64"); break;
        case TraceFormat::int32: c.answer("INT,32"); break;
    }
}

void set_byte_order(Call& c) {
    c.arguments(1, 1);
    // Governs binary trace data in both directions, queries as well as blocks sent to the
    // analyzer.
    c.analyzer.byte_swapped = c.choice(0, {"NORMal", "SWAPped"}) == 1;
}
void query_byte_order(Call& c) {
    c.arguments(0, 0);
    c.answer(c.analyzer.byte_swapped ? "SWAP" : "NORM");
}

// ---- sweep ----------------------------------------------------------------------------------

void initiate(Call& c) {
    c.arguments(0, 0);
    c.analyzer.start_sweep();
}
void abort_sweep(Call& c) {
    c.arguments(0, 0);
    c.analyzer.abort_sweep();
}

// ---- memory ---------------------------------------------------------------------------------

MemoryDrives::Path file_param(const Call& c, std::size_t i) {
    // A parameter that is not a quoted string is refused with -104 before the name is parsed. The
    // default drive is passed along for parse to use.
    return c.analyzer.drives.parse(c.string(i), c.analyzer.default_drive);
}

std::vector<std::uint8_t> to_bytes(std::string_view s) { return {s.begin(), s.end()}; }

void query_catalog(Call& c) {
    c.arguments(0, 1);
    Analyzer& a = c.analyzer;
    const char drive = c.count() == 1 ? a.drives.parse_drive(c.string(0)) : a.default_drive;
    c.answer(a.drives.catalog(drive));
}

void copy_file(Call& c) {
    c.arguments(2, 2);
    c.analyzer.drives.copy(file_param(c, 0), file_param(c, 1));
}

void delete_file(Call& c) {
    c.arguments(1, 1);
    c.analyzer.drives.remove(file_param(c, 0));
}

void set_file_data(Call& c) {
    c.arguments(2, 2);
    // Parsed first, so a bad name is reported even when the data parameter is wrong too.
    const auto path = file_param(c, 0);
    c.analyzer.drives.write(path, to_bytes(c.block(1)));
}

void query_file_data(Call& c) {
    c.arguments(1, 1);
    // A null result means there is no such file. Otherwise it is used at once, before anything can
    // change the drives.
    const auto* bytes = c.analyzer.drives.find(file_param(c, 0));
    if (!bytes) throw ScpiError{-256};
    c.answer_block(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// :SIMulator:BLOCk? <bytes> is no analyzer command: it answers a definite-length block
// of that many bytes (byte k holds k mod 256, so every byte value occurs) for transport
// tests and benchmarks, which need blocks far larger than a memory drive holds.
constexpr long kMaxSimulatorBlock = 256L << 20;

void query_simulator_block(Call& c) {
    c.arguments(1, 1);
    // The limit of 256 MiB is enforced by integer before the memory is requested; 0 is allowed and
    // gives an empty block.
    const auto n = static_cast<std::size_t>(c.integer(0, 0, kMaxSimulatorBlock));
    std::string data(n, '\0');
    for (std::size_t k = 0; k < n; ++k) data[k] = static_cast<char>(k & 0xff);
    c.answer_block(data);
}

void set_default_drive(Call& c) {
    c.arguments(1, 1);
    c.analyzer.default_drive = c.analyzer.drives.parse_drive(c.string(0));
}
void query_default_drive(Call& c) {
    c.arguments(0, 0);
    // Answered as a quoted string with the colon, "C:" for drive C.
    c.answer_string(std::string(1, c.analyzer.default_drive) + ":");
}

void initialize_drive(Call& c) {
    c.arguments(0, 1);
    Analyzer& a = c.analyzer;
    a.drives.clear(c.count() == 1 ? a.drives.parse_drive(c.string(0)) : a.default_drive);
}

void store_screen(Call& c) {
    c.arguments(0, 1);
    Analyzer& a = c.analyzer;
    // Without a name the picture goes to SCREEN.WMF, parsed with drive R and not with the selected
    // default drive.
    const auto path = c.count() == 1 ? file_param(c, 0) : a.drives.parse("SCREEN.WMF", 'R');
    std::vector<std::uint8_t> bytes;
    if (a.faults.corrupt_screen_image) {
        // Noise that no picture reader takes for a metafile.
        std::uint64_t x = a.config().seed ^ 0xC0FFEEull;
        bytes.resize(4096);
        for (auto& b : bytes) {
            // A linear congruential generator that relies on unsigned arithmetic wrapping at 64
            // bits. The top byte is used because the low bits of such a generator repeat after
            // short periods.
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            b = static_cast<std::uint8_t>(x >> 56);
        }
        // Noise could by chance begin like a metafile; the fixed zero rules that out.
        bytes[0] = 0x00;
    } else {
        bytes = render_screen_metafile(a.screen());
    }
    a.drives.write(path, std::move(bytes));
}

// The single encoder behind *SAV, MMEMory:STORe:STATe, *LRN? and SYSTem:SET?, so what one of them
// saved can be restored through the others' counterparts.
std::vector<std::uint8_t> state_of(const Analyzer& a) { return encode_state(a.settings(), a.config().model); }

void recall_from(Analyzer& a, const MemoryDrives::Path& path) {
    const auto* bytes = a.drives.find(path);
    if (!bytes) throw ScpiError{-256};
    // Decoded completely before anything is applied: a missing file (-256) or one that is no valid
    // state (-200) leaves the present settings alone.
    const auto settings = decode_state(*bytes);
    if (!settings) throw ScpiError{-200};
    a.apply_settings(*settings);
}

// :MMEM:STOR:STAT 1,"C:NAME.STA" and :MMEM:LOAD:STAT 1,"C:NAME.STA" (1: the instrument state).
void store_state(Call& c) {
    c.arguments(2, 2);
    if (c.integer(0, 1, 1) != 1) throw ScpiError{-224};
    c.analyzer.drives.write(file_param(c, 1), state_of(c.analyzer));
}
void load_state(Call& c) {
    c.arguments(2, 2);
    if (c.integer(0, 1, 1) != 1) throw ScpiError{-224};
    recall_from(c.analyzer, file_param(c, 1));
}

// ---- system ---------------------------------------------------------------------------------

void set_date(Call& c) {
    c.arguments(3, 3);
    // These ranges only make the casts to int below harmless and stop absurd numbers. Whether the
    // date exists is for the analyzer's set_date to say, and its refusal becomes -222.
    const long y = c.integer(0, 0, 9999), m = c.integer(1, 0, 99), d = c.integer(2, 0, 99);
    check(c.analyzer.set_date(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)));
}
void query_date(Call& c) {
    c.arguments(0, 0);
    // The first three elements are the date and the last three the time, which query_time uses.
    // Numbers are sent without leading zeros.
    const auto t = c.analyzer.clock_now();
    c.answer(fmt::format("{},{},{}", t[0], t[1], t[2]));
}
void set_time(Call& c) {
    c.arguments(3, 3);
    const long h = c.integer(0, 0, 99), m = c.integer(1, 0, 99), s = c.integer(2, 0, 99);
    check(c.analyzer.set_time(static_cast<int>(h), static_cast<int>(m), static_cast<int>(s)));
}
void query_time(Call& c) {
    c.arguments(0, 0);
    const auto t = c.analyzer.clock_now();
    c.answer(fmt::format("{},{},{}", t[3], t[4], t[5]));
}

void system_preset(Call& c) {
    c.arguments(0, 0);
    c.analyzer.preset(true);
}

void query_system_options(Call& c) {
    c.arguments(0, 0);
    // One quoted string holds the whole list, so an instrument without options answers an empty
    // pair of quotes, where *OPT? answers 0.
    std::string out = "\"";
    const auto& options = c.analyzer.config().options;
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (i) out += ',';
        out += options[i];
    }
    out += '"';
    c.answer(std::move(out));
}

void query_error(Call& c) {
    c.arguments(0, 0);
    // Takes the entry off the queue, so repeating the query walks through the errors; unlike most
    // queries it changes the analyzer.
    c.answer(c.analyzer.errors.pop_answer());
}
void query_error_count(Call& c) {
    c.arguments(0, 0);
    c.answer_integer(static_cast<long long>(c.analyzer.errors.size()));
}
void query_version(Call& c) {
    c.arguments(0, 0);
    // The SCPI version the command set follows, not the firmware version, which is the last field
    // of *IDN?.
    c.answer("1999.0");
}

// :SYST:SET <block> takes back what *LRN? and :SYST:SET? gave.
void set_learned_state(Call& c) {
    c.arguments(1, 1);
    const std::string& bytes = c.block(0);
    // Views the block's bytes in place, without a copy; the string belongs to the unit, which
    // outlives the handler.
    const auto settings = decode_state(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!settings) throw ScpiError{-200};
    c.analyzer.apply_settings(*settings);
}
void query_learned_state(Call& c) {
    c.arguments(0, 0);
    // Kept in a local because the view below points into it until answer_block has built the
    // answer.
    const auto bytes = state_of(c.analyzer);
    c.answer_block(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---- common commands ------------------------------------------------------------------------

void clear_status(Call& c) {
    c.arguments(0, 0);
    c.analyzer.errors.clear();
    c.analyzer.esr = 0;
    // A *OPC sent earlier must not report completion after the clearing. The enable masks ese and
    // sre are not touched.
    c.analyzer.disarm_opc();
}

void set_ese(Call& c) {
    c.arguments(1, 1);
    c.analyzer.ese = static_cast<std::uint8_t>(c.integer(0, 0, 255));
}
void query_ese(Call& c) {
    c.arguments(0, 0);
    c.answer_integer(c.analyzer.ese);
}
void query_esr(Call& c) {
    c.arguments(0, 0);
    c.answer_integer(c.analyzer.esr);
    // Reading the register clears it, so the value has to be answered first.
    c.analyzer.esr = 0;
}
void set_sre(Call& c) {
    c.arguments(1, 1);
    // Bit 6 cannot be enabled: it is the summary itself.
    c.analyzer.sre = static_cast<std::uint8_t>(c.integer(0, 0, 255) & ~stb_rqs);
}
void query_sre(Call& c) {
    c.arguments(0, 0);
    c.answer_integer(c.analyzer.sre);
}
void query_stb(Call& c) {
    c.arguments(0, 0);
    // Asked of the host rather than put together from esr, ese and sre here, because the analyzer
    // alone does not hold the status byte.
    c.answer_integer(c.host.status_byte());
}

void query_identity(Call& c) {
    c.arguments(0, 0);
    const auto& cfg = c.analyzer.config();
    // Clients split this answer at its three commas, so a comma inside a configured field would
    // shift the ones after it.
    c.answer(cfg.manufacturer + "," + cfg.model + "," + cfg.serial_number + "," + cfg.firmware);
}

void query_common_options(Call& c) {
    c.arguments(0, 0);
    std::string out;
    for (const auto& o : c.analyzer.config().options) {
        if (!out.empty()) out += ',';
        out += o;
    }
    // IEEE 488.2 has an instrument without options answer 0 instead of nothing.
    c.answer(out.empty() ? "0" : out);
}

void operation_complete(Call& c) {
    c.arguments(0, 0);
    // Returns at once, so the units after *OPC run while operations may still be pending; *OPC? is
    // the form that waits.
    c.analyzer.arm_opc();
}
void query_operation_complete(Call& c) {
    c.arguments(0, 0);
    // The table marks this query with query_waits, so execute_message has already waited when it
    // gets here. Without that flag the 1 would be sent too early.
    c.answer("1");
}
// Empty on purpose: the set_waits flag in the table does the waiting before this is called.
void wait_to_continue(Call& c) { c.arguments(0, 0); }

void reset(Call& c) {
    c.arguments(0, 0);
    // SYSTem:PRESet makes the same call with true; this flag is the whole difference between the
    // two commands.
    c.analyzer.preset(false);
}

MemoryDrives::Path register_file(const Call& c) {
    const long n = c.integer(0, 0, 99);
    // *SAV 7 writes C:REG07.STA, an ordinary file that :MMEM:LOAD:STAT can load too. The drive is
    // fixed, so changing the default drive does not hide saved registers.
    return c.analyzer.drives.parse(fmt::format("C:REG{:02}.STA", n), 'C');
}

void save_register(Call& c) {
    c.arguments(1, 1);
    c.analyzer.drives.write(register_file(c), state_of(c.analyzer));
}
void recall_register(Call& c) {
    c.arguments(1, 1);
    recall_from(c.analyzer, register_file(c));
}

void query_learn(Call& c) { query_learned_state(c); }

void self_test(Call& c) {
    c.arguments(0, 0);
    // Zero means passed. Nothing is actually tested.
    c.answer("0");
}

// ---- the table ------------------------------------------------------------------------------

#define NUMERIC(setting) set_numeric<setting>, query_numeric<setting>
// Both macros supply the set and the query column from one setting, so a row cannot write one
// setting and read another.
#define BOOLEAN(setting) set_bool<setting>, query_bool<setting>

// Columns are pattern, set, query, set_waits and query_waits; a nullptr makes that form an unknown
// header. BANDwidth and BWIDth need separate rows, because a pattern cannot express alternatives.
// A handler calling Call::suffix(0) gets the first '#' node of its row, so adding one in front
// would change its meaning. CommandTable keeps pointers to these rows, so the array must have
// static storage.
const Command kCommands[] = {
    // IEEE 488.2 common commands.
    {"*CLS", clear_status, nullptr},
    {"*ESE", set_ese, query_ese},
    {"*ESR", nullptr, query_esr},
    {"*IDN", nullptr, query_identity},
    {"*LRN", nullptr, query_learn},
    {"*OPC", operation_complete, query_operation_complete, false, true},
    {"*OPT", nullptr, query_common_options},
    {"*RCL", recall_register, nullptr},
    {"*RST", reset, nullptr},
    {"*SAV", save_register, nullptr},
    {"*SRE", set_sre, query_sre},
    {"*STB", nullptr, query_stb},
    {"*TRG", initiate, nullptr},
    {"*TST", nullptr, self_test},
    {"*WAI", wait_to_continue, nullptr, true, false},

    {"ABORt", abort_sweep, nullptr},
    {"CONFigure", set_configure, query_configure},
    {"CONFigure:SAN", select_personality<0>, nullptr},
    {"CONFigure:BASIC", select_personality<1>, nullptr},
    {"CONFigure:GSM", select_personality<2>, nullptr},
    {"CONFigure:CDMA", select_personality<3>, nullptr},
    {"CONFigure:NFIG", select_personality<4>, nullptr},
    {"CONFigure:PNO", select_personality<5>, nullptr},
    {"CONFigure:NONE", select_personality<6>, nullptr},

    {"DISPlay:ENABle", BOOLEAN(kDisplayEnable)},
    {"DISPlay:ANNotation:TITLe:DATA", set_title, query_title},
    {"DISPlay:[WINDow#]:TRACe#:Y:[SCALe]:RLEVel", NUMERIC(kReferenceLevel)},
    {"DISPlay:[WINDow#]:TRACe#:Y:[SCALe]:PDIVision", NUMERIC(kPerDivision)},
    {"DISPlay:[WINDow#]:TRACe#:Y:[SCALe]:SPACing", set_spacing, query_spacing},

    {"FORMat:BORDer", set_byte_order, query_byte_order},
    {"FORMat:[TRACe]:[DATA]", set_format, query_format},

    {"INITiate:CONTinuous", BOOLEAN(kContinuous)},
    {"INITiate:[IMMediate]", initiate, nullptr},

    {"MMEMory:CATalog", nullptr, query_catalog},
    {"MMEMory:COPY", copy_file, nullptr},
    {"MMEMory:DELete", delete_file, nullptr},
    {"MMEMory:DATA", set_file_data, query_file_data},
    {"MMEMory:MSIS", set_default_drive, query_default_drive},
    {"MMEMory:INITialize", initialize_drive, nullptr},
    {"MMEMory:STORe:SCReen", store_screen, nullptr},
    {"MMEMory:STORe:STATe", store_state, nullptr},
    {"MMEMory:LOAD:STATe", load_state, nullptr},

    {"[SENSe]:FREQuency:CENTer", NUMERIC(kCenter)},
    {"[SENSe]:FREQuency:SPAN", NUMERIC(kSpan)},
    {"[SENSe]:FREQuency:SPAN:FULL", set_full_span, nullptr},
    {"[SENSe]:FREQuency:STARt", NUMERIC(kStart)},
    {"[SENSe]:FREQuency:STOP", NUMERIC(kStop)},
    {"[SENSe]:POWer:[RF]:ATTenuation", NUMERIC(kAttenuation)},
    {"[SENSe]:POWer:[RF]:ATTenuation:AUTO", BOOLEAN(kAttenuationAuto)},
    {"[SENSe]:BANDwidth:[RESolution]", NUMERIC(kRbw)},
    {"[SENSe]:BANDwidth:[RESolution]:AUTO", BOOLEAN(kRbwAuto)},
    {"[SENSe]:BWIDth:[RESolution]", NUMERIC(kRbw)},
    {"[SENSe]:BWIDth:[RESolution]:AUTO", BOOLEAN(kRbwAuto)},
    {"[SENSe]:BANDwidth:VIDeo", NUMERIC(kVbw)},
    {"[SENSe]:BANDwidth:VIDeo:AUTO", BOOLEAN(kVbwAuto)},
    {"[SENSe]:BWIDth:VIDeo", NUMERIC(kVbw)},
    {"[SENSe]:BWIDth:VIDeo:AUTO", BOOLEAN(kVbwAuto)},
    {"[SENSe]:SWEep:TIME", NUMERIC(kSweepTime)},
    {"[SENSe]:SWEep:TIME:AUTO", BOOLEAN(kSweepTimeAuto)},
    {"[SENSe]:SWEep:POINts", set_points, query_points},

    {"SIMulator:BLOCk", nullptr, query_simulator_block},

    {"SYSTem:DATE", set_date, query_date},
    {"SYSTem:TIME", set_time, query_time},
    {"SYSTem:PRESet", system_preset, nullptr},
    {"SYSTem:OPTions", nullptr, query_system_options},
    {"SYSTem:ERRor:[NEXT]", nullptr, query_error},
    {"SYSTem:ERRor:COUNt", nullptr, query_error_count},
    {"SYSTem:VERSion", nullptr, query_version},
    {"SYSTem:SET", set_learned_state, query_learned_state},

    {"TRACe#:MODE", set_trace_mode, query_trace_mode},
    {"TRACe#:[DATA]", set_trace_data, query_trace_data},

    {"UNIT:POWer", set_unit, query_unit},
};

#undef NUMERIC
#undef BOOLEAN

}  // namespace

// Built on the first call. The language makes that initialization thread-safe, and afterwards the
// table is only read, so threads can share it without a lock.
const CommandTable& analyzer_commands() {
    // Never destroyed: instrument threads of a library that is being unloaded or of a
    // process that is exiting may still be parsing a message.
    static const CommandTable& table = *new CommandTable(kCommands);
    return table;
}

}  // namespace zeta::sim::detail
