// Entry points of the module SerialCtlProj: DllGetClassObject, DllCanUnloadNow,
// DllRegisterServer, DllUnregisterServer and DllGetTypeLib over the class table.
#include "platform/automation/class_factory.h"
#include "serial_settings/registration.h"
#include "serial_settings/type_library.h"

namespace {

// Published when the module is loaded, so that a client finds the library before it
// has made any object.
[[maybe_unused]] const bool kTypeLibraryPublished =
    zeta::automation::succeeded(zeta::serial::publish_serial_type_library());

}  // namespace

ZETA_MODULE(zeta::serial::serial_classes(), &zeta::serial::kSerialTypeLibEntry);
