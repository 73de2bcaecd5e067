// Entry points of the module NvlIOSettingProj: DllGetClassObject, DllCanUnloadNow,
// DllRegisterServer, DllUnregisterServer and DllGetTypeLib over the class table.
#include "io_setting/registration.h"
#include "io_setting/type_library.h"
#include "platform/automation/class_factory.h"

namespace {

[[maybe_unused]] const bool kTypeLibraryPublished =
    zeta::automation::succeeded(zeta::iosetting::publish_io_setting_type_library());

}  // namespace

ZETA_MODULE(zeta::iosetting::io_setting_classes(), &zeta::iosetting::kIOSettingTypeLibEntry);
