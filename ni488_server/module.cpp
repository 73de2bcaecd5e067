// Entry points of the module NvlNI488: DllGetClassObject, DllCanUnloadNow,
// DllRegisterServer, DllUnregisterServer and DllGetTypeLib over the class table.
//
// The objects are free-threaded by construction (threading model Both, their own
// locks), so there is no marshaler to aggregate: every thread calls them directly.
#include "ni488_server/ni488.h"
#include "platform/automation/class_factory.h"

namespace {

// Published when the module is loaded, so that a client finds NorvaleIONI488Lib before
// it has made an object; the GPIB kind lets the I/O manager reach the objects by
// address from then on.
[[maybe_unused]] const bool kTypeLibraryPublished =
    zeta::automation::succeeded(zeta::ni488::publish_ni488_type_library());
[[maybe_unused]] const bool kKindRegistered = zeta::automation::succeeded(zeta::ni488::register_gpib_io_kind());

}  // namespace

ZETA_MODULE(zeta::ni488::ni488_classes(), &zeta::ni488::kNI488TypeLibEntry);
