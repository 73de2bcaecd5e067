// The gateway's rules about names and peers: which instrument address a VXI-11
// device name stands for on this computer, and which peers may connect.
//
// Device names (compared without regard to case):
//   gpib<b>,<p>[,<s>]  GPIB<b>::<p>[::<s>]::INSTR   board 0..31, primary 0..30, secondary 0..30
//   asrl<n>            ASRL<n>::INSTR               n 1..256
//   asrl/dev/<path>    ASRL/dev/<path>::INSTR       letters, digits, '/', '_', '-', '.' only; no ".."
//   inst<k>            the k-th address of the configured list (inst = inst0)
// The serial forms carry the gateway's configured line settings after the address
// ("...::INSTR::BAUD=9600,..."). Nothing else is a device: a peer never names an
// address of its own choosing (no LAN address, no connection text of its own).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zeta::gateway {

struct DeviceMap {
    std::vector<std::string> instruments;  ///< inst0, inst1, ...
    std::string serial_settings;           ///< appended to serial addresses after "::"; may be empty
};

/// The instrument address of a device name; nullopt when the name is no device here.
std::optional<std::string> address_for_device(const DeviceMap& map, const std::string& name);

/// One IPv4 network: address and prefix length.
struct Network {
    std::uint32_t address = 0;  ///< host order, host bits cleared
    int prefix = 32;
};

/// "192.0.2.0/24", "198.51.100.7" (= /32); nullopt for anything else.
std::optional<Network> parse_network(const std::string& text);
/// A comma-separated list of networks; nullopt (with *bad set to the bad entry) when one is bad or the list is empty.
std::optional<std::vector<Network>> parse_allow_list(const std::string& text, std::string* bad = nullptr);
/// Loopback peers (127.0.0.0/8) are always allowed; others only inside one of the networks.
bool peer_allowed(std::uint32_t peer_host_order, const std::vector<Network>& allowed);

}  // namespace zeta::gateway
