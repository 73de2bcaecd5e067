// ItemStateInfo: one saved instrument state (name, description, the analyzer's state
// data, and the model and version of the analyzer it came from), and its item bag:
// the whole item as one byte array through PropertyBagHack, the contents form of a
// property bag holding "Name", "Description", "Data", "Model" and "Version" in that
// order. The same bytes are kept in state files and in the host document.
#pragma once

#include "platform/automation/object.h"
#include "platform/automation/property_bag.h"
#include "state_manager/interfaces.h"

namespace zeta::state {

class CItemStateInfo final
    : public automation::Object<CItemStateInfo, automation::DispatchImpl<_ItemStateInfo>,
                                automation::DispatchImpl<PropertyBagHack>> {
public:
    // _ItemStateInfo
    HRESULT Init(ISetupInterface* setupInt) override;
    HRESULT get_Name(Bstr* pVal) override;
    HRESULT put_Name(const Bstr& newVal) override;
    HRESULT get_Description(Bstr* pVal) override;
    HRESULT put_Description(const Bstr& newVal) override;
    HRESULT get_data(Variant* pVal) override;
    HRESULT put_data(const Variant& newVal) override;
    HRESULT get_Model(Bstr* pVal) override;
    HRESULT put_Model(const Bstr& newVal) override;
    HRESULT get_Version(Bstr* pVal) override;
    HRESULT put_Version(const Bstr& newVal) override;

    // PropertyBagHack
    HRESULT WritePropertiesToVariant(Variant* result) override;
    HRESULT ReadPropertiesFromVariant(const Variant& data) override;

    /// WriteToBag and ReadFromBag: the five values in their order. They throw
    /// HResultError where the bag refuses a value.
    void write_to_bag(automation::PropertyBag& bag) const;
    void read_from_bag(const automation::PropertyBag& bag);

private:
    Bstr name_{u""};
    Bstr description_{u""};
    Variant data_;
    Bstr model_{u""};
    Bstr version_{u""};
};

/// Creation function of the class (for the class table).
HRESULT create_item_state_info(IUnknown* outer, const Guid& riid, void** out) noexcept;
/// A new, empty item.
ComPtr<_ItemStateInfo> make_item_state_info();

}  // namespace zeta::state
