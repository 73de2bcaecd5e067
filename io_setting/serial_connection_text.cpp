/*
 * Turns a port name and four line-setting codes into one address text. The interface overload
 * reads the codes from a settings object and passes them to the plain one, which does the
 * formatting.
 */
#include "io_setting/serial_connection_text.h"

#include "platform/automation/error_info.h"
#include "serial_settings/rs232_codes.h"

namespace zeta::iosetting {

using namespace automation;
using serial::Setting;

std::string serial_connection_text(std::string_view port, std::int32_t baud_rate, std::int32_t parity,
                                   std::int32_t character_size, std::int32_t handshake) {
    // The port comes first, then "::", and each later key brings its own leading comma, so no
    // separator is left at the end.
    std::string text(port);
    text += "::BAUD=";
    text += serial::connection_value(Setting::BaudRate, baud_rate);
    text += ",PARITY=";
    text += serial::connection_value(Setting::Parity, parity);
    text += ",SIZE=";
    text += serial::connection_value(Setting::CharacterSize, character_size);
    text += ",HANDSHAKE=";
    text += serial::connection_value(Setting::Handshake, handshake);
    return text;
}

HRESULT SerialConnectionText(std::u16string_view port, serial::RS232Interface* settings, Bstr* out) noexcept {
    if (!settings || !out) return E_POINTER;
    try {
        // The codes are gathered in locals and out is assigned only once the whole text exists, so
        // a failing getter leaves it unchanged.
        std::int32_t baud = 0, parity = 0, size = 0, handshake = 0;
        if (HRESULT hr = settings->get_baudRate(&baud); failed(hr)) return hr;
        if (HRESULT hr = settings->get_Parity(&parity); failed(hr)) return hr;
        if (HRESULT hr = settings->get_CharacterSize(&size); failed(hr)) return hr;
        if (HRESULT hr = settings->get_handshake(&handshake); failed(hr)) return hr;
        *out = Bstr::from_utf8(serial_connection_text(utf16_to_utf8(port), baud, parity, size, handshake));
        return S_OK;
    } catch (...) {
        // The function is noexcept, so an exception from building the strings must become a result
        // code here instead of ending the process.
        return hresult_from_current_exception(GUID_NULL, u"NvlIOSettingProj");
    }
}

}  // namespace zeta::iosetting
