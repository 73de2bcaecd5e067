// Entry points of the module hostutil: DllGetClassObject, DllCanUnloadNow,
// DllRegisterServer, DllUnregisterServer and DllGetTypeLib over the class table.
#include "host_utilities/registration.h"
#include "host_utilities/type_library.h"
#include "platform/automation/class_factory.h"

namespace {

// Published when the module is loaded, so that a client finds HOSTUTILLib (through
// DllGetTypeLib too) before it has made any object.
[[maybe_unused]] const bool kTypeLibraryPublished =
    zeta::automation::succeeded(zeta::hostutil::publish_hostutil_type_library());

}  // namespace

ZETA_MODULE(zeta::hostutil::hostutil_classes(), &zeta::hostutil::kHostUtilTypeLibEntry);
