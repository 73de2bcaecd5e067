// Entry points of the module ZetaOffice: DllGetClassObject, DllCanUnloadNow,
// DllRegisterServer, DllUnregisterServer and DllGetTypeLib over the class table.
#include "platform/automation/class_factory.h"
#include "platform/office/registration.h"
#include "platform/office/type_library.h"

namespace {

// Published when the module is loaded, so that clients find ZetaOfficeLib at once.
[[maybe_unused]] const bool kTypeLibraryPublished =
    zeta::automation::succeeded(zeta::office::publish_office_type_library());

}  // namespace

ZETA_MODULE(zeta::office::office_classes(), &zeta::office::kOfficeTypeLibEntry);
