// The nvtcpi31 build: the VXI-11 layer behind the shared entries.
#include "lan_drivers/hernlan.h"
#include "lan_drivers/vxi11/std_lancore.h"
#include "platform/automation/export.h"

namespace zeta::lan {

Driver& process_driver() {
    // Never destroyed: the core may call entries until the process ends.
    static Driver* d = new Driver(std::make_unique<vxi11::Vxi11Protocol>());
    return *d;
}

}  // namespace zeta::lan

ZETA_EXPORT_C void nvtcpi_getentry(NvDriverTable* table, void*, void*, NvDriverInfo* info) {
    zeta::lan::fill_driver_table(table, info, "The TCP/INST Heron Driver");
}
