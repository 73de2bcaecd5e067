// Entry points of the module ZetaControlProj (the toolbar control) over its class
// table; the type library is published when the module is loaded.
#include "platform/automation/class_factory.h"
#include "toolbar/zeta_control.h"

namespace zeta::toolbar {
namespace {

inline constexpr automation::TypeLibEntry kControlTypeLibEntry{LIBID_ZetaControlProj, 1, 0, "Zeta toolbar control",
                                                               0x409};

[[maybe_unused]] const bool kTypeLibraryPublished =
    automation::succeeded(automation::publish_type_lib(zeta_control_type_library_desc(), nullptr));

}  // namespace
}  // namespace zeta::toolbar

ZETA_MODULE(zeta::toolbar::zeta_control_classes(), &zeta::toolbar::kControlTypeLibEntry);
