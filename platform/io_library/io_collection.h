// The collection of I/O objects that IIOManager FindInstruments hands out: a fixed
// list, counted from 1, enumerable with for-each.
//
// Item takes a position from 1 (any value that converts to a number, "2" included)
// or, for text that is no number, the Address of an item (compared without regard
// to case). A position outside 1..Count or an address no item has fails with
// DISP_E_BADINDEX; an object or array index with DISP_E_TYPEMISMATCH. _NewEnum
// gives an IEnumVARIANT of the items as VT_DISPATCH values.
#pragma once

#include <vector>

#include "io_contract/errors.h"
#include "io_contract/interfaces.h"
#include "platform/automation/object.h"

namespace zeta::io {

/// Immutable after construction, so usable from any thread.
class IOCollection final : public automation::Object<IOCollection, automation::DispatchImpl<IIOCollection>,
                                                     SupportsErrorInfo<IIOCollection>> {
public:
    explicit IOCollection(std::vector<ComPtr<IIO>> items) : items_(std::move(items)) {}

    HRESULT get_Count(std::int32_t* value) override;
    HRESULT get_Item(const Variant& index, IIO** item) override;
    HRESULT get__NewEnum(IUnknown** enumerator) override;

private:
    HRESULT bad_index(std::u16string_view why) const noexcept;

    const std::vector<ComPtr<IIO>> items_;
};

/// A new collection over items (null entries are left out).
HRESULT make_io_collection(std::vector<ComPtr<IIO>> items, IIOCollection** out) noexcept;

}  // namespace zeta::io
