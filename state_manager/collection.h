// The keyed collection as an automation object: what StateInfo Items hands out.
// Positions count from 1; keys are unique without regard to letter case. Failures
// leave error information with the source "NvlInstrumentState.Collection".
#pragma once

#include "platform/automation/keyed_collection.h"
#include "platform/automation/object.h"
#include "state_manager/interfaces.h"

namespace zeta::state {

class CCollection final : public automation::Object<CCollection, automation::DispatchImpl<_Collection>> {
public:
    HRESULT Item(const Variant& Index, Variant* pVal) override;
    HRESULT Add(const Variant& Item, const Variant& Key, const Variant& Before, const Variant& After) override;
    HRESULT Count(std::int32_t* pVal) override;
    HRESULT Remove(const Variant& Index) override;
    HRESULT _NewEnum(IUnknown** pVal) override;

    /// The list itself, for C++ callers of this library.
    automation::KeyedCollection& items() noexcept { return items_; }

private:
    HRESULT fail(HRESULT hr, const Variant& index) const noexcept;

    automation::KeyedCollection items_;
};

/// A new, empty collection.
ComPtr<_Collection> make_collection();

}  // namespace zeta::state
