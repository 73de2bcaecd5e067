/*
 * Holds one constant table per line setting and looks codes up in it. Row order matters as much as
 * the codes, because the control stores its selection as an index into the same table.
 */
#include "serial_settings/rs232_codes.h"

namespace zeta::serial {

namespace {

constexpr SettingCode kBaudRates[] = {
    {300, "300", "300"},       {600, "600", "600"},       {1200, "1200", "1200"},       {2400, "2400", "2400"},
    {4800, "4800", "4800"},    {9600, "9600", "9600"},    {19200, "19200", "19200"},    {38400, "38400", "38400"},
    {57600, "57600", "57600"}, {115200, "115200", "115200"}, {128000, "128000", "128000"},
};
// Rows stand in list order, not code order: odd is row 0 although its code is 2.
constexpr SettingCode kParities[] = {
    {kParityOdd, "Odd", "ODD"},
    {kParityEven, "Even", "EVEN"},
    {kParityNone, "None", "NONE"},
};
constexpr SettingCode kSizes[] = {
    {5, "5", "5"}, {6, "6", "6"}, {7, "7", "7"}, {8, "8", "8"},
};
constexpr SettingCode kHandshakes[] = {
    {kHandshakeDtrDsr, "DTR/DSR", "DTR_DSR"},
    {kHandshakeXonXoff, "XOn/XOff", "XON_XOFF"},
    {kHandshakeRtsCts, "RTS/CTS", "RTS_CTS"},
};

}  // namespace

std::span<const SettingCode> setting_codes(Setting setting) noexcept {
    switch (setting) {
        case Setting::BaudRate: return kBaudRates;
        case Setting::Parity: return kParities;
        case Setting::CharacterSize: return kSizes;
        case Setting::Handshake: return kHandshakes;
    }
    return {};
}

// Each value must occur in its setting's table, because the control's put() ignores a code it
// cannot find.
std::int32_t initial_control_code(Setting setting) noexcept {
    switch (setting) {
        case Setting::BaudRate: return 9600;
        case Setting::Parity: return kParityEven;
        case Setting::CharacterSize: return 8;
        case Setting::Handshake: return kHandshakeRtsCts;
    }
    return 0;
}

std::string_view connection_value(Setting setting, std::int32_t code) noexcept {
    // Handshake code 3 gives RTS_CTS; code 1 is in no row and gives an empty view.
    for (const SettingCode& c : setting_codes(setting))
        if (c.code == code) return c.connection_text;
    return {};
}

}  // namespace zeta::serial
