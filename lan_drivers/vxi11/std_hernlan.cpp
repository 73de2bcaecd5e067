// The nvtcpi31 build: the VXI-11 layer behind the shared entries.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "lan_drivers/hernlan.h"
#include "lan_drivers/vxi11/std_lancore.h"
#include "platform/automation/export.h"

namespace zeta::lan {

namespace {
Driver* g_driver = nullptr;

// Unloading the module ends the callback thread and closes its port.
__attribute__((destructor)) void unload() {
    if (g_driver != nullptr) g_driver->shutdown_callbacks();
}
}  // namespace

Driver& process_driver() {
    // Never destroyed: the core may call entries until the process ends.
    static Driver* d = [] {
        g_driver = new Driver(std::make_unique<vxi11::Vxi11Protocol>());
#if defined(__SANITIZE_ADDRESS__)
        __lsan_ignore_object(g_driver);  // lives on after an unload, on purpose
#endif
        return g_driver;
    }();
    return *d;
}

}  // namespace zeta::lan

ZETA_EXPORT_C void nvtcpi_getentry(NvDriverTable* table, void*, void*, NvDriverInfo* info) {
    zeta::lan::fill_driver_table(table, info, "The TCP/INST Heron Driver");
}
