// The settings `zeta get` and `zeta set` know: the analyzer's measurement settings
// and read-only facts through IZetaEZ, and the server's switches through IUtilities.
// Names compare without regard to letter case, '-' and '_' ("start-frequency",
// "StartFrequency"); each setting has a short alias ("start", "rbw", "timeout").
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "analyzer_server/interfaces.h"
#include "platform/automation/variant.h"

namespace zeta::cli {

/// What a value of a setting is, for reading what a user types.
enum class SettingKind { frequency, time, decibel, level, integer, boolean, text, date, sweep_mode };

struct Setting {
    std::string_view name;   ///< the server's property name ("StartFrequency")
    std::string_view alias;  ///< the short name ("start")
    SettingKind kind;
    std::string_view unit;   ///< "Hz", "s", "dB", "ms", "" (for tables and help)
    std::string_view help;
    std::function<automation::HRESULT(server::IZetaEZ*, server::IUtilities*, automation::Variant*)> get;
    /// Empty for a read-only setting.
    std::function<automation::HRESULT(server::IZetaEZ*, server::IUtilities*, const automation::Variant&)> put;
};

/// Every setting, in the order `zeta get` lists them.
std::span<const Setting> settings();

/// The setting of a name or alias; null when none.
const Setting* find_setting(std::string_view name);

/// Reads a value typed for a setting: a number with an optional unit for frequencies
/// ("1.5GHz", "300 kHz", "1e9"), times ("20ms", "1.5"), levels and attenuations
/// ("-10dBm", "20 dB"); the Boolean words of parse_bool; an integer for the timeout.
/// nullopt with *why set when the text does not fit.
std::optional<automation::Variant> parse_setting_value(const Setting& s, std::string_view text, std::string* why);

}  // namespace zeta::cli
