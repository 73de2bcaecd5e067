/*
 * Implements the keyed collection by handing each call to the list in items_. Any failing code
 * from the list passes through fail, which records a description for the automation caller and
 * gives back the result to return. Enumeration works on a copy of the values, not on the list
 * itself.
 */
#include "state_manager/collection.h"

#include "platform/automation/enum_variant.h"
#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"

namespace zeta::state {

using namespace automation;

namespace {

constexpr std::u16string_view kSource = u"NvlInstrumentState.Collection";

// The index as the message shows it: position 7 becomes "7", a key its own text, and a value with
// no text form "?".
std::u16string index_text(const Variant& index) {
    Bstr text;
    if (succeeded(to_bstr(index, &text))) return text.str();
    return u"?";
}

}  // namespace

HRESULT CCollection::fail(HRESULT hr, const Variant& index) const noexcept {
    try {
        std::u16string what;
        if (hr == DISP_E_BADINDEX)
            what = u"No item at position " + index_text(index);
        else if (hr == E_INVALIDARG)
            what = u"No item under the key " + index_text(index) + u", or the key is already in use";
        else
            what = utf8_to_utf16(hresult_message(hr));
        return report_error(hr, _Collection::iid, kSource, what);
    } catch (...) {
        // Building the text above allocates and can throw; fail is noexcept, so this fallback uses
        // a fixed literal.
        return report_error(hr, _Collection::iid, kSource, u"Collection operation failed");
    }
}

HRESULT CCollection::Item(const Variant& Index, Variant* pVal) {
    if (!pVal) return E_POINTER;
    const HRESULT hr = items_.item_index(Index, pVal);
    return failed(hr) ? fail(hr, Index) : hr;
}

HRESULT CCollection::Add(const Variant& Item, const Variant& Key, const Variant& Before, const Variant& After) {
    const HRESULT hr = items_.add(Item, Key, Before, After);
    // The message names the key, because E_INVALIDARG is worded as a clash of keys.
    return failed(hr) ? fail(hr, Key) : hr;
}

HRESULT CCollection::Count(std::int32_t* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = items_.count();
    return S_OK;
}

HRESULT CCollection::Remove(const Variant& Index) {
    const HRESULT hr = items_.remove_index(Index);
    return failed(hr) ? fail(hr, Index) : hr;
}

HRESULT CCollection::_NewEnum(IUnknown** pVal) {
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    // The enumerator gets copies, so adding or removing items during a walk does not disturb it.
    // *pVal stays null unless it was made.
    ZETA_AUTOMATION_TRY {
        std::vector<Variant> values;
        values.reserve(static_cast<std::size_t>(items_.count()));
        for (const auto& e : items_) values.push_back(e.value);
        io::IEnumVARIANT* e = nullptr;
        const HRESULT hr = io::make_variant_enumerator(std::move(values), &e);
        if (failed(hr)) return hr;
        *pVal = e;
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(_Collection::iid, kSource)
}

ComPtr<_Collection> make_collection() { return make_object<CCollection>(); }

}  // namespace zeta::state
