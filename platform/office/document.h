// The word-processor host's creatable class: the application object.
#pragma once

#include "platform/office/interfaces.h"

namespace zeta::office {

/// Class-factory creation of the word-processor application (cannot be aggregated).
HRESULT create_document_application(IUnknown* outer, const Guid& riid, void** out) noexcept;

}  // namespace zeta::office
