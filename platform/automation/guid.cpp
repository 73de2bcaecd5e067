/*
 * Prints a GUID as 38 characters of zero-padded hex with braces and hyphens; widening it to UTF-16
 * char by char works because it is pure ASCII.
 */
#include "platform/automation/guid.h"

#include <fmt/format.h>

namespace zeta::automation {

std::string Guid::to_string() const {
    return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", data1, data2, data3,
                       data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
}

std::u16string Guid::to_u16string() const {
    auto s = to_string();
    return std::u16string(s.begin(), s.end());
}

}  // namespace zeta::automation
