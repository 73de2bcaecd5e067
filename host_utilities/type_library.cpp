/*
 * Builds the type library's description from the dispatch tables of two interfaces and publishes
 * it in the process. The description is made on first use and shared by later calls, and an
 * exception on the way becomes an HRESULT.
 */
#include "host_utilities/type_library.h"

#include "host_utilities/interfaces.h"
#include "platform/automation/error_info.h"

namespace zeta::hostutil {

using namespace automation;

namespace {

std::shared_ptr<const LibraryDesc> build() {
    auto lib = std::make_shared<LibraryDesc>();
    lib->name = u"HOSTUTILLib";
    lib->guid = LIBID_HOSTUTILLib;
    lib->major = kHostUtilLibMajor;
    lib->minor = kHostUtilLibMinor;
    lib->help_string = u"hostutil 1.0 Type Library";
    const auto utilities = dispatch_table(dispatch_tag<IVCUtilities>{}).desc();
    const auto debug = dispatch_table(dispatch_tag<IDebugContainer>{}).desc();
    lib->types = {utilities, debug};
    ClassDesc c;
    c.name = u"VCUtilities";
    c.clsid = CLSID_VCUtilities;
    c.help_string = u"VCUtilities Class";
    c.creatable = true;
    c.aggregatable = true;
    // Only IVCUtilities is declared for the class. IDebugContainer is in the library for controls
    // to implement; find_containing asks them for it.
    c.interfaces = {implements(utilities, true)};
    lib->types.push_back(std::move(c));
    return lib;
}

}  // namespace

std::shared_ptr<const LibraryDesc> hostutil_type_library_desc() {
    // Initialised once even with several threads; if build throws, the next call tries again.
    static const std::shared_ptr<const LibraryDesc> desc = build();
    return desc;
}

HRESULT publish_hostutil_type_library(ITypeLib** out) noexcept {
    try {
        return publish_type_lib(hostutil_type_library_desc(), out);
    } catch (...) {
        return hresult_from_current_exception(GUID_NULL, u"HOSTUTILLib");
    }
}

}  // namespace zeta::hostutil
