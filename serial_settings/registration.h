// The classes of the module SerialCtlProj and its type library entry: what
// DllGetClassObject serves and DllRegisterServer writes into the registry.
#pragma once

#include <span>

#include "platform/automation/class_factory.h"
#include "serial_settings/interfaces.h"

namespace zeta::serial {

/// RS232Config ("SerialCtlProj.RS232Config") and RS232Ctl ("SerialCtlProj.RS232Ctl"),
/// threading model Apartment, naming the library SerialCtlProj.
std::span<const automation::ClassEntry> serial_classes() noexcept;

inline constexpr automation::TypeLibEntry kSerialTypeLibEntry{LIBID_SerialCtlProj, kSerialCtlProjMajor,
                                                               kSerialCtlProjMinor, "SerialCtlProj"};

/// Enters every class of serial_classes() in this process's local class table for the
/// lifetime of the object, and publishes the type library.
class LocalSerialClasses {
public:
    LocalSerialClasses() noexcept;
    ~LocalSerialClasses();
    LocalSerialClasses(const LocalSerialClasses&) = delete;
    LocalSerialClasses& operator=(const LocalSerialClasses&) = delete;
    automation::HRESULT result() const noexcept { return hr_; }

private:
    automation::HRESULT hr_ = automation::S_OK;
    std::size_t registered_ = 0;
};

}  // namespace zeta::serial
