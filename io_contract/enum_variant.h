// IEnumVARIANT, the enumerator behind for-each over automation collections, and an
// enumerator over a fixed list of values.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/automation/unknown.h"
#include "platform/automation/variant.h"

namespace zeta::io {

/// Enumerates automation values. Next fills up to count entries and returns S_OK
/// when it filled all of them, S_FALSE otherwise; fetched may be null only when count
/// is 1. Skip returns S_FALSE when fewer than count remained (and moves to the end).
struct IEnumVARIANT : automation::IUnknown {
    ZETA_INTERFACE("{00020404-0000-0000-C000-000000000046}", automation::IUnknown);

    virtual automation::HRESULT Next(std::uint32_t count, automation::Variant* out, std::uint32_t* fetched) = 0;
    virtual automation::HRESULT Skip(std::uint32_t count) = 0;
    virtual automation::HRESULT Reset() = 0;
    /// Same list, same position, independent from then on.
    virtual automation::HRESULT Clone(IEnumVARIANT** out) = 0;

protected:
    ~IEnumVARIANT() = default;
};

/// A new enumerator over a copy of values (clones share that copy).
automation::HRESULT make_variant_enumerator(std::vector<automation::Variant> values, IEnumVARIANT** out) noexcept;

}  // namespace zeta::io
