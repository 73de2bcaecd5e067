// The type library ZetaOfficeLib: every interface of both hosts, the spreadsheet
// application's event interface and the two creatable application classes.
#include "platform/office/type_library.h"

#include "platform/automation/error_info.h"
#include "platform/office/interfaces.h"

namespace zeta::office {

using namespace automation;

namespace {

// Assembles the description of the library from the member tables of the interfaces and hands it
// to the automation layer. The private builder collects one description per interface and then
// appends the two creatable classes, which refer to interface descriptions obtained the same way.
// The accessor keeps the built description for the life of the process, and the publishing
// function passes that shared copy on, turning any exception into an HRESULT.
template <class I>
std::shared_ptr<const InterfaceDesc> desc_of() {
    return dispatch_table(dispatch_tag<I>{}).desc();
}

// Fills a mutable LibraryDesc and returns it as a pointer to const, so callers can read the
// description but not change it through that pointer.
std::shared_ptr<const LibraryDesc> build() {
    auto lib = std::make_shared<LibraryDesc>();
    lib->name = u"ZetaOfficeLib";
    lib->guid = LIBID_ZetaOfficeLib;
    lib->major = 1;
    lib->minor = 0;
    lib->lcid = 0x409;
    lib->help_string = u"Zeta Office Hosts Type Library";
    // This assignment replaces the whole list, so it has to come before the two push_back calls
    // below, which add the classes behind the interfaces.
    lib->types = {
        desc_of<ISpreadsheetApplication>(), desc_of<IWorkbooks>(),        desc_of<IWorkbook>(),
        desc_of<IWorksheets>(),             desc_of<IWorksheet>(),        desc_of<IRange>(),
        desc_of<ICharacters>(),             desc_of<IFont>(),             desc_of<ISheetShapes>(),
        desc_of<ISheetShape>(),             desc_of<IChartObjects>(),     desc_of<IChartObject>(),
        desc_of<IOLEObjects>(),             desc_of<IOLEObject>(),        desc_of<ICharts>(),
        desc_of<IChart>(),                  desc_of<IChartTitle>(),       desc_of<IAxis>(),
        desc_of<ISeriesCollection>(),       desc_of<IChartPart>(),        desc_of<IBorder>(),
        desc_of<IInterior>(),               desc_of<IAddIns>(),           desc_of<IAddIn>(),
        desc_of<ICommandBars>(),            desc_of<ICommandBar>(),       desc_of<ICommandBarControls>(),
        desc_of<ICommandBarControl>(),      spreadsheet_app_events_table().desc(),
        desc_of<IDocumentApplication>(),    desc_of<IDocuments>(),        desc_of<IDocument>(),
        desc_of<IDocumentShapes>(),         desc_of<IDocumentShape>(),    desc_of<IOLEFormat>(),
        desc_of<ITemplates>(),              desc_of<ITemplate>(),         desc_of<ISystem>(),
    };
    ClassDesc spreadsheet;
    spreadsheet.name = u"SpreadsheetApplication";
    spreadsheet.clsid = CLSID_SpreadsheetApplication;
    spreadsheet.help_string = u"Zeta Spreadsheet Application";
    // The event interface has no dispatch_tag lookup here; its description comes straight from its
    // table, as in the list above.
    spreadsheet.interfaces = {implements(desc_of<ISpreadsheetApplication>(), true),
                              implements(spreadsheet_app_events_table().desc(), true, true)};
    lib->types.push_back(std::move(spreadsheet));
    ClassDesc document;
    document.name = u"DocumentApplication";
    document.clsid = CLSID_DocumentApplication;
    document.help_string = u"Zeta Word Processor Application";
    document.interfaces = {implements(desc_of<IDocumentApplication>(), true)};
    lib->types.push_back(std::move(document));
    return lib;
}

}  // namespace

std::shared_ptr<const LibraryDesc> office_type_library_desc() {
    // The static is initialised under the language's own lock, so concurrent first calls build
    // once. If build() throws, the static stays uninitialised and the next call tries again.
    static const std::shared_ptr<const LibraryDesc> desc = build();
    return desc;
}

HRESULT publish_office_type_library(ITypeLib** out) noexcept {
    // The function is noexcept, so an exception from building the tables would end the process if
    // it were not caught here.
    try {
        return publish_type_lib(office_type_library_desc(), out);
    } catch (...) {
        return hresult_from_current_exception(GUID_NULL, u"ZetaOfficeLib");
    }
}

}  // namespace zeta::office
