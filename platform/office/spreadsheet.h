// The spreadsheet host's creatable class: the application object.
#pragma once

#include "platform/office/interfaces.h"

namespace zeta::office {

/// Class-factory creation of the spreadsheet application (cannot be aggregated).
HRESULT create_spreadsheet_application(IUnknown* outer, const Guid& riid, void** out) noexcept;

}  // namespace zeta::office
