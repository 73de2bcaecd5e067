/*
 * Keeps one table of the instrument's settings and turns command line text into the values their
 * setters take. A row joins its names, kind and unit to a getter and, where it can be written, a
 * setter; small factories wrap the server's methods so that all rows share one signature.
 * find_setting() gives the row for a name, and parse_setting_value() reads text by the row's kind.
 * The kind and the setter of a row must agree, since the setter reads the Variant as the type that
 * the kind parses to.
 */
#include "apps/zeta/settings.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <vector>

#include "apps/zeta/value_text.h"
#include "platform/automation/bstr.h"

namespace zeta::cli {

using namespace automation;
using server::IUtilities;
using server::IZetaEZ;

namespace {

using Getter = std::function<HRESULT(IZetaEZ*, IUtilities*, Variant*)>;
using Putter = std::function<HRESULT(IZetaEZ*, IUtilities*, const Variant&)>;

// Binds a method pointer into the common getter form. *out is assigned only on success, so after a
// failure the caller's value is as it was.
Getter ez_double(HRESULT (IZetaEZ::*get)(double*)) {
    return [get](IZetaEZ* ez, IUtilities*, Variant* out) {
        double v = 0;
        const HRESULT hr = (ez->*get)(&v);
        if (succeeded(hr)) *out = Variant(v);
        return hr;
    };
}
// Needs a row whose kind parses to a double: frequency, time, decibel or level.
Putter ez_put_double(HRESULT (IZetaEZ::*put)(double)) {
    return [put](IZetaEZ* ez, IUtilities*, const Variant& v) { return (ez->*put)(v.as_r8()); };
}
Getter ez_text(HRESULT (IZetaEZ::*get)(Bstr*)) {
    return [get](IZetaEZ* ez, IUtilities*, Variant* out) {
        Bstr v;
        const HRESULT hr = (ez->*get)(&v);
        if (succeeded(hr)) *out = Variant(std::move(v));
        return hr;
    };
}
// Captures the trace number, so that one server method serves the three trace rows.
Getter trace_mode(std::int16_t n) {
    return [n](IZetaEZ* ez, IUtilities*, Variant* out) {
        Bstr v;
        const HRESULT hr = ez->get_TraceMode(n, &v);
        if (succeeded(hr)) *out = Variant(std::move(v));
        return hr;
    };
}
Getter u_bool(HRESULT (IUtilities::*get)(VARIANT_BOOL*)) {
    return [get](IZetaEZ*, IUtilities* u, Variant* out) {
        VARIANT_BOOL v = VARIANT_FALSE;
        const HRESULT hr = (u->*get)(&v);
        // Compares with VARIANT_FALSE, so a nonzero value other than VARIANT_TRUE also counts as
        // true.
        if (succeeded(hr)) *out = Variant::boolean(v != VARIANT_FALSE);
        return hr;
    };
}
Putter u_put_bool(HRESULT (IUtilities::*put)(VARIANT_BOOL)) {
    return [put](IZetaEZ*, IUtilities* u, const Variant& v) {
        // VARIANT_TRUE is -1, so the C++ bool is mapped explicitly; a plain conversion would pass
        // 1.
        return (u->*put)(v.as_bool() ? VARIANT_TRUE : VARIANT_FALSE);
    };
}

// Built on first use and never changed afterwards, so pointers and spans into it stay valid while
// the program runs. An empty setter marks a row as read only; test it before calling, because
// calling an empty std::function throws. A new row needs a name and an alias that no other row
// uses, as the first match wins.
const std::vector<Setting>& table() {
    static const std::vector<Setting> t = {
        {"StartFrequency", "start", SettingKind::frequency, "Hz", "start frequency",
         ez_double(&IZetaEZ::get_StartFrequency), ez_put_double(&IZetaEZ::put_StartFrequency)},
        {"StopFrequency", "stop", SettingKind::frequency, "Hz", "stop frequency",
         ez_double(&IZetaEZ::get_StopFrequency), ez_put_double(&IZetaEZ::put_StopFrequency)},
        {"CenterFrequency", "center", SettingKind::frequency, "Hz", "center frequency",
         ez_double(&IZetaEZ::get_CenterFrequency), ez_put_double(&IZetaEZ::put_CenterFrequency)},
        {"SpanFrequency", "span", SettingKind::frequency, "Hz", "frequency span (0 is zero span)",
         ez_double(&IZetaEZ::get_SpanFrequency), ez_put_double(&IZetaEZ::put_SpanFrequency)},
        {"InputAttenuation", "attenuation", SettingKind::decibel, "dB", "input attenuation",
         ez_double(&IZetaEZ::get_InputAttenuation), ez_put_double(&IZetaEZ::put_InputAttenuation)},
        {"ReferenceLevel", "reflevel", SettingKind::level, "", "reference level, in the units of UnitsOfMeasure",
         ez_double(&IZetaEZ::get_ReferenceLevel), ez_put_double(&IZetaEZ::put_ReferenceLevel)},
        {"SweepTime", "sweeptime", SettingKind::time, "s", "sweep time", ez_double(&IZetaEZ::get_SweepTime),
         ez_put_double(&IZetaEZ::put_SweepTime)},
        {"ResolutionBandwidth", "rbw", SettingKind::frequency, "Hz", "resolution bandwidth",
         ez_double(&IZetaEZ::get_ResolutionBandwidth), ez_put_double(&IZetaEZ::put_ResolutionBandwidth)},
        {"VideoBandwidth", "vbw", SettingKind::frequency, "Hz", "video bandwidth",
         ez_double(&IZetaEZ::get_VideoBandwidth), ez_put_double(&IZetaEZ::put_VideoBandwidth)},
        {"UnitsOfMeasure", "units", SettingKind::text, "", "amplitude units (read only)",
         ez_text(&IZetaEZ::get_UnitsOfMeasure), {}},
        {"ScaleType", "scale", SettingKind::text, "", "amplitude scale, LOG or LIN (read only)",
         ez_text(&IZetaEZ::get_ScaleType), {}},
        {"ScalePerDivision", "scalediv", SettingKind::decibel, "dB", "scale per division (read only)",
         ez_double(&IZetaEZ::get_ScalePerDivision), {}},
        {"TraceMode1", "trace1", SettingKind::text, "", "display mode of trace 1 (read only)", trace_mode(1), {}},
        {"TraceMode2", "trace2", SettingKind::text, "", "display mode of trace 2 (read only)", trace_mode(2), {}},
        {"TraceMode3", "trace3", SettingKind::text, "", "display mode of trace 3 (read only)", trace_mode(3), {}},
        {"SweepMode", "sweepmode", SettingKind::sweep_mode, "", "Single or Continuous (read only)",
         [](IZetaEZ* ez, IUtilities*, Variant* out) {
             server::NvlZeta_SweepMode mode = server::NvlZeta_SweepMode_Single;
             const HRESULT hr = ez->get_SweepMode(&mode);
             // A mode other than Continuous is reported as Single.
             if (succeeded(hr))
                 *out = Variant(std::u16string_view(mode == server::NvlZeta_SweepMode_Continuous ? u"Continuous"
                                                                                                  : u"Single"));
             return hr;
         },
         {}},
        {"InstrumentConfiguration", "configuration", SettingKind::text, "",
         "measurement personality, SAN or NONE for spectrum analysis (read only)",
         ez_text(&IZetaEZ::get_InstrumentConfiguration), {}},
        {"SweepPoints", "points", SettingKind::integer, "", "sweep points (read only)",
         [](IZetaEZ* ez, IUtilities*, Variant* out) {
             std::int32_t n = 0;
             const HRESULT hr = ez->GetSweepNumPoints(&n);
             if (succeeded(hr)) *out = Variant(n);
             return hr;
         },
         {}},
        {"InstrumentDateTime", "datetime", SettingKind::date, "", "the instrument's clock (read only)",
         [](IZetaEZ* ez, IUtilities*, Variant* out) { return ez->GetInstrumentDateTime(out); }, {}},
        {"Timeout", "timeout", SettingKind::integer, "ms", "I/O timeout of the server's instrument calls",
         [](IZetaEZ*, IUtilities* u, Variant* out) {
             std::int32_t n = 0;
             const HRESULT hr = u->get_Timeout(&n);
             if (succeeded(hr)) *out = Variant(n);
             return hr;
         },
         [](IZetaEZ*, IUtilities* u, const Variant& v) { return u->put_Timeout(v.as_i4()); }},
        {"RangeChecking", "rangechecking", SettingKind::boolean, "", "check settings against the model's limits",
         u_bool(&IUtilities::get_RangeChecking), u_put_bool(&IUtilities::put_RangeChecking)},
        {"DetectDeviceErrors", "detecterrors", SettingKind::boolean, "",
         "query the error status after every command", u_bool(&IUtilities::get_DetectDeviceErrors),
         u_put_bool(&IUtilities::put_DetectDeviceErrors)},
    };
    return t;
}

// Makes spellings comparable: "Start-Frequency" and "start_frequency" both become
// "startfrequency".
std::string normalized(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '-' || c == '_') continue;
        // The cast matters because tolower is undefined for negative values, which a plain char
        // can hold for bytes above 127.
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// A unit suffix and the number that converts a value in it to the base unit of its table.
struct Unit {
    std::string_view name;
    double factor;
};

// Units compared without regard to case, except that "M" (mega) and "m" (milli)
// differ for times; for frequencies both mean mega, as analyzers read them.
std::optional<double> scaled(std::string_view text, std::span<const Unit> units, bool case_sensitive) {
    // Splits off the trailing letters: "300 kHz" gives the number "300" and the unit "kHz", hence
    // 300 * 1e3 = 300000. "1e9" ends in a digit, so it has no unit and the exponent stays with the
    // number.
    std::size_t end = text.size();
    while (end > 0 && std::isalpha(static_cast<unsigned char>(text[end - 1]))) --end;
    std::string_view number = text.substr(0, end), unit = text.substr(end);
    while (!number.empty() && number.back() == ' ') number.remove_suffix(1);
    auto value = parse_number(number);
    if (!value) return std::nullopt;
    // A bare number is already in the base unit.
    if (unit.empty()) return value;
    for (const Unit& u : units) {
        // With case ignored, "mhz" matches "MHz" and "m" matches "M", a factor of 1e6. With case
        // kept, "20ms" gives 0.02 while "20MS" matches nothing.
        const bool match = case_sensitive ? unit == u.name : normalized(unit) == normalized(u.name);
        if (match) return *value * u.factor;
    }
    // An unknown suffix rejects the whole text; "10ms" given for a frequency fails instead of
    // becoming 10 Hz.
    return std::nullopt;
}

}  // namespace

std::span<const Setting> settings() { return table(); }

// Accepts the full name or the alias, so "CenterFrequency", "center-frequency" and "center" find
// the same row. Null means there is no such setting.
const Setting* find_setting(std::string_view name) {
    const std::string n = normalized(name);
    for (const Setting& s : table())
        if (normalized(s.name) == n || normalized(s.alias) == n) return &s;
    return nullptr;
}

std::optional<Variant> parse_setting_value(const Setting& s, std::string_view text, std::string* why) {
    static constexpr Unit kFrequency[] = {{"Hz", 1}, {"kHz", 1e3}, {"MHz", 1e6}, {"GHz", 1e9},
                                          {"k", 1e3}, {"M", 1e6},    {"G", 1e9}};
    static constexpr Unit kTime[] = {{"s", 1}, {"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9}};
    static constexpr Unit kDecibel[] = {{"dB", 1}};
    // The suffixes are accepted but convert nothing, as every factor is 1: "-10dBm" and "-10dBmV"
    // both give -10, which the reference level row takes in the units of UnitsOfMeasure.
    static constexpr Unit kLevel[] = {{"dBm", 1}, {"dBmV", 1}, {"dBuV", 1}, {"dB", 1}};
    // The messages are phrases naming what was expected, for the caller to build into a sentence.
    // why may be null.
    auto fail = [&](std::string message) -> std::optional<Variant> {
        if (why) *why = std::move(message);
        return std::nullopt;
    };
    switch (s.kind) {
        case SettingKind::frequency:
            if (auto v = scaled(text, kFrequency, false)) return Variant(*v);
            return fail("a frequency such as 1.5GHz, 300kHz or 1e9");
        case SettingKind::time:
            if (auto v = scaled(text, kTime, true)) return Variant(*v);
            return fail("a time such as 20ms or 1.5 (seconds)");
        case SettingKind::decibel:
            if (auto v = scaled(text, kDecibel, false)) return Variant(*v);
            return fail("a number of dB such as 10");
        case SettingKind::level:
            if (auto v = scaled(text, kLevel, false)) return Variant(*v);
            return fail("a level such as -10 or -10dBm");
        case SettingKind::integer: {
            auto v = parse_number(text);
            // Tested before the cast, because converting a double outside the range of the integer
            // is undefined. 2.5 and -1 are refused, 1e3 passes as 1000, and a NaN fails the first
            // comparison since it equals nothing.
            if (!v || *v != std::floor(*v) || *v < 0 || *v > std::numeric_limits<std::int32_t>::max())
                return fail("a whole number from 0 to 2147483647");
            return Variant(static_cast<std::int32_t>(*v));
        }
        case SettingKind::boolean:
            if (auto b = parse_bool(text)) return Variant::boolean(*b);
            return fail("on or off (true/false, yes/no, 1/0)");
        default:
            // Reached by the text, date and sweep mode kinds, none of which has a setter in the
            // table. Read-only rows of other kinds, such as SweepPoints and ScalePerDivision, do
            // parse here, so a caller must look at the setter to know whether a row can be
            // written.
            return fail("nothing: the setting is read only");
    }
}

}  // namespace zeta::cli
