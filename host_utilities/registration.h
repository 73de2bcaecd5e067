// The class of the module hostutil and its type library entry: what DllGetClassObject
// serves and DllRegisterServer writes into the registry. Tests and programs that link
// the utilities directly register the same class as a local class.
#pragma once

#include <span>

#include "host_utilities/interfaces.h"
#include "platform/automation/module.h"

namespace zeta::hostutil {

/// VCUtilities: "hostutil.VCUtilities.1", "hostutil.VCUtilities", "VCUtilities Class",
/// threading model Apartment, aggregatable, naming HOSTUTILLib.
std::span<const automation::ClassEntry> hostutil_classes() noexcept;

/// The type library HOSTUTILLib 1.0, language neutral.
inline constexpr automation::TypeLibEntry kHostUtilTypeLibEntry{LIBID_HOSTUTILLib, kHostUtilLibMajor,
                                                                 kHostUtilLibMinor, "hostutil 1.0 Type Library", 0};

/// Enters VCUtilities in this process's local class table for the lifetime of the
/// object, so that "hostutil.VCUtilities" is created without the registry.
class LocalHostUtilClasses {
public:
    LocalHostUtilClasses() noexcept;
    ~LocalHostUtilClasses();
    LocalHostUtilClasses(const LocalHostUtilClasses&) = delete;
    LocalHostUtilClasses& operator=(const LocalHostUtilClasses&) = delete;
    automation::HRESULT result() const noexcept { return registration_.result(); }

private:
    automation::LocalClassRegistration registration_;
};

}  // namespace zeta::hostutil
