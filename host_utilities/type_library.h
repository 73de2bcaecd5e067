// The type library HOSTUTILLib: IVCUtilities, IDebugContainer and the class
// VCUtilities.
#pragma once

#include <memory>

#include "platform/automation/type_info.h"

namespace zeta::hostutil {

/// The library's description, built once; throws only when a member table cannot
/// be built.
std::shared_ptr<const automation::LibraryDesc> hostutil_type_library_desc();

/// Publishes HOSTUTILLib in this process's catalogue and hands it out through out
/// when given. Harmless to repeat.
automation::HRESULT publish_hostutil_type_library(automation::ITypeLib** out = nullptr) noexcept;

}  // namespace zeta::hostutil
