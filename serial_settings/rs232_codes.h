// The codes of the four serial line settings with the text each shows in the
// settings control's lists and the text it takes in a serial connection text. One
// table per setting; the control's lists, the connection text and the tests walk them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zeta::serial {

struct SettingCode {
    std::int32_t code;
    std::string_view list_text;        ///< the entry of the control's list
    std::string_view connection_text;  ///< the value in a connection text
};

enum class Setting { BaudRate, Parity, CharacterSize, Handshake };

/// Entries in the order the control's list shows them.
std::span<const SettingCode> setting_codes(Setting setting) noexcept;
/// The code the control's list shows at first.
std::int32_t initial_control_code(Setting setting) noexcept;

/// The connection text value of a code; empty for a code the setting does not have.
std::string_view connection_value(Setting setting, std::int32_t code) noexcept;

inline constexpr std::int32_t kParityNone = 1;
inline constexpr std::int32_t kParityOdd = 2;
inline constexpr std::int32_t kParityEven = 3;
inline constexpr std::int32_t kHandshakeXonXoff = 2;
inline constexpr std::int32_t kHandshakeRtsCts = 3;
inline constexpr std::int32_t kHandshakeDtrDsr = 4;

}  // namespace zeta::serial
