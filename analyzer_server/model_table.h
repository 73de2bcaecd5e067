// The analyzers the server supports, with the limits its setters check values
// against, and the installable options an analyzer reports in ":SYST:OPT?".
//
// Both tables are fixed data; the functions here are pure and thread-safe.
//
//   int16_t index = find_model(u"K2602B");                 // -1 when not supported
//   const ModelLimits* row = model_at(index);              // null for -1
//   ModelLimits limits = effective_limits(*row, options);  // what a setter checks against
//   std::uint32_t options = parse_option_answer(u"\"NBW,TG5\"\n");
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/automation/variant.h"

namespace zeta::server {

/// One supported model and its limits. Frequencies and bandwidths in Hz, attenuation
/// in dB, sweep times in s, reference levels in dBm. Every limit includes its end point.
struct ModelLimits {
    std::u16string_view name;
    double min_frequency;
    double max_frequency;
    double min_attenuation;
    double max_attenuation;
    double min_resolution_bandwidth;
    double max_resolution_bandwidth;
    double min_sweep_time;
    double max_sweep_time;
    double min_reference_level;
    double max_reference_level;
};

/// The 14 supported models in the order SupportedModels lists them.
std::span<const ModelLimits> supported_models() noexcept;
/// Row of a model by exact, case-sensitive name; -1 when it is not supported.
std::int16_t find_model(std::u16string_view name) noexcept;
/// The row at an index from find_model; null for -1 or any index out of the table.
const ModelLimits* model_at(std::int16_t index) noexcept;
/// The model names as a one-dimensional array of strings with lower bound 0.
automation::SafeArray supported_model_names();

/// Limits that hold for every model, whatever the table says.
inline constexpr double kMinVideoBandwidth = 1;
inline constexpr double kMaxVideoBandwidth = 3e6;
/// A span is either exactly 0 (zero span) or from this value to the model's maximum frequency.
inline constexpr double kMinNonZeroSpan = 100;
/// With any option installed the analyzer reaches narrower bandwidths and faster sweeps.
inline constexpr double kMinResolutionBandwidthWithOptions = 10;
inline constexpr double kMinSweepTimeWithOptions = 0.00002;

/// The limits of a model's row as they apply to an instrument with the given option
/// set: while the set is not empty, the minimum resolution bandwidth and minimum
/// sweep time are the "with options" values above.
ModelLimits effective_limits(const ModelLimits& row, std::uint32_t option_set) noexcept;

/// One installable option: the three-character code the instrument reports, what it
/// is, and its bit in an option set.
struct OptionEntry {
    std::u16string_view code;
    std::u16string_view description;
    std::uint32_t bit;
};

/// The 18 options; bits 0x1, 0x2, ... 0x20000 in row order.
std::span<const OptionEntry> option_table() noexcept;
/// The bit of an option code (exact, case-sensitive); 0 for a code not in the table.
std::uint32_t option_bit(std::u16string_view code) noexcept;
/// The option set an ":SYST:OPT?" answer names: one leading double quote is skipped,
/// the text ends before a double quote that is its second-to-last character, and the
/// rest splits into codes at double quotes, commas, line feeds and carriage returns.
/// Codes not in the table are ignored; an empty answer gives 0.
std::uint32_t parse_option_answer(std::u16string_view answer) noexcept;
/// Descriptions of the options in a set, in table order.
std::vector<std::u16string_view> option_descriptions(std::uint32_t option_set);

}  // namespace zeta::server
