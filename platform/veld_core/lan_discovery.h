// Discovery of VXI-11 instruments on the local networks, for the LAN I/O object's Find:
//
//   zeta::veld::register_lan_io_classes();
//   zeta::veld::register_lan_discovery();       // zeta find lists what answers
//
// Two searches run side by side, each for at most the discovery time limit
// (ZETA_LAN_DISCOVERY_MS, default 300 ms, at most 5000; 0 switches discovery off):
// - a port-mapper broadcast: one UDP PMAPPROC_GETPORT call asking for the VXI-11
//   core program (0x0607AF, version 1, TCP) to port 111 of the broadcast address of
//   every IPv4 interface that is up, broadcast-capable and not loopback; every reply
//   that carries the call's id and a port other than 0 names an instrument at the
//   address it came from (replies from this machine's own addresses are left out);
// - mDNS through the avahi daemon, where one runs: services _vxi-11._tcp and
//   _lxi._tcp resolved to IPv4 addresses (built without libavahi-client, or with no
//   daemon answering, this search is skipped at once).
// Each instrument is listed once as "TCPIP0::<ip>::inst0::INSTR", in address order.
// With no broadcast-capable interface and no avahi daemon nothing waits, so a
// machine on loopback alone finds at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/automation/hresult.h"

namespace zeta::veld {

inline constexpr std::chrono::milliseconds kDefaultDiscoveryWait{300};
inline constexpr std::chrono::milliseconds kLongestDiscoveryWait{5000};

/// ZETA_LAN_DISCOVERY_MS as a time limit: the default when unset or not a number,
/// 0 (off) for 0 or less, at most kLongestDiscoveryWait.
std::chrono::milliseconds discovery_wait_from_environment();

/// The broadcast addresses (dotted) the port-mapper call goes to.
std::vector<std::string> discovery_broadcast_addresses();

/// Both searches for at most wait; addresses as above. Never throws.
std::vector<std::string> discover_lan_instruments(std::chrono::milliseconds wait) noexcept;

/// Adds the search over discover_lan_instruments(discovery_wait_from_environment())
/// to the LAN I/O object's finders; it runs only for patterns that can match a
/// "TCPIP0::" address and have a wildcard. Idempotent and thread-safe.
automation::HRESULT register_lan_discovery() noexcept;

namespace detail {
/// The GETPORT call for the VXI-11 core program with this transaction id.
std::vector<std::uint8_t> getport_call(std::uint32_t xid);
/// The port of a GETPORT reply to xid; nothing for anything else (another id, a
/// call, a denied or failed reply, a short or padded-out message, port 0).
std::optional<std::uint16_t> getport_reply_port(std::span<const std::uint8_t> reply, std::uint32_t xid);
}  // namespace detail

}  // namespace zeta::veld
