// The serial connection text: a port name and its line settings as one address for
// the I/O manager's CreateIO, e.g. COM1::BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR.
// The keys come in that order, without blanks or a trailing comma; a code a setting
// does not have gives an empty value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/automation/bstr.h"
#include "serial_settings/interfaces.h"

namespace zeta::iosetting {

std::string serial_connection_text(std::string_view port, std::int32_t baud_rate, std::int32_t parity,
                                   std::int32_t character_size, std::int32_t handshake);

/// The connection text of port with the settings of an RS232Interface; the first
/// failure of its getters is returned as it is.
automation::HRESULT SerialConnectionText(std::u16string_view port, serial::RS232Interface* settings,
                                         automation::Bstr* out) noexcept;

}  // namespace zeta::iosetting
