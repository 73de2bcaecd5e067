// Filling the core's driver table with the entries of the process driver.
#pragma once

#include "platform/veld_core/driver_abi.h"

namespace zeta::lan {

/// Fills the fourteen entry slots and the information record (description
/// cut to fit with its zero, interface type NV_LAN_TYPE).
void fill_driver_table(NvDriverTable* table, NvDriverInfo* info, const char* description);

}  // namespace zeta::lan
