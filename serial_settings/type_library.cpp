/*
 * Describes the library's interfaces and classes in a LibraryDesc and hands it to the automation
 * layer for publishing. The description is built on first use and then shared by later calls.
 */
#include "serial_settings/type_library.h"

#include "platform/automation/error_info.h"
#include "serial_settings/interfaces.h"

namespace zeta::serial {

using namespace automation;

namespace {

// Takes the description from the interface's dispatch table, so that the type library and
// IDispatch work from one list of members.
template <class I>
std::shared_ptr<const InterfaceDesc> desc_of() {
    return dispatch_table(dispatch_tag<I>{}).desc();
}

ClassDesc make_class(std::u16string name, const Guid& clsid, std::u16string help, bool control,
                     std::vector<ClassInterface> interfaces) {
    ClassDesc c;
    c.name = std::move(name);
    c.clsid = clsid;
    c.help_string = std::move(help);
    c.creatable = true;
    c.control = control;
    c.interfaces = std::move(interfaces);
    return c;
}

std::shared_ptr<const LibraryDesc> build() {
    auto lib = std::make_shared<LibraryDesc>();
    lib->name = u"SerialCtlProj";
    lib->guid = LIBID_SerialCtlProj;
    lib->major = kSerialCtlProjMajor;
    lib->minor = kSerialCtlProjMinor;
    lib->help_string = u"Serial Settings";
    lib->types = {desc_of<RS232Interface>(), desc_of<_RS232Ctl>(), desc_of<__RS232Ctl>()};
    lib->types.push_back(make_class(u"RS232Config", CLSID_RS232Config, u"The line settings of a serial port", false,
                                    {implements(desc_of<RS232Interface>(), true)}));
    lib->types.push_back(make_class(u"RS232Ctl", CLSID_RS232Ctl, u"The serial settings control", true,
                                    {implements(desc_of<_RS232Ctl>(), true), implements(desc_of<RS232Interface>()),
                                     implements(desc_of<__RS232Ctl>(), true, true)}));
    return lib;
}

}  // namespace

std::shared_ptr<const LibraryDesc> serial_type_library_desc() {
    // Initialisation of a local static runs once even with several threads calling; if build()
    // throws, the next call tries again.
    static const std::shared_ptr<const LibraryDesc> desc = build();
    return desc;
}

HRESULT publish_serial_type_library(ITypeLib** out) noexcept {
    // Building the description allocates memory and may throw. The function is noexcept, so an
    // escaping exception would end the process; it becomes an HRESULT here instead.
    try {
        return publish_type_lib(serial_type_library_desc(), out);
    } catch (...) {
        return hresult_from_current_exception(GUID_NULL, u"SerialCtlProj");
    }
}

}  // namespace zeta::serial
