// StateInfo: the ordered list of saved states (Items, keyed by name without regard
// to letter case), the link to the live instrument while the state manager is in use,
// and the extra file filter for older-product files; persisted in the host's property
// bag as "StateinfoNumStates" (a 16-bit count) and "Stateinfoitem1" ... (item bags).
//
// A list never holds more than kMaxStates states when it is written: the count is a
// 16-bit signed integer, and a larger list would be stored with a wrapped count and
// read back empty. WriteProperties refuses such a list before it writes anything.
#pragma once

#include <string>

#include "platform/automation/object.h"
#include "platform/automation/property_bag.h"
#include "state_manager/interfaces.h"

namespace zeta::state {

class CStateInfo final
    : public automation::Object<CStateInfo, automation::DispatchImpl<_StateInfo>, automation::IPersistPropertyBag> {
public:
    CStateInfo();

    // _StateInfo
    HRESULT get_Items(_Collection** pVal) override;
    HRESULT put_Items(_Collection* newVal) override;
    HRESULT get_SetupInterface(ISetupInterface** pVal) override;
    HRESULT put_SetupInterface(ISetupInterface* newVal) override;
    HRESULT get_LegacyLodestarFileMask(Variant* pVal) override;
    HRESULT put_LegacyLodestarFileMask(const Variant& newVal) override;
    HRESULT ReadProperties(IPropertyBag* propbag) override;
    HRESULT WriteProperties(IPropertyBag* propbag) override;

    // IPersistPropertyBag: saved into or loaded from a bag as a persistable object, the
    // list writes and reads exactly as WriteProperties and ReadProperties do.
    HRESULT GetClassID(automation::CLSID* out) override;
    HRESULT InitNew() override;
    HRESULT Load(IPropertyBag* bag, automation::IErrorLog* log) override;
    HRESULT Save(IPropertyBag* bag, bool clear_dirty, bool save_all_properties) override;

private:
    ComPtr<_Collection> items_;
    ComPtr<ISetupInterface> setup_;
    Bstr mask_{u""};
};

/// The key of the item bag at position (from 1): "Stateinfoitem" and the position in
/// decimal, no leading zeros, no blanks.
std::u16string state_item_key(std::int32_t position);

HRESULT create_state_info(IUnknown* outer, const Guid& riid, void** out) noexcept;
ComPtr<_StateInfo> make_state_info();

}  // namespace zeta::state
