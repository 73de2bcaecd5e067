// The classes of the module ZetaOffice: the spreadsheet application
// "ZetaOffice.SpreadsheetApplication(.1)" and the word-processor application
// "ZetaOffice.DocumentApplication(.1)", and the type library entry.
#pragma once

#include <span>

#include "platform/automation/class_factory.h"
#include "platform/office/interfaces.h"

namespace zeta::office {

std::span<const automation::ClassEntry> office_classes() noexcept;

inline constexpr automation::TypeLibEntry kOfficeTypeLibEntry{LIBID_ZetaOfficeLib, 1, 0,
                                                              "Zeta Office Hosts Type Library", 0x409};

}  // namespace zeta::office
