/*
 * Describes the module's interfaces and classes as a type library and publishes it. The
 * description is assembled once, from the interfaces' own dispatch tables and the shared
 * identifiers and version numbers, and later calls reuse it. Publishing first takes care of the
 * two libraries that this one imports.
 */
#include "io_setting/type_library.h"

#include "io_contract/type_library.h"
#include "io_setting/interfaces.h"
#include "platform/automation/error_info.h"
#include "state_manager/type_library.h"

namespace zeta::iosetting {

using namespace automation;

namespace {

// Takes the description from the dispatch table of I, so the library lists an interface from the
// same source as its dispatch table and needs no second copy.
template <class I>
std::shared_ptr<const InterfaceDesc> desc_of() {
    return dispatch_table(dispatch_tag<I>{}).desc();
}

// Marks every class as creatable, so it suits only classes that clients can create themselves;
// control tells the visible control from the plain settings object.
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
    lib->name = u"NvlIOSettingProj";
    lib->guid = LIBID_NvlIOSettingProj;
    lib->major = kNvlIOSettingProjMajor;
    lib->minor = kNvlIOSettingProjMinor;
    lib->help_string = u"I/O Settings";
    // These two entries name the libraries that publish_io_setting_type_library publishes
    // beforehand; adding an import here calls for a matching step there.
    lib->imports = {{u"NvlIOUtils", io::LIBID_NvlIOUtils, io::kNvlIOUtilsMajor, io::kNvlIOUtilsMinor},
                    {u"NvlInstrumentState", state::LIBID_NvlInstrumentState, state::kNvlInstrumentStateMajor,
                     state::kNvlInstrumentStateMinor}};
    lib->types = {desc_of<_IOSettingsClass>(), desc_of<_IOSetting>(), desc_of<__IOSetting>()};
    lib->types.push_back(make_class(u"IOSettingsClass", CLSID_IOSettingsClass, u"The connection settings", false,
                                    {implements(desc_of<_IOSettingsClass>(), true)}));
    lib->types.push_back(make_class(u"IOSetting", CLSID_IOSetting, u"The I/O setting control", true,
                                    {implements(desc_of<_IOSetting>(), true),
                                     implements(desc_of<__IOSetting>(), true, true)}));
    return lib;
}

}  // namespace

std::shared_ptr<const LibraryDesc> io_setting_type_library_desc() {
    // Built on the first call, and the language guarantees that concurrent first calls build it
    // only once. If building throws, the next call tries again.
    static const std::shared_ptr<const LibraryDesc> desc = build();
    return desc;
}

HRESULT publish_io_setting_type_library(ITypeLib** out) noexcept {
    try {
        // The imported libraries go first, and the first failure is returned before this library
        // is published.
        if (HRESULT hr = io::publish_io_type_library(); failed(hr)) return hr;
        if (HRESULT hr = state::publish_state_type_library(); failed(hr)) return hr;
        return publish_type_lib(io_setting_type_library_desc(), out);
    } catch (...) {
        return hresult_from_current_exception(GUID_NULL, u"NvlIOSettingProj");
    }
}

}  // namespace zeta::iosetting
