// The automation interfaces of the serial settings library SerialCtlProj:
// RS232Interface (the four line settings of a serial port), _RS232Ctl (the settings
// control's own interface) and its event interface __RS232Ctl, with the class and
// library identifiers and the member tables that IDispatch and the type library
// SerialCtlProj are answered from.
//
// Members are declared in slot order: a virtual function's position is its slot.
#pragma once

#include <cstdint>

#include "platform/automation/dispatch.h"
#include "platform/automation/guid.h"

namespace zeta::serial {

using automation::ComPtr;
using automation::Guid;
using automation::HRESULT;
using automation::IDispatch;
using automation::IUnknown;

inline constexpr Guid LIBID_SerialCtlProj = Guid::literal("{6B1E93C4-2F7A-4D0E-9C55-0A8E7D3B14F2}");
inline constexpr std::uint16_t kSerialCtlProjMajor = 1;
inline constexpr std::uint16_t kSerialCtlProjMinor = 0;

inline constexpr Guid CLSID_RS232Config = Guid::literal("{3F0C5D21-8B64-4E7A-A1D9-5C2E70B9F813}");
inline constexpr Guid CLSID_RS232Ctl = Guid::literal("{A47E2B90-1C3D-4F56-8E0B-D92C61F5A374}");

/// The four line settings of a serial port, as codes (see rs232_codes.h).
/// Dispatch identifiers 1 to 4.
struct RS232Interface : IDispatch {
    ZETA_INTERFACE("{8D2A6F13-E04B-4C9A-B7E1-3F59C0A2D6B8}", IDispatch);

    virtual HRESULT get_Parity(std::int32_t* pVal) = 0;  ///< 1: 1 none, 2 odd, 3 even
    virtual HRESULT put_Parity(std::int32_t newVal) = 0;
    virtual HRESULT get_baudRate(std::int32_t* pVal) = 0;  ///< 2: bit/s
    virtual HRESULT put_baudRate(std::int32_t newVal) = 0;
    virtual HRESULT get_CharacterSize(std::int32_t* pVal) = 0;  ///< 3: data bits
    virtual HRESULT put_CharacterSize(std::int32_t newVal) = 0;
    virtual HRESULT get_handshake(std::int32_t* pVal) = 0;  ///< 4: 2 XON/XOFF, 3 RTS/CTS, 4 DTR/DSR
    virtual HRESULT put_handshake(std::int32_t newVal) = 0;

protected:
    ~RS232Interface() = default;
};

/// The settings control's own interface: the same four settings. Dispatch
/// identifiers 1 to 4.
struct _RS232Ctl : IDispatch {
    ZETA_INTERFACE("{C59B04E7-6A21-4D8F-93B2-7E1D0C84A5F6}", IDispatch);

    virtual HRESULT get_RS232Interface_Parity(std::int32_t* pVal) = 0;
    virtual HRESULT put_RS232Interface_Parity(std::int32_t newVal) = 0;
    virtual HRESULT get_RS232Interface_baudRate(std::int32_t* pVal) = 0;
    virtual HRESULT put_RS232Interface_baudRate(std::int32_t newVal) = 0;
    virtual HRESULT get_RS232Interface_CharacterSize(std::int32_t* pVal) = 0;
    virtual HRESULT put_RS232Interface_CharacterSize(std::int32_t newVal) = 0;
    virtual HRESULT get_RS232Interface_handshake(std::int32_t* pVal) = 0;
    virtual HRESULT put_RS232Interface_handshake(std::int32_t newVal) = 0;

protected:
    ~_RS232Ctl() = default;
};

/// Events of the settings control (a dispatch interface): RS232ValueChanged (1).
struct __RS232Ctl : IDispatch {
    ZETA_INTERFACE("{0E7F3A58-B926-4C1D-A4E0-61D8B2C97F35}", IDispatch);

protected:
    ~__RS232Ctl() = default;
};
inline constexpr automation::DISPID DISPID_RS232ValueChanged = 1;

using automation::dispatch_tag;
using automation::InterfaceTable;

const InterfaceTable<RS232Interface>& dispatch_table(dispatch_tag<RS232Interface>);
const InterfaceTable<_RS232Ctl>& dispatch_table(dispatch_tag<_RS232Ctl>);
const InterfaceTable<IDispatch>& dispatch_table(dispatch_tag<__RS232Ctl>);

}  // namespace zeta::serial
