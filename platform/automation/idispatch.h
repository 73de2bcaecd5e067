// IDispatch: late-bound calls by dispatch identifier, the argument block of a call
// and the exception information a failed call returns.
#pragma once

#include <cstdint>

#include "platform/automation/bstr.h"
#include "platform/automation/unknown.h"

namespace zeta::automation {

class Variant;
struct ITypeInfo;

using DISPID = std::int32_t;
using LCID = std::uint32_t;

inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;
inline constexpr DISPID DISPID_NEWENUM = -4;

inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_EN_US = 0x0409;

inline constexpr std::uint16_t DISPATCH_METHOD = 0x1;
inline constexpr std::uint16_t DISPATCH_PROPERTYGET = 0x2;
inline constexpr std::uint16_t DISPATCH_PROPERTYPUT = 0x4;
inline constexpr std::uint16_t DISPATCH_PROPERTYPUTREF = 0x8;

/// Arguments of one Invoke. Positional arguments stand in reverse order: the last
/// argument of the member is rgvarg[0]. Named arguments come first in rgvarg, each
/// with its dispatch identifier in rgdispidNamedArgs.
struct DispParams {
    Variant* rgvarg = nullptr;
    DISPID* rgdispidNamedArgs = nullptr;
    std::uint32_t cArgs = 0;
    std::uint32_t cNamedArgs = 0;
};

/// What a member that failed with DISP_E_EXCEPTION tells its caller.
struct ExcepInfo {
    std::uint16_t wCode = 0;
    Bstr bstrSource;
    Bstr bstrDescription;
    Bstr bstrHelpFile;
    std::uint32_t dwHelpContext = 0;
    HRESULT scode = S_OK;
};

struct IDispatch : IUnknown {
    ZETA_INTERFACE("{00020400-0000-0000-C000-000000000046}", IUnknown);

    virtual HRESULT GetTypeInfoCount(std::uint32_t* count) = 0;
    virtual HRESULT GetTypeInfo(std::uint32_t index, LCID lcid, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(const Guid& riid, const char16_t* const* names, std::uint32_t count, LCID lcid,
                                  DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID member, const Guid& riid, LCID lcid, std::uint16_t flags, DispParams* params,
                           Variant* result, ExcepInfo* excep, std::uint32_t* arg_err) = 0;

protected:
    ~IDispatch() = default;
};

}  // namespace zeta::automation
