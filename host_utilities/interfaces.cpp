// Member tables of the host utilities' interfaces. Dispatch identifiers and help
// strings are those the type library HOSTUTILLib publishes.
#include "host_utilities/interfaces.h"

namespace zeta::hostutil {

using namespace automation;

// The unnamed dispatch_tag argument only selects the overload by its type. Identifiers 1 to 11
// follow the declaration order in interfaces.h, and each parameter list has one entry per C++
// parameter, in the same order, so a changed signature needs its row changed too.
const InterfaceTable<IVCUtilities>& dispatch_table(dispatch_tag<IVCUtilities>) {
    // Built once, on the first call; C++ makes that initialization thread-safe. BOOL is an alias
    // of std::int32_t, so the member pointer's type cannot tell addCtl from an ordinary 32-bit
    // integer such as hWnd; that is why addCtl names its type explicitly.
    static const InterfaceTable<IVCUtilities> table =
        describe_interface<IVCUtilities>(u"IVCUtilities", u"IVCUtilities Interface")
            .method(1, u"WriteVariantToTempFile", &IVCUtilities::WriteVariantToTempFile,
                    u"method WriteVariantToTempFile", {in(u"data"), in(u"fileName")})
            .method(2, u"AddObjectToExcelWorkbook", &IVCUtilities::AddObjectToExcelWorkbook,
                    u"method AddObjectToExcelWorkbook",
                    {in(u"wbookObj"), in(u"progid"), in(u"addCtl").type(u"BOOL"), out_retval(u"obj")})
            .method(3, u"AddObjectToWordDocument", &IVCUtilities::AddObjectToWordDocument,
                    u"method AddObjectToWordDocument",
                    {in(u"docObj"), in(u"progid"), in(u"addCtl").type(u"BOOL"), out_retval(u"obj")})
            .method(4, u"WriteObjectToFile", &IVCUtilities::WriteObjectToFile, u"method WriteObjectToFile",
                    {in(u"obj"), in(u"fileName")})
            .method(5, u"ReadObjectFromFile", &IVCUtilities::ReadObjectFromFile, u"method ReadObjectFromFile",
                    {in(u"progid"), in(u"fileName"), out_retval(u"obj")})
            .method(6, u"FileSuffix", &IVCUtilities::FileSuffix, u"method FileSuffix",
                    {in(u"fileName"), out_retval(u"suffix")})
            .method(7, u"GetContainingExcelWorkbook", &IVCUtilities::GetContainingExcelWorkbook,
                    u"method GetContainingExcelWorkbook", {in(u"ctl"), out_retval(u"wbook")})
            .method(8, u"GetContainingWordDocument", &IVCUtilities::GetContainingWordDocument,
                    u"method GetContainingWordDocument", {in(u"ctl"), out_retval(u"doc")})
            .method(9, u"PersistObjectToVariant", &IVCUtilities::PersistObjectToVariant,
                    u"method PersistObjectToVariant", {in(u"obj"), out_retval(u"objData")})
            .method(10, u"PersistObjectFromVariant", &IVCUtilities::PersistObjectFromVariant,
                    u"method PersistObjectFromVariant", {in(u"obj"), in(u"data")})
            .method(11, u"GetAppFrameWindow", &IVCUtilities::GetAppFrameWindow, u"method GetAppFrameWindow",
                    {in(u"obj"), out_retval(u"hWnd")});
    // The reference stays good after the return because the table has static storage, so callers
    // need not copy it.
    return table;
}

const InterfaceTable<IDebugContainer>& dispatch_table(dispatch_tag<IDebugContainer>) {
    // Getter and setter share identifier 1, as an automation property does: the flags given to
    // Invoke, not the identifier, decide between reading and writing. Giving the setter its own
    // number would split DbgContainer into two members.
    static const InterfaceTable<IDebugContainer> table =
        describe_interface<IDebugContainer>(u"IDebugContainer", u"IDebugContainer Interface")
            .propget(1, u"DbgContainer", &IDebugContainer::get_DbgContainer, u"property DbgContainer",
                     {out_retval(u"pVal")})
            .propput(1, u"DbgContainer", &IDebugContainer::put_DbgContainer, u"property DbgContainer",
                     {in(u"newVal")});
    return table;
}

}  // namespace zeta::hostutil
