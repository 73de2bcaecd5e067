/*
 * Holds the fixed tables of analyzer models and installable options, and the lookups over them. A
 * model name is turned into a row index, and the index into a row of limits, which
 * effective_limits then adjusts for the installed options. The instrument's option answer is
 * parsed into a bit set, which drives that adjustment and the list of descriptions. The tables are
 * constant and the functions keep no state, so they need no call order.
 */
#include "analyzer_server/model_table.h"

#include <array>

namespace zeta::server {

namespace {

// A row's position is the index find_model returns, so reordering rows changes indices. Keep the
// array size equal to the row count: a missing row would be zero-filled, and its empty name would
// match an empty search.
constexpr std::array<ModelLimits, 14> kModels{{
    {u"K2601B", -80e6, 1.58e9, 0, 60, 1000, 5e6, 0.005, 2000, -327.6, 50},
    {u"K2602B", -80e6, 3.1e9, 0, 75, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {u"K2604B", -80e6, 6.78e9, 0, 75, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {u"K2605B", -80e6, 13.3e9, 0, 75, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {u"K2607B", -80e6, 27e9, 0, 65, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {u"K2801A", -80e6, 1.58e9, 0, 60, 1000, 5e6, 0.005, 2000, -327.6, 50},
    {u"K2802A", -80e6, 3.1e9, 0, 75, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {u"K2803A", -80e6, 6.78e9, 0, 75, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {u"K2804A", -80e6, 13.3e9, 0, 75, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {u"K2805A", -80e6, 27e9, 0, 65, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {u"K2603B", -80e6, 3.1e9, 0, 75, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {u"K2608B", -80e6, 27e9, 0, 65, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {u"K2611B", -80e6, 1.58e9, 0, 60, 1000, 5e6, 0.005, 2000, -327.6, 50},
    {u"K3040A", 3, 26.5e9, 0, 70, 1000, 5e6, 0.005, 2000, -327.6, 55},
}};

// Each bit must stay a distinct power of two, because sets are built by OR and tested by AND.
constexpr std::array<OptionEntry, 18> kOptions{{
    {u"R23", u"RS-232 and Parallel Interface", 0x1},
    {u"HSR", u"High Stability Freq Reference", 0x2},
    {u"TGA", u"Time-Gated Spectrum Analysis", 0x4},
    {u"MP7", u"50 to 75 Ohm Matching Pad", 0x8},
    {u"TG5", u"50 Ohm Tracking Generator", 0x10},
    {u"I75", u"75 Ohm input", 0x20},
    {u"NBW", u"Narrow Bandwidths", 0x40},
    {u"TG7", u"75 Ohm Tracking Generator", 0x80},
    {u"RFP", u"RF Preamplifier", 0x100},
    {u"QXP", u"QX-IB and Parallel Interface", 0x200},
    {u"IVS", u"IF, Video and Sweep Ports", 0x400},
    {u"FTD", u"Fast Digitized Time Domain Sweeps", 0x800},
    {u"EXM", u"External Mixing", 0x1000},
    {u"EMU", u"Enhanced Memory Upgrade", 0x2000},
    {u"TVP", u"TV Trigger and Picture on Screen", 0x4000},
    {u"FMD", u"FM Demodulation", 0x8000},
    {u"A35", u"APC 3.5 Input Connector", 0x10000},
    {u"DSP", u"DSP & Fast ADC", 0x20000},
}};

constexpr bool is_option_separator(char16_t c) noexcept {
    return c == u'"' || c == u',' || c == u'\n' || c == u'\r';
}

}  // namespace

std::span<const ModelLimits> supported_models() noexcept { return kModels; }

std::int16_t find_model(std::u16string_view name) noexcept {
    for (std::size_t i = 0; i < kModels.size(); ++i) {
        if (kModels[i].name == name) return static_cast<std::int16_t>(i);
    }
    return -1;
}

// Accepts the -1 of a failed find_model and returns null for it. Otherwise the pointer refers to
// static storage and stays valid.
const ModelLimits* model_at(std::int16_t index) noexcept {
    if (index < 0 || static_cast<std::size_t>(index) >= kModels.size()) return nullptr;
    return &kModels[static_cast<std::size_t>(index)];
}

automation::SafeArray supported_model_names() {
    auto names = automation::SafeArray::vector(automation::VT_BSTR, static_cast<std::uint32_t>(kModels.size()), 0);
    auto data = names.data<automation::Bstr>();
    for (std::size_t i = 0; i < kModels.size(); ++i) data[i] = automation::Bstr(kModels[i].name);
    return names;
}

// Works on a copy, so the shared table row keeps its base limits. Any non-zero set replaces both
// minimums, whichever bits it holds.
ModelLimits effective_limits(const ModelLimits& row, std::uint32_t option_set) noexcept {
    ModelLimits limits = row;
    if (option_set != 0) {
        limits.min_resolution_bandwidth = kMinResolutionBandwidthWithOptions;
        limits.min_sweep_time = kMinSweepTimeWithOptions;
    }
    return limits;
}

std::span<const OptionEntry> option_table() noexcept { return kOptions; }

// The match is exact and case-sensitive; 0 means unknown, which leaves a set unchanged when ORed
// in.
std::uint32_t option_bit(std::u16string_view code) noexcept {
    for (const OptionEntry& e : kOptions) {
        if (e.code == code) return e.bit;
    }
    return 0;
}

// For "R23,TGA" in quotes plus a newline, both quotes and the newline are cut, then 0x1 | 0x4
// gives 0x5. Repeated codes set the same bit once.
std::uint32_t parse_option_answer(std::u16string_view answer) noexcept {
    std::u16string_view text = answer;
    if (!text.empty() && text.front() == u'"') text.remove_prefix(1);
    // A quoted list ends with the closing quote and the terminator: cut both.
    if (text.size() >= 2 && text[text.size() - 2] == u'"') text = text.substr(0, text.size() - 2);
    std::uint32_t set = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && is_option_separator(text[pos])) ++pos;
        std::size_t end = pos;
        while (end < text.size() && !is_option_separator(text[end])) ++end;
        // The token is empty when separators run to the end of the text.
        if (end > pos) set |= option_bit(text.substr(pos, end - pos));
        pos = end;
    }
    return set;
}

// Descriptions come in table order, not answer order, and bits without an entry are ignored. The
// views point at string literals, so they outlive the vector.
std::vector<std::u16string_view> option_descriptions(std::uint32_t option_set) {
    std::vector<std::u16string_view> out;
    for (const OptionEntry& e : kOptions) {
        if (option_set & e.bit) out.push_back(e.description);
    }
    return out;
}

}  // namespace zeta::server
