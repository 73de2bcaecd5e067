/*
 * Holds the fixed table of the server's classes and enters it into the process's local class table
 * for as long as a LocalZetaClasses object lives. The constructor walks the table in order and
 * stops at the first failure, and the destructor takes back just the part that was entered.
 */
#include "analyzer_server/registration.h"

#include "analyzer_server/error_handler.h"
#include "analyzer_server/utilities.h"
#include "analyzer_server/zeta_core.h"
#include "analyzer_server/zeta_ez.h"
#include "platform/automation/module.h"

namespace zeta::server {

using namespace automation;

namespace {

// The order of the module's registration scripts: ZetaCore, ZetaEZ, Utilities,
// ErrorHandler.
constexpr ClassEntry kClasses[] = {
    {CLSID_ZetaCore, create_zeta_core, "NvlZeta.ZetaCore.1", "NvlZeta.ZetaCore", "NvlZetaX Class",
     ThreadingModel::Apartment, LIBID_NvlZetaLib},
    {CLSID_ZetaEZ, create_zeta_ez, "NvlZeta.ZetaEZ.1", "NvlZeta.ZetaEZ", "NvlZetaEZ Class", ThreadingModel::Apartment,
     LIBID_NvlZetaLib},
    {CLSID_Utilities, create_utilities, "NvlZeta.Utilities.1", "NvlZeta.Utilities", "UtilitiesNvlZeta Class",
     ThreadingModel::Apartment, LIBID_NvlZetaLib},
    {CLSID_ErrorHandler, create_error_handler, "NvlZeta.ErrorHandler.1", "NvlZeta.ErrorHandler",
     "ErrorHandlerNvlZeta Class", ThreadingModel::Apartment, LIBID_NvlZetaLib},
};

}  // namespace

std::span<const ClassEntry> zeta_classes() noexcept { return kClasses; }

LocalZetaClasses::LocalZetaClasses() noexcept {
    for (const ClassEntry& e : kClasses) {
        const HRESULT hr = register_local_class(e);
        if (failed(hr)) {
            hr_ = hr;
            break;
        }
        ++registered_;
    }
}

LocalZetaClasses::~LocalZetaClasses() {
    // registered_ is the length of the entered prefix: if the third entry fails it is 2, and only
    // entries 0 and 1 are revoked.
    for (std::size_t i = 0; i < registered_; ++i) revoke_local_class(kClasses[i].clsid);
}

}  // namespace zeta::server
