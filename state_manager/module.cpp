// Entry points of the module NvlInstrumentState: DllGetClassObject, DllCanUnloadNow,
// DllRegisterServer, DllUnregisterServer and DllGetTypeLib over the class table.
#include "platform/automation/class_factory.h"
#include "state_manager/registration.h"
#include "state_manager/type_library.h"

namespace {

// Published when the module is loaded, so that a client finds the library before it
// has made any object.
[[maybe_unused]] const bool kTypeLibraryPublished =
    zeta::automation::succeeded(zeta::state::publish_state_type_library());

}  // namespace

ZETA_MODULE(zeta::state::state_classes(), &zeta::state::kStateTypeLibEntry);
