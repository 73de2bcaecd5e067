/*
 * Lists the two application classes this module offers and hands the list out as a span. Each row
 * ties a class identifier to its factory function, names, title, threading model and type library.
 */
#include "platform/office/registration.h"

#include "platform/office/document.h"
#include "platform/office/spreadsheet.h"

namespace zeta::office {

using namespace automation;

namespace {

constexpr ClassEntry kClasses[] = {
    {CLSID_SpreadsheetApplication, create_spreadsheet_application, "ZetaOffice.SpreadsheetApplication.1",
     "ZetaOffice.SpreadsheetApplication", "Zeta Spreadsheet Application", ThreadingModel::Apartment,
     LIBID_ZetaOfficeLib},
    {CLSID_DocumentApplication, create_document_application, "ZetaOffice.DocumentApplication.1",
     "ZetaOffice.DocumentApplication", "Zeta Word Processor Application", ThreadingModel::Apartment,
     LIBID_ZetaOfficeLib},
};

}  // namespace

// The table has static storage, so the span stays valid.
std::span<const ClassEntry> office_classes() noexcept { return kClasses; }

}  // namespace zeta::office
