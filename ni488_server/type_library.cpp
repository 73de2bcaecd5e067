// The type library NorvaleIONI488Lib and the member table of INI488IOInit.
#include "io_contract/errors.h"
#include "io_contract/type_library.h"
#include "ni488_server/ni488.h"
#include "platform/automation/error_info.h"

namespace zeta::ni488 {

using namespace automation;

// The unnamed tag argument carries no data and only selects the overload for this interface. The
// table is built once, on the first call; concurrent first callers wait for that construction, as
// the language guarantees.
const InterfaceTable<INI488IOInit>& dispatch_table(dispatch_tag<INI488IOInit>) {
    static const InterfaceTable<INI488IOInit> table =
        describe_interface<INI488IOInit>(u"INI488IOInit", u"INI488IOInit Interface")
            .method(1, u"SetNI488", &INI488IOInit::SetNI488, u"Used to set the NI488 common data.",
                    {in_out(u"NI488Data")});
    return table;
}

namespace {

// Describes an interface by name and identifier alone. Its members are not entered here, unlike
// those of INI488IOInit, which come from its dispatch table.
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
    lib->name = u"NorvaleIONI488Lib";
    lib->guid = LIBID_NorvaleIONI488Lib;
    lib->major = kNI488LibMajor;
    lib->minor = kNI488LibMinor;
    lib->help_string = u"Norvale I/O Automation Server for NI-488 I/O Library";
    lib->help_file = std::u16string(io::kIOHelpFile);
    lib->imports = {{u"NvlIOUtils", io::LIBID_NvlIOUtils, io::kNvlIOUtilsMajor, io::kNvlIOUtilsMinor}};

    // One description serves both the type list here and the NvlNI488Init class below, so the two
    // cannot disagree about the member table.
    const auto init_desc = dispatch_table(dispatch_tag<INI488IOInit>{}).desc();
    lib->types.emplace_back(init_desc);

    ClassDesc gpib;
    gpib.name = u"NvlNI488";
    gpib.clsid = CLSID_NvlNI488;
    gpib.help_string = u"NvlNI488 IIO Object.";
    // The flags read default, then source. Each direction has its own default: IIOGpib (true,
    // false) is the one clients call, IIOEvents (true, true) the one the object fires.
    gpib.interfaces = {imported(u"IIO", io::IIO::iid, false, false), imported(u"IIOGpib", io::IIOGpib::iid, true, false),
                       imported(u"IIOEvents", io::IIOEvents::iid, true, true),
                       imported(u"ILogEvents", io::ILogEvents::iid, false, true)};
    lib->types.emplace_back(std::move(gpib));

    ClassDesc init;
    init.name = u"NvlNI488Init";
    init.clsid = CLSID_NvlNI488Init;
    init.help_string = u"NvlNI488Init Object, an implementation of IInitialize.";
    init.creatable = false;  // made by its owner only
    init.interfaces = {imported(u"IInitialize", io::IInitialize::iid, true, false), implements(init_desc)};
    lib->types.emplace_back(std::move(init));
    return lib;
}

}  // namespace

std::shared_ptr<const LibraryDesc> ni488_type_library_desc() {
    static const std::shared_ptr<const LibraryDesc> desc = build();
    return desc;
}

HRESULT publish_ni488_type_library(ITypeLib** out) noexcept {
    try {
        // The I/O library is published first because this one lists NvlIOUtils among its imports.
        // If that fails, this library is not published.
        if (const HRESULT hr = io::publish_io_type_library(); failed(hr)) return hr;
        return publish_type_lib(ni488_type_library_desc(), out);
    } catch (...) {
        return hresult_from_current_exception(GUID_NULL, u"NorvaleIONI488Lib");
    }
}

}  // namespace zeta::ni488
