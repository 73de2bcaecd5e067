/*
 * Assembles the in-memory description of the server's automation library and publishes it for
 * clients that ask for type information. Interface entries come from the dispatch tables, while
 * enumerations and classes are written out by hand in build(). The finished description sits in a
 * function-local static, so repeated publishing passes the same object to publish_type_lib. The
 * I/O library is published first, because ZetaEZ names ILogEvents from it by name and identifier
 * alone.
 */
#include "analyzer_server/type_library.h"

#include "analyzer_server/interfaces.h"
#include "io_contract/type_library.h"
#include "platform/automation/error_info.h"

namespace zeta::server {

using namespace automation;

namespace {

// Takes the description from I's own dispatch table, selected by tag type, so the library needs no
// second hand-written copy of the interface. An interface without a dispatch_table overload for
// its tag does not compile here.
template <class I>
std::shared_ptr<const InterfaceDesc> desc_of() {
    return dispatch_table(dispatch_tag<I>{}).desc();
}

EnumDesc make_enum(std::u16string name, std::u16string help, std::vector<EnumMember> members) {
    EnumDesc e;
    e.name = std::move(name);
    e.help_string = std::move(help);
    e.members = std::move(members);
    return e;
}

// The two flags are adjacent bools, so swapping them still compiles: ZetaEZ passes true, false
// (creatable, visible) and ZetaCore passes false, true (not creatable, hidden).
ClassDesc make_class(std::u16string name, const Guid& clsid, std::u16string help, bool creatable, bool hidden,
                     std::vector<ClassInterface> interfaces) {
    ClassDesc c;
    c.name = std::move(name);
    c.clsid = clsid;
    c.help_string = std::move(help);
    c.creatable = creatable;
    c.hidden = hidden;
    c.interfaces = std::move(interfaces);
    return c;
}

// An interface of the imported library, found through the imports when asked.
ClassInterface imported(std::u16string name, const Guid& iid, bool is_default, bool is_source) {
    ClassInterface ci;
    ci.name = std::move(name);
    ci.iid = iid;
    ci.is_default = is_default;
    ci.is_source = is_source;
    return ci;
}

std::shared_ptr<const LibraryDesc> build() {
    auto lib = std::make_shared<LibraryDesc>();
    lib->name = u"NvlZetaLib";
    lib->guid = LIBID_NvlZetaLib;
    lib->major = kNvlZetaLibMajor;
    lib->minor = kNvlZetaLibMinor;
    lib->lcid = kNvlZetaLibLcid;
    lib->help_string = u"Norvale Zeta Instrument Automation Server";
    lib->help_file = std::u16string(kZetaHelpFile);
    lib->imports = {{u"NvlIOUtils", io::LIBID_NvlIOUtils, io::kNvlIOUtilsMajor, io::kNvlIOUtilsMinor}};
    // This assignment replaces the whole list, so it has to stay ahead of the push_back calls,
    // which append the enumerations and classes.
    lib->types = {
        desc_of<IEZ>(),          desc_of<IZetaEZ>(),          desc_of<IUtilities>(),
        desc_of<IZetaCore>(),    desc_of<IForwardWriteLog>(), desc_of<ISupportDeviceConnect>(),
        desc_of<IErrorHandler>(),
    };
    // Member values come from the C++ enumerators, so a changed number follows by itself, but a
    // new enumerator stays out of the library until a row is added here.
    lib->types.push_back(make_enum(u"Nvl_ImageFormat", u"Screen image formats",
                                   {{u"Nvl_ImageFormat_BMP", Nvl_ImageFormat_BMP, u""},
                                    {u"Nvl_ImageFormat_HiResBMP", Nvl_ImageFormat_HiResBMP, u""},
                                    {u"Nvl_ImageFormat_GIF", Nvl_ImageFormat_GIF, u""},
                                    {u"Nvl_ImageFormat_WMF", Nvl_ImageFormat_WMF, u""},
                                    {u"Nvl_ImageFormat_EMF", Nvl_ImageFormat_EMF, u""},
                                    {u"Nvl_ImageFormat_TIF", Nvl_ImageFormat_TIF, u""},
                                    {u"Nvl_ImageFormat_JPG", Nvl_ImageFormat_JPG, u""},
                                    {u"Nvl_ImageFormat_UseSuffix", Nvl_ImageFormat_UseSuffix, u""}}));
    lib->types.push_back(make_enum(u"NvlZeta_SweepMode", u"Sweep modes",
                                   {{u"NvlZeta_SweepMode_Single", NvlZeta_SweepMode_Single, u""},
                                    {u"NvlZeta_SweepMode_Continuous", NvlZeta_SweepMode_Continuous, u""}}));
    // Both entries are marked default without conflict: IZetaEZ is the default interface that
    // clients call, ILogEvents (is_source true) the default one for outgoing events.
    lib->types.push_back(make_class(u"ZetaEZ", CLSID_ZetaEZ, u"ZetaEZ Class", true, false,
                                    {implements(desc_of<IZetaEZ>(), true),
                                     imported(u"ILogEvents", io::ILogEvents::iid, true, true)}));
    lib->types.push_back(make_class(u"ZetaCore", CLSID_ZetaCore, u"ZetaCore Class", false, true,
                                    {implements(desc_of<IZetaCore>(), true)}));
    lib->types.push_back(make_class(u"Utilities", CLSID_Utilities, u"UtilitiesNvlK2600 Class", false, false,
                                    {implements(desc_of<IUtilities>(), true)}));
    lib->types.push_back(make_class(u"ErrorHandler", CLSID_ErrorHandler, u"ErrorHandlerNvlK2600 Class", false, true,
                                    {implements(desc_of<IErrorHandler>(), true)}));
    return lib;
}

}  // namespace

std::shared_ptr<const LibraryDesc> zeta_type_library_desc() {
    // If build() throws, the static stays uninitialised and the next call tries again; concurrent
    // first callers wait for a single build.
    static const std::shared_ptr<const LibraryDesc> desc = build();
    return desc;
}

HRESULT publish_zeta_type_library(ITypeLib** out) noexcept {
    try {
        // The imported library must be findable for IComponentInfo and ILogEvents.
        if (HRESULT hr = io::publish_io_type_library(); failed(hr)) return hr;
        return publish_type_lib(zeta_type_library_desc(), out);
    } catch (...) {
        return hresult_from_current_exception(GUID_NULL, u"NvlZetaLib");
    }
}

}  // namespace zeta::server
