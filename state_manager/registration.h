// The classes of the module NvlInstrumentState and its type library entry: what
// DllGetClassObject serves and DllRegisterServer writes into the registry. Tests and
// programs that link the classes directly register the same table as local classes.
#pragma once

#include <span>

#include "platform/automation/class_factory.h"
#include "state_manager/interfaces.h"

namespace zeta::state {

/// ItemStateInfo ("NvlInstrumentState.ItemStateInfo"), StateInfo and InstrumentState,
/// threading model Apartment, naming the library NvlInstrumentState.
std::span<const automation::ClassEntry> state_classes() noexcept;

inline constexpr automation::TypeLibEntry kStateTypeLibEntry{LIBID_NvlInstrumentState, kNvlInstrumentStateMajor,
                                                              kNvlInstrumentStateMinor, "NvlInstrumentState"};

/// Enters every class of state_classes() in this process's local class table for the
/// lifetime of the object.
class LocalStateClasses {
public:
    LocalStateClasses() noexcept;
    ~LocalStateClasses();
    LocalStateClasses(const LocalStateClasses&) = delete;
    LocalStateClasses& operator=(const LocalStateClasses&) = delete;
    automation::HRESULT result() const noexcept { return hr_; }

private:
    automation::HRESULT hr_ = automation::S_OK;
    std::size_t registered_ = 0;
};

}  // namespace zeta::state
