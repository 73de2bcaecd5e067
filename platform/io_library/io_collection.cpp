/*
 * Serves a fixed list of I/O objects to automation clients by count, by position or address, and
 * through an enumerator. make_io_collection drops null entries before the list is built, which is
 * why the lookups call through the items without checking them. get_Item and get__NewEnum null
 * their output before doing any work, so a failed call leaves null there.
 */
#include "platform/io_library/io_collection.h"

#include <algorithm>
#include <new>

#include "platform/automation/enum_variant.h"
#include "platform/automation/convert.h"
#include "platform/io_library/io_manager.h"

namespace zeta::io {

using namespace automation;

namespace {

const IOErrorReporter& errors() {
    // The collection belongs to the manager that made it; it reports under its name.
    static const IOErrorReporter reporter{utf8_to_utf16(kNvlIOManagerProgId)};
    return reporter;
}

}  // namespace

HRESULT IOCollection::bad_index(std::u16string_view why) const noexcept {
    return errors().fail(DISP_E_BADINDEX, IIOCollection::iid, why, 0);
}

HRESULT IOCollection::get_Count(std::int32_t* value) {
    if (!value) return E_POINTER;
    *value = static_cast<std::int32_t>(items_.size());
    return S_OK;
}

HRESULT IOCollection::get_Item(const Variant& index, IIO** item) {
    if (!item) return E_POINTER;
    *item = nullptr;
    // Text that parses as a number is a position: "2" skips the address scan and reaches
    // items_[1]. An address made only of digits is therefore not found by its text.
    ZETA_AUTOMATION_TRY {
        const Variant key = index.deref();
        if (key.is_array() || key.vt() == VT_DISPATCH || key.vt() == VT_UNKNOWN)
            return errors().fail(DISP_E_TYPEMISMATCH, IIOCollection::iid, u"The index must be a number or an address",
                                 0);
        if (key.is_empty() || key.is_null() || key.vt() == VT_ERROR) return bad_index(u"An index is required");

        // Text that is no number names an item by its address.
        double number = 0;
        if (key.vt() == VT_BSTR && failed(parse_r8(key.as_bstr().view(), &number))) {
            // The first match in list order wins when addresses repeat, and an item whose Address
            // call fails is passed over instead of ending the search.
            for (const ComPtr<IIO>& io : items_) {
                Bstr address;
                if (succeeded(io->get_Address(&address)) && equals_ignore_case(address.view(), key.as_bstr().view()))
                    return io.copy_to(item);
            }
            clear_error_info();  // left by an item's Address
            return bad_index(u"No I/O object in the collection has the address " + key.as_bstr().str());
        }
        std::int32_t position = 0;
        if (failed(to_i4(key, &position)) || position < 1 || static_cast<std::size_t>(position) > items_.size())
            return bad_index(u"Index out of range");
        return items_[static_cast<std::size_t>(position) - 1].copy_to(item);
    }
    ZETA_AUTOMATION_CATCH(IIOCollection::iid, errors().source())
}

HRESULT IOCollection::get__NewEnum(IUnknown** enumerator) {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    // The values are built in list order, so the enumeration follows the same sequence as
    // positions 1 to Count.
    ZETA_AUTOMATION_TRY {
        std::vector<Variant> values;
        values.reserve(items_.size());
        for (const ComPtr<IIO>& io : items_) values.push_back(Variant::dispatch(io.get()));
        IEnumVARIANT* e = nullptr;
        const HRESULT hr = make_variant_enumerator(std::move(values), &e);
        if (failed(hr)) return hr;
        *enumerator = e;
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(IIOCollection::iid, errors().source())
}

HRESULT make_io_collection(std::vector<ComPtr<IIO>> items, IIOCollection** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    try {
        // Filtering must come before construction because items_ is const. The positions close up:
        // A, null, B gives B position 2.
        std::erase_if(items, [](const ComPtr<IIO>& io) { return !io; });
        *out = new IOCollection(std::move(items));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace zeta::io
