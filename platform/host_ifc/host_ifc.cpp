/*
 * Builds the dispatch tables of two interfaces and the type library description that bundles them.
 * Each table ties a dispatch identifier to a member function, its help text and its parameters,
 * and the library takes its type list from those same tables, so calls and description cannot
 * drift apart. All of it is built on first use and kept in function-local statics; publishing then
 * passes the shared description on.
 */
#include "platform/host_ifc/host_ifc.h"

#include "platform/automation/error_info.h"

namespace zeta::hostifc {

using namespace automation;

const InterfaceTable<PropertyBagHack>& dispatch_table(dispatch_tag<PropertyBagHack>) {
    static const InterfaceTable<PropertyBagHack> table =
        describe_interface<PropertyBagHack>(u"PropertyBagHack", u"PropertyBagHack Interface")
            .method(1, u"WritePropertiesToVariant", &PropertyBagHack::WritePropertiesToVariant,
                    u"Returns the object's persisted properties as an array of bytes", {out_retval(u"result")})
            .method(2, u"ReadPropertiesFromVariant", &PropertyBagHack::ReadPropertiesFromVariant,
                    u"Replaces the object's properties with those of an array of bytes", {in(u"data")});
    return table;
}

const InterfaceTable<ISetupInterface>& dispatch_table(dispatch_tag<ISetupInterface>) {
    // Identifier 2 is entered twice, once for reading and once for writing, because both accessors
    // form one property.
    static const InterfaceTable<ISetupInterface> table =
        describe_interface<ISetupInterface>(u"ISetupInterface", u"ISetupInterface Interface")
            .propget(1, u"Model", &ISetupInterface::get_Model, u"Model of the connected instrument",
                     {out_retval(u"pVal")})
            .propget(2, u"SetupValue", &ISetupInterface::get_SetupValue,
                     u"The instrument's present state data; writing it restores a saved state",
                     {out_retval(u"pVal")})
            .propput(2, u"SetupValue", &ISetupInterface::put_SetupValue,
                     u"The instrument's present state data; writing it restores a saved state", {in(u"newVal")})
            .propget(3, u"Version", &ISetupInterface::get_Version, u"Firmware version of the connected instrument",
                     {out_retval(u"pVal")})
            .method(4, u"GetLegacyTessaroFileInfo", &ISetupInterface::GetLegacyTessaroFileInfo,
                    u"Reads an older product's state file into a new object of the given class",
                    {in(u"fileName"), in(u"returnObjectProgID"), out_retval(u"result")});
    return table;
}

std::shared_ptr<const LibraryDesc> host_ifc_type_library_desc() {
    static const std::shared_ptr<const LibraryDesc> desc = [] {
        auto lib = std::make_shared<LibraryDesc>();
        lib->name = u"HostIfc";
        lib->guid = LIBID_HostIfc;
        lib->major = kHostIfcMajor;
        lib->minor = kHostIfcMinor;
        lib->help_string = u"Host Interface Library";
        // Asking for the tables through their functions builds them here if no one has yet, so the
        // order of static initialisation does not matter.
        lib->types = {dispatch_table(dispatch_tag<PropertyBagHack>{}).desc(),
                      dispatch_table(dispatch_tag<ISetupInterface>{}).desc()};
        return std::shared_ptr<const LibraryDesc>(std::move(lib));
    }();
    return desc;
}

HRESULT publish_host_ifc_type_library(ITypeLib** out) noexcept {
    // The function is noexcept, so an exception leaving it would end the process. The first call
    // also builds the description, which allocates and can throw; that is why it happens inside
    // the try.
    try {
        return publish_type_lib(host_ifc_type_library_desc(), out);
    } catch (...) {
        return hresult_from_current_exception(GUID_NULL, u"HostIfc");
    }
}

}  // namespace zeta::hostifc
