/*
 * Describes the state manager's interfaces and classes as a type library and publishes it. The
 * interface descriptions come from the dispatch tables, the class descriptions are put together by
 * build, and the finished library is made once and shared. Publishing takes care of the imported
 * library first, then of this one.
 */
#include "state_manager/type_library.h"

#include "platform/automation/error_info.h"
#include "state_manager/interfaces.h"

namespace zeta::state {

using namespace automation;

namespace {

// Collection is not creatable and has no row in the class table, so its identifier is needed only
// for the description built here.
inline constexpr Guid CLSID_Collection = Guid::literal("{FFA83EAA-3D21-40EC-91F4-78F2F19C8DA6}");

// Takes the description from the interface's own dispatch table, so the interface is not described
// a second time here.
template <class I>
std::shared_ptr<const InterfaceDesc> desc_of() {
    return dispatch_table(dispatch_tag<I>{}).desc();
}

ClassDesc make_class(std::u16string name, const Guid& clsid, std::u16string help, bool creatable, bool control,
                     std::vector<ClassInterface> interfaces) {
    ClassDesc c;
    c.name = std::move(name);
    c.clsid = clsid;
    c.help_string = std::move(help);
    c.creatable = creatable;
    c.control = control;
    c.interfaces = std::move(interfaces);
    return c;
}

// Carries just a name and an identifier, for an interface that this library refers to but does not
// describe; PropertyBagHack is the case in build.
ClassInterface imported(std::u16string name, const Guid& iid) {
    ClassInterface ci;
    ci.name = std::move(name);
    ci.iid = iid;
    return ci;
}

std::shared_ptr<const LibraryDesc> build() {
    auto lib = std::make_shared<LibraryDesc>();
    lib->name = u"NvlInstrumentState";
    lib->guid = LIBID_NvlInstrumentState;
    lib->major = kNvlInstrumentStateMajor;
    lib->minor = kNvlInstrumentStateMinor;
    lib->help_string = u"Instrument State Manager";
    // The import must name the library that PropertyBagHack belongs to, with the version constants
    // of that library.
    lib->imports = {{u"HostIfc", hostifc::LIBID_HostIfc, hostifc::kHostIfcMajor, hostifc::kHostIfcMinor}};
    lib->types = {desc_of<_ItemStateInfo>(), desc_of<_Collection>(), desc_of<_StateInfo>(),
                  desc_of<_InstrumentState>()};
    lib->types.push_back(make_class(u"ItemStateInfo", CLSID_ItemStateInfo, u"One saved instrument state", true,
                                    false,
                                    {implements(desc_of<_ItemStateInfo>(), true),
                                     imported(u"PropertyBagHack", PropertyBagHack::iid)}));
    lib->types.push_back(make_class(u"StateInfo", CLSID_StateInfo, u"The list of saved instrument states", true,
                                    false, {implements(desc_of<_StateInfo>(), true)}));
    lib->types.push_back(make_class(u"InstrumentState", CLSID_InstrumentState, u"The instrument state manager",
                                    true, true, {implements(desc_of<_InstrumentState>(), true)}));
    lib->types.push_back(make_class(u"Collection", CLSID_Collection, u"A keyed list of saved states", false, false,
                                    {implements(desc_of<_Collection>(), true)}));
    return lib;
}

}  // namespace

std::shared_ptr<const LibraryDesc> state_type_library_desc() {
    // Initialisation of a local static is thread-safe and runs once. If build throws, the static
    // stays unset and the next call tries again.
    static const std::shared_ptr<const LibraryDesc> desc = build();
    return desc;
}

HRESULT publish_state_type_library(ITypeLib** out) noexcept {
    try {
        // The imported library goes first, so a failure there returns before this library is
        // published.
        if (HRESULT hr = hostifc::publish_host_ifc_type_library(); failed(hr)) return hr;
        return publish_type_lib(state_type_library_desc(), out);
    } catch (...) {
        // Building the description allocates and may throw; the function is noexcept, so an
        // exception has to become an HRESULT here or the program would terminate.
        return hresult_from_current_exception(GUID_NULL, u"NvlInstrumentState");
    }
}

}  // namespace zeta::state
