// Entry points of the module NvlZeta: DllGetClassObject, DllCanUnloadNow,
// DllRegisterServer, DllUnregisterServer and DllGetTypeLib over the class table.
#include "analyzer_server/registration.h"
#include "analyzer_server/type_library.h"
#include "platform/automation/class_factory.h"

namespace {

// The type library is published when the module is loaded, so that a client finds
// NvlZetaLib (through DllGetTypeLib too) before it has made any object.
[[maybe_unused]] const bool kTypeLibraryPublished = zeta::automation::succeeded(zeta::server::publish_zeta_type_library());

}  // namespace

ZETA_MODULE(zeta::server::zeta_classes(), &zeta::server::kZetaTypeLibEntry);
