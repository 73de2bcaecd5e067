// The type library SerialCtlProj: RS232Interface, _RS232Ctl, __RS232Ctl and the
// classes RS232Config and RS232Ctl (a control).
#pragma once

#include <memory>

#include "platform/automation/type_info.h"

namespace zeta::serial {

std::shared_ptr<const automation::LibraryDesc> serial_type_library_desc();

/// Publishes SerialCtlProj; harmless to repeat.
automation::HRESULT publish_serial_type_library(automation::ITypeLib** out = nullptr) noexcept;

}  // namespace zeta::serial
