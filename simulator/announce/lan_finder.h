// The LAN I/O object's finder over the announcements of this user's simulated
// analyzers (zeta-sim daemons), so that FindInstruments("TCPIP*") lists them
// beside what the network gives:
//
//   zeta::veld::register_lan_io_classes();
//   zeta::sim::register_announced_instruments_finder();
#pragma once

#include "platform/automation/hresult.h"

namespace zeta::sim {

/// Adds the finder over read_local_instruments() (the default directory) to the LAN
/// I/O object's finders. Idempotent and thread-safe.
automation::HRESULT register_announced_instruments_finder() noexcept;

}  // namespace zeta::sim
