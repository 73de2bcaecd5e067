// The type library NvlInstrumentState: the state manager's interfaces and classes,
// importing HostIfc for PropertyBagHack and ISetupInterface.
#pragma once

#include <memory>

#include "platform/automation/type_info.h"

namespace zeta::state {

/// _ItemStateInfo, _Collection, _StateInfo, _InstrumentState and the classes
/// ItemStateInfo (default _ItemStateInfo, also PropertyBagHack), StateInfo,
/// InstrumentState (a control) and Collection (not creatable).
std::shared_ptr<const automation::LibraryDesc> state_type_library_desc();

/// Publishes NvlInstrumentState (and the imported HostIfc); harmless to repeat.
automation::HRESULT publish_state_type_library(automation::ITypeLib** out = nullptr) noexcept;

}  // namespace zeta::state
