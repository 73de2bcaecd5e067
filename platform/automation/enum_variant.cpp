/*
 * Serves a fixed list of values one batch at a time through a cursor that callers move forward,
 * rewind or copy. The factory moves the list into shared read-only storage, and clones share it
 * while each keeps its own position, so cloning copies no values. Nothing here locks the position.
 */
#include "platform/automation/enum_variant.h"

#include <algorithm>
#include <memory>
#include <new>

#include "platform/automation/object.h"

namespace zeta::automation {
namespace {

class VariantEnumerator final : public Object<VariantEnumerator, IEnumVARIANT> {
public:
    VariantEnumerator(std::shared_ptr<const std::vector<Variant>> values, std::size_t position)
        : values_(std::move(values)), position_(position) {}

    HRESULT Next(std::uint32_t count, Variant* out, std::uint32_t* fetched) override {
        if (fetched) *fetched = 0;
        // A zero count succeeds before the pointer check, so out may be null then.
        if (count == 0) return S_OK;
        if (!out || (!fetched && count != 1)) return E_POINTER;
        std::uint32_t n = 0;
        try {
            for (; n < count && position_ < values_->size(); ++n, ++position_) out[n] = (*values_)[position_];
        } catch (const std::bad_alloc&) {
            // Hand back nothing rather than half a batch the caller cannot tell from a full one.
            for (std::uint32_t k = 0; k < n; ++k) out[k].clear();
            // n counts only finished copies, since the increments run after the assignment, so
            // this returns to where the call began and the batch can be requested again.
            position_ -= n;
            return E_OUTOFMEMORY;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(std::uint32_t count) override {
        // The position never passes the end, so this cannot wrap. With 5 values at position 3,
        // Skip(4) moves 2 and returns S_FALSE.
        const std::size_t left = values_->size() - position_;
        position_ += std::min<std::size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        position_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumVARIANT** out) override {
        if (!out) return E_POINTER;
        *out = new (std::nothrow) VariantEnumerator(values_, position_);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
    std::shared_ptr<const std::vector<Variant>> values_;
    std::size_t position_;
};

}  // namespace

HRESULT make_variant_enumerator(std::vector<Variant> values, IEnumVARIANT** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    try {
        auto shared = std::make_shared<const std::vector<Variant>>(std::move(values));
        *out = new VariantEnumerator(std::move(shared), 0);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace zeta::automation
