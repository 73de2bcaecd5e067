/*
 * Holds the list of saved states and moves it to and from a property bag. Saving turns each item
 * into bytes through its PropertyBagHack interface, then writes the count and the numbered item
 * bags; loading reads the count, rebuilds each item from its bytes and adds it to a fresh
 * collection under its name. The persistence methods Load and Save pass straight on to
 * ReadProperties and WriteProperties, so both routes share one format.
 */
#include "state_manager/state_info.h"

#include "platform/automation/class_factory.h"
#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"
#include "state_manager/collection.h"
#include "state_manager/item_state_info.h"
#include "state_manager/messages.h"

namespace zeta::state {

using namespace automation;

namespace {

constexpr std::u16string_view kSource = u"NvlInstrumentState.StateInfo";
constexpr std::u16string_view kCountKey = u"StateinfoNumStates";

// Records the description as error information for the caller and hands back hr, so a method can
// report and return in one statement.
HRESULT fail(HRESULT hr, std::u16string_view description) {
    return report_error(hr, _StateInfo::iid, kSource, description);
}

}  // namespace

std::u16string state_item_key(std::int32_t position) {
    return u"Stateinfoitem" + utf8_to_utf16(std::to_string(position));
}

CStateInfo::CStateInfo() : items_(make_collection()) {}

HRESULT CStateInfo::get_Items(_Collection** pVal) {
    if (!pVal) return E_POINTER;
    return items_.copy_to(pVal);
}

// Null is accepted here, but WriteProperties then fails with E_UNEXPECTED until a collection is
// set again by another put, InitNew or ReadProperties.
HRESULT CStateInfo::put_Items(_Collection* newVal) {
    items_ = ComPtr<_Collection>(newVal);
    return S_OK;
}

HRESULT CStateInfo::get_SetupInterface(ISetupInterface** pVal) {
    if (!pVal) return E_POINTER;
    return setup_.copy_to(pVal);
}

HRESULT CStateInfo::put_SetupInterface(ISetupInterface* newVal) {
    setup_ = ComPtr<ISetupInterface>(newVal);
    return S_OK;
}

HRESULT CStateInfo::get_LegacyLodestarFileMask(Variant* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = Variant::bstr(mask_);
    return S_OK;
}

HRESULT CStateInfo::put_LegacyLodestarFileMask(const Variant& newVal) {
    ZETA_AUTOMATION_TRY {
        Bstr text;
        if (newVal.is_empty()) {
            // An empty Variant clears the mask instead of being refused.
            text = Bstr(u"");
        } else if (HRESULT hr = to_bstr(newVal, &text); failed(hr)) {
            // The conversion goes into a local, so the old mask survives a value that cannot
            // become text.
            return fail(hr, u"The file mask must be text");
        }
        mask_ = std::move(text);
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(_StateInfo::iid, kSource)
}

HRESULT CStateInfo::WriteProperties(IPropertyBag* propbag) {
    if (!propbag) return fail(E_POINTER, u"No property bag to write the states to");
    ZETA_AUTOMATION_TRY {
        std::int32_t n = 0;
        if (!items_) return fail(E_UNEXPECTED, u"The state list has no items collection");
        if (HRESULT hr = items_->Count(&n); failed(hr)) return hr;
        if (n > kMaxStates) return fail(E_FAIL, utf8_to_utf16(too_many_states_text()));
        // Every item bag is made first: a state that cannot be turned into bytes fails
        // the save before the bag is touched.
        std::vector<Variant> bags;
        bags.reserve(static_cast<std::size_t>(n));
        for (std::int32_t i = 1; i <= n; ++i) {
            // Positions in the collection start at 1, and so do the keys in the bag.
            Variant item;
            if (HRESULT hr = items_->Item(Variant::i4(i), &item); failed(hr)) return hr;
            ComPtr<PropertyBagHack> hack;
            if (IUnknown* u = item.as_unknown()) hack = ComPtr<IUnknown>(u).try_query<PropertyBagHack>();
            // An item without an object and an object without PropertyBagHack both leave hack
            // null, so this one check covers them.
            if (!hack) return fail(E_NOINTERFACE, u"A saved state cannot be stored: it is no state item");
            Variant bytes;
            if (HRESULT hr = hack->WritePropertiesToVariant(&bytes); failed(hr)) return hr;
            bags.push_back(std::move(bytes));
        }
        if (HRESULT hr = propbag->Write(kCountKey.data(), Variant::i2(static_cast<std::int16_t>(n))); failed(hr))
            return hr;
        for (std::int32_t i = 1; i <= n; ++i) {
            const std::u16string key = state_item_key(i);
            // State i was stored at index i - 1: "Stateinfoitem1" gets bags[0]. A write that fails
            // here leaves the count and the earlier items in the bag.
            if (HRESULT hr = propbag->Write(key.c_str(), bags[static_cast<std::size_t>(i - 1)]); failed(hr))
                return hr;
        }
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(_StateInfo::iid, kSource)
}

// The old collection is replaced before anything is read, so a failed load does not bring it back.
// With a count of 3 and "Stateinfoitem2" absent, the call fails and the list holds the first state
// alone.
HRESULT CStateInfo::ReadProperties(IPropertyBag* propbag) {
    if (!propbag) return fail(E_POINTER, u"No property bag to read the states from");
    ZETA_AUTOMATION_TRY {
        items_ = make_collection();
        std::int16_t n = 0;
        Variant count = Variant::i2(0);
        if (HRESULT hr = propbag->Read(kCountKey.data(), &count, nullptr); succeeded(hr)) {
            n = count.as_i2();
        } else if (hr != E_INVALIDARG) {
            // A bag answers E_INVALIDARG for a name it does not hold, which means no saved states;
            // another failure code ends the load with an empty list.
            return hr;
        }
        clear_error_info();  // an absent count is no failure
        for (std::int32_t i = 1; i <= n; ++i) {
            const std::u16string key = state_item_key(i);
            Variant bytes;
            if (HRESULT hr = propbag->Read(key.c_str(), &bytes, nullptr); failed(hr))
                return fail(hr, u"The saved state " + key + u" is missing from the document");
            auto item = make_object<CItemStateInfo>();
            if (HRESULT hr = item->ReadPropertiesFromVariant(bytes); failed(hr)) return hr;
            // The key is taken from the item's own name; the bag holds no separate key for it.
            Bstr name;
            item->get_Name(&name);
            IDispatch* disp = static_cast<_ItemStateInfo*>(item.get());
            // The collection refuses a second key that differs only in letter case, so "Run A"
            // followed by "run a" stops the load here.
            if (HRESULT hr = items_->Add(Variant::dispatch(disp), Variant::bstr(name), Variant::missing(),
                                         Variant::missing());
                failed(hr))
                return fail(hr, u"Two saved states are named " + name.str() + u" (letter case aside)");
        }
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(_StateInfo::iid, kSource)
}

HRESULT CStateInfo::GetClassID(CLSID* out) {
    if (!out) return E_POINTER;
    *out = CLSID_StateInfo;
    return S_OK;
}

// Only the items are reset; the setup interface and the file mask keep their values.
HRESULT CStateInfo::InitNew() {
    ZETA_AUTOMATION_TRY {
        items_ = make_collection();
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(_StateInfo::iid, kSource)
}

// The error log is not used; failures are reported through the return code and error information.
HRESULT CStateInfo::Load(IPropertyBag* bag, IErrorLog*) { return ReadProperties(bag); }

// Both flags are ignored: every save writes the whole list.
HRESULT CStateInfo::Save(IPropertyBag* bag, bool, bool) { return WriteProperties(bag); }

HRESULT create_state_info(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance_no_aggregation<CStateInfo>(outer, riid, out);
}

ComPtr<_StateInfo> make_state_info() { return make_object<CStateInfo>(); }

}  // namespace zeta::state
