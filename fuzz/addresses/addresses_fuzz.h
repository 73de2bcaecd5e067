// The address parsers of every I/O kind on one text: LAN (VXI-11 and LAN RPC forms),
// GPIB (the NI-488 I/O object's parser and connect check), serial and SIM. The text
// goes to the UTF-16 parsers byte by byte. What must hold besides "no crash": a LAN
// address the parser accepts formats to a text it accepts again with the same
// fields; a SIM name it accepts is a valid instrument name and comes back from its
// own address; a serial device path is under /dev/.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ni488_server/address.h"
#include "platform/io_library/serial_io.h"
#include "platform/veld_core/lan_address.h"
#include "simulator/sim_io/sim_io.h"

namespace zeta::fuzz {

inline std::string addresses_check(std::span<const std::uint8_t> data) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    std::u16string wide;
    for (std::uint8_t b : data) wide.push_back(static_cast<char16_t>(b));

    std::string why;
    if (auto lan = zeta::veld::parse_lan_address(text, &why)) {
        const std::string formatted = zeta::veld::format_lan_address(*lan);
        auto again = zeta::veld::parse_lan_address(formatted);
        if (!again) return "a LAN address formats to a text the parser refuses: " + formatted;
        if (again->board != lan->board || again->host != lan->host || again->port != lan->port ||
            again->device != lan->device)
            return "a LAN address does not come back from its formatted text: " + formatted;
    }

    const auto parsed = zeta::ni488::parse_address(wide);
    (void)zeta::ni488::is_valid_connect_string(wide);
    (void)zeta::ni488::c_atoi(wide);
    (void)zeta::ni488::address_from_settings(parsed.board, parsed.primary, parsed.secondary);

    if (auto path = zeta::io::serial_device_path(wide, &why)) {
        if (path->rfind("/dev/", 0) != 0) return "a serial address names a path outside /dev: " + *path;
        if (path->find("/../") != std::string::npos || path->ends_with("/..") || path->find("/./") != std::string::npos)
            return "a serial device path climbs: " + *path;
    }

    (void)zeta::sim::has_sim_prefix(text);
    if (auto name = zeta::sim::parse_sim_address(text)) {
        if (!zeta::sim::is_valid_instrument_name(*name)) return "a SIM address gives an invalid name";
        auto again = zeta::sim::parse_sim_address(zeta::sim::sim_address(*name));
        if (!again || *again != *name) return "a SIM name does not come back from its address";
    }
    return {};
}

}  // namespace zeta::fuzz
