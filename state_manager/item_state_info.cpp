/*
 * Holds one saved state as five fields and converts it to and from a single Variant. The fields
 * are filled by the setters, by Init from a live instrument, or all together from a stored bag.
 * Both conversions go through a temporary PropertyBag: the bag helpers throw on failure, and the
 * interface methods that call them turn exceptions into an HRESULT.
 */
#include "state_manager/item_state_info.h"

#include "platform/automation/class_factory.h"
#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"

namespace zeta::state {

using namespace automation;

namespace {

constexpr std::u16string_view kSource = u"NvlInstrumentState.ItemStateInfo";

HRESULT get_string(const Bstr& field, Bstr* out) {
    if (!out) return E_POINTER;
    *out = field;
    return S_OK;
}

// A stored value read back as text; anything else than a string is converted.
Bstr as_text(const Variant& v) {
    if (v.vt() == VT_BSTR) return v.as_bstr();
    if (v.is_empty()) return Bstr(u"");
    Bstr text;
    // The exception leaves read_from_bag before any field is assigned and becomes the HRESULT of
    // ReadPropertiesFromVariant.
    throw_if_failed(to_bstr(v, &text));
    return text;
}

}  // namespace

HRESULT CItemStateInfo::Init(ISetupInterface* setupInt) {
    if (!setupInt) return report_error(E_POINTER, _ItemStateInfo::iid, kSource, u"No setup interface");
    // A local takes the answer, so a failed get_Model leaves model_ as it was.
    Bstr model;
    if (HRESULT hr = setupInt->get_Model(&model); failed(hr)) return hr;
    model_ = model;
    // model_ is already replaced here; a failure now leaves version_ alone but does not bring the
    // earlier model back.
    Bstr version;
    if (HRESULT hr = setupInt->get_Version(&version); failed(hr)) return hr;
    version_ = version;
    return S_OK;
}

HRESULT CItemStateInfo::get_Name(Bstr* pVal) { return get_string(name_, pVal); }
// The item has no link to its list, so keeping names unique falls to the code that holds the list.
HRESULT CItemStateInfo::put_Name(const Bstr& newVal) {
    name_ = newVal;
    return S_OK;
}
HRESULT CItemStateInfo::get_Description(Bstr* pVal) { return get_string(description_, pVal); }
HRESULT CItemStateInfo::put_Description(const Bstr& newVal) {
    description_ = newVal;
    return S_OK;
}
HRESULT CItemStateInfo::get_data(Variant* pVal) {
    if (!pVal) return E_POINTER;
    ZETA_AUTOMATION_TRY {
        *pVal = data_;
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(_ItemStateInfo::iid, kSource)
}
HRESULT CItemStateInfo::put_data(const Variant& newVal) {
    ZETA_AUTOMATION_TRY {
        data_ = newVal;
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(_ItemStateInfo::iid, kSource)
}
HRESULT CItemStateInfo::get_Model(Bstr* pVal) { return get_string(model_, pVal); }
HRESULT CItemStateInfo::put_Model(const Bstr& newVal) {
    model_ = newVal;
    return S_OK;
}
HRESULT CItemStateInfo::get_Version(Bstr* pVal) { return get_string(version_, pVal); }
HRESULT CItemStateInfo::put_Version(const Bstr& newVal) {
    version_ = newVal;
    return S_OK;
}

// The names must match those in read_from_bag, which would otherwise take its default for the
// value.
void CItemStateInfo::write_to_bag(PropertyBag& bag) const {
    bag.write(u"Name", Variant::bstr(name_));
    bag.write(u"Description", Variant::bstr(description_));
    bag.write(u"Data", data_);
    bag.write(u"Model", Variant::bstr(model_));
    bag.write(u"Version", Variant::bstr(version_));
}

void CItemStateInfo::read_from_bag(const PropertyBag& bag) {
    // Read all five first, so that a bag that fails half-way leaves the item as it was.
    Bstr name = as_text(bag.read(u"Name", Variant::bstr(Bstr(u""))));
    Bstr description = as_text(bag.read(u"Description", Variant::bstr(Bstr(u""))));
    // Not passed through as_text, since the data is no text. A bag with only Name "State 1" gives
    // that name, three empty strings and Empty data; earlier values are not kept.
    Variant data = bag.read(u"Data", Variant());
    Bstr model = as_text(bag.read(u"Model", Variant::bstr(Bstr(u""))));
    Bstr version = as_text(bag.read(u"Version", Variant::bstr(Bstr(u""))));
    name_ = std::move(name);
    description_ = std::move(description);
    data_ = std::move(data);
    model_ = std::move(model);
    version_ = std::move(version);
}

// The result is assigned only after all five values are in the bag, so a refused value leaves the
// caller's Variant unchanged.
HRESULT CItemStateInfo::WritePropertiesToVariant(Variant* result) {
    if (!result) return E_POINTER;
    ZETA_AUTOMATION_TRY {
        auto bag = make_object<PropertyBag>();
        write_to_bag(*bag);
        *result = bag->contents_variant();
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(PropertyBagHack::iid, kSource)
}

// Contents that the bag rejects return before read_from_bag runs, which leaves the item unchanged.
HRESULT CItemStateInfo::ReadPropertiesFromVariant(const Variant& data) {
    ZETA_AUTOMATION_TRY {
        auto bag = make_object<PropertyBag>();
        if (HRESULT hr = bag->set_contents(data); failed(hr)) return hr;  // error information is set
        read_from_bag(*bag);
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(PropertyBagHack::iid, kSource)
}

HRESULT create_item_state_info(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance_no_aggregation<CItemStateInfo>(outer, riid, out);
}

// The new item has empty strings and Empty data until a setter, Init or a stored bag fills it.
ComPtr<_ItemStateInfo> make_item_state_info() { return make_object<CItemStateInfo>(); }

}  // namespace zeta::state
