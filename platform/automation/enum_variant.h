// IEnumVARIANT, the enumerator behind for-each over automation collections, and an
// enumerator over a fixed list of values.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/automation/unknown.h"
#include "platform/automation/variant.h"

namespace zeta::automation {

/// Enumerates automation values. Next fills up to count entries and returns S_OK
/// when it filled all of them, S_FALSE otherwise; fetched may be null only when count
/// is 1. Skip returns S_FALSE when fewer than count remained (and moves to the end).
struct IEnumVARIANT : IUnknown {
    ZETA_INTERFACE("{00020404-0000-0000-C000-000000000046}", IUnknown);

    virtual HRESULT Next(std::uint32_t count, Variant* out, std::uint32_t* fetched) = 0;
    virtual HRESULT Skip(std::uint32_t count) = 0;
    virtual HRESULT Reset() = 0;
    /// Same list, same position, independent from then on.
    virtual HRESULT Clone(IEnumVARIANT** out) = 0;

protected:
    ~IEnumVARIANT() = default;
};

/// A new enumerator over a copy of values (clones share that copy).
HRESULT make_variant_enumerator(std::vector<Variant> values, IEnumVARIANT** out) noexcept;

}  // namespace zeta::automation

namespace zeta::io {
// The I/O collections enumerate with the automation enumerator.
using automation::IEnumVARIANT;
using automation::make_variant_enumerator;
}  // namespace zeta::io
