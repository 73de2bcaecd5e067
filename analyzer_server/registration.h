// The classes of the module NvlZeta and its type library entry: what DllGetClassObject
// serves and DllRegisterServer writes into the registry. Tests and programs that link
// the server classes directly register the same table as local classes.
#pragma once

#include <span>

#include "analyzer_server/interfaces.h"
#include "platform/automation/class_factory.h"

namespace zeta::server {

/// ZetaCore, ZetaEZ, Utilities and ErrorHandler, each with its class identifier,
/// creation function, program identifiers ("NvlZeta.ZetaEZ.1", "NvlZeta.ZetaEZ"),
/// registry description and threading model Apartment, naming NvlZetaLib.
std::span<const automation::ClassEntry> zeta_classes() noexcept;

/// The type library NvlZetaLib 1.0, locale 0x409.
inline constexpr automation::TypeLibEntry kZetaTypeLibEntry{
    LIBID_NvlZetaLib, kNvlZetaLibMajor, kNvlZetaLibMinor, "Norvale Zeta Instrument Automation Server",
    kNvlZetaLibLcid};

/// Enters every class of zeta_classes() in this process's local class table (for
/// the lifetime of the object), so that they are created and their program
/// identifiers resolved without the registry.
class LocalZetaClasses {
public:
    LocalZetaClasses() noexcept;
    ~LocalZetaClasses();
    LocalZetaClasses(const LocalZetaClasses&) = delete;
    LocalZetaClasses& operator=(const LocalZetaClasses&) = delete;
    /// The first failure of the registrations, or S_OK.
    automation::HRESULT result() const noexcept { return hr_; }

private:
    automation::HRESULT hr_ = automation::S_OK;
    std::size_t registered_ = 0;
};

}  // namespace zeta::server
