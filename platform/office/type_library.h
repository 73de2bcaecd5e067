// The type library ZetaOfficeLib of the office hosts.
#pragma once

#include <memory>

#include "platform/automation/type_info.h"

namespace zeta::office {

/// The library's description, built once; throws only when a member table cannot be built.
std::shared_ptr<const automation::LibraryDesc> office_type_library_desc();

/// Publishes ZetaOfficeLib in this process's catalogue (and hands it out through out).
automation::HRESULT publish_office_type_library(automation::ITypeLib** out = nullptr) noexcept;

}  // namespace zeta::office
