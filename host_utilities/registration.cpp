/*
 * Holds the class table that the module's entry points and the registry-free local registration
 * both draw on, so the class has the same identifiers and threading model either way.
 */
#include "host_utilities/registration.h"

#include "host_utilities/vc_utilities.h"
#include "platform/automation/module.h"

namespace zeta::hostutil {

using namespace automation;

namespace {

constexpr ClassEntry kClasses[] = {
    {CLSID_VCUtilities, create_vc_utilities, "hostutil.VCUtilities.1", "hostutil.VCUtilities", "VCUtilities Class",
     ThreadingModel::Apartment, LIBID_HOSTUTILLib},
};

}  // namespace

std::span<const ClassEntry> hostutil_classes() noexcept { return kClasses; }

// Relies on VCUtilities being the table's first row.
LocalHostUtilClasses::LocalHostUtilClasses() noexcept : registration_(kClasses[0]) {}

LocalHostUtilClasses::~LocalHostUtilClasses() = default;

}  // namespace zeta::hostutil
