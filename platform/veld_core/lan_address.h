// LAN instrument addresses as the LAN I/O object takes them:
//
//   TCPIP[board]::host[,port]::device[::INSTR]   VXI-11; device "inst0" when left out
//   TCPIP[board]::host[,port][::INSTR]
//   lan[host[,port]]:device                      the older LAN RPC protocol (LAN-to-GPIB
//                                                gateways such as lan[gw1]:gpib0,7);
//                                                device "inst0" when empty
//
// "TCPIP", "INSTR" and "lan" in any letter case; the board is a decimal number
// (0 when absent); a port (1..65535) names the core channel directly, so the port
// mapper is not asked. The host is a name or a dotted address, used as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zeta::veld {

/// The protocol an address form speaks; it chooses the LAN driver.
enum class LanProtocol {
    Vxi11,   ///< TCPIP...: nvtcpi31
    LanRpc,  ///< lan[...]: nvilan31
};

struct LanAddress {
    std::int32_t board = 0;
    std::string host;
    std::uint16_t port = 0;      ///< 0: ask the port mapper
    std::string device = "inst0";
    LanProtocol protocol = LanProtocol::Vxi11;
};

/// The parts of an address; nothing (and *error, when given, saying why) for text
/// that is not a LAN address.
std::optional<LanAddress> parse_lan_address(std::string_view text, std::string* error = nullptr);

/// The canonical "TCPIP<board>::<host>[,<port>]::<device>::INSTR", or for the older
/// protocol "lan[<host>[,<port>]]:<device>".
std::string format_lan_address(const LanAddress& address);

}  // namespace zeta::veld
