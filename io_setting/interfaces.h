// The automation interfaces of the connection settings library NvlIOSettingProj:
// _IOSettingsClass (the chosen host, instrument and the lists behind them),
// _IOSetting (the I/O setting control) and its event interface __IOSetting, with the
// class and library identifiers and the member tables behind IDispatch and the type
// library NvlIOSettingProj.
//
// Keyed collections are those of the instrument state manager (_Collection): keys
// unique without regard to letter case, positions from 1.
//
// Members are declared in slot order: a virtual function's position is its slot.
#pragma once

#include <cstdint>

#include "io_contract/interfaces.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/property_bag.h"
#include "state_manager/interfaces.h"

namespace zeta::iosetting {

using automation::Bstr;
using automation::ComPtr;
using automation::Guid;
using automation::HRESULT;
using automation::IDispatch;
using automation::IPropertyBag;
using automation::IUnknown;
using automation::Variant;
using automation::VARIANT_BOOL;
using io::IIO;
using io::IIOManager;
using state::_Collection;

inline constexpr Guid LIBID_NvlIOSettingProj = Guid::literal("{2D7C41A9-5E08-4B3F-8A96-C13E0F7B5D24}");
inline constexpr std::uint16_t kNvlIOSettingProjMajor = 1;
inline constexpr std::uint16_t kNvlIOSettingProjMinor = 0;

inline constexpr Guid CLSID_IOSettingsClass = Guid::literal("{91E5B0D3-7A2C-4F86-B41E-5D03C8A6E719}");
inline constexpr Guid CLSID_IOSetting = Guid::literal("{E0A3C6F8-1B47-4D29-9E5A-87F2B04D13C6}");

/// The host name that stands for the local computer.
inline constexpr std::u16string_view kMyComputer = u"My Computer";

/// The connection settings. Dispatch identifiers 1 to 9.
struct _IOSettingsClass : IDispatch {
    ZETA_INTERFACE("{5A8F2E61-C93B-4D07-A2E4-0B71D6F83C95}", IDispatch);

    virtual HRESULT get_SupportedModels(_Collection** pVal) = 0;  ///< 1
    virtual HRESULT put_SupportedModels(_Collection* newVal) = 0;
    virtual HRESULT get_AutomationServerVersion(Bstr* pVal) = 0;  ///< 2
    virtual HRESULT put_AutomationServerVersion(const Bstr& newVal) = 0;
    virtual HRESULT get_InstrumentClass(Bstr* pVal) = 0;  ///< 3
    virtual HRESULT put_InstrumentClass(const Bstr& newVal) = 0;
    virtual HRESULT get_Hosts(_Collection** pVal) = 0;  ///< 4: none until hosts are entered
    virtual HRESULT put_Hosts(_Collection* newVal) = 0;
    virtual HRESULT get_IOObject(IIO** pVal) = 0;  ///< 5: the connected I/O object, or none
    virtual HRESULT put_IOObject(IIO* newVal) = 0;
    virtual HRESULT get_SelectedHost(Variant* pVal) = 0;  ///< 6: a string; empty at first
    virtual HRESULT put_SelectedHost(const Variant& newVal) = 0;
    virtual HRESULT get_IOConfigurationObjects(_Collection** pVal) = 0;  ///< 7
    virtual HRESULT put_IOConfigurationObjects(_Collection* newVal) = 0;
    /// 8: the host, host list and connection from the owner's bag; reconnects silently.
    virtual HRESULT ReadProperties(IPropertyBag* PropBag) = 0;
    /// 9: writes them while an I/O object is connected, else nothing.
    virtual HRESULT WriteProperties(IPropertyBag* PropBag) = 0;

protected:
    ~_IOSettingsClass() = default;
};

/// The I/O setting control. Dispatch identifiers 1 to 4.
struct _IOSetting : IDispatch {
    ZETA_INTERFACE("{B7D04F2A-6E19-4C83-95A1-2F8E3B60D7C4}", IDispatch);

    virtual HRESULT get_IOSettingInfo(_IOSettingsClass** pVal) = 0;  ///< 1
    virtual HRESULT put_IOSettingInfo(_IOSettingsClass* newVal) = 0;
    virtual HRESULT get_ConnectButtonsVisible(VARIANT_BOOL* pVal) = 0;  ///< 2
    virtual HRESULT put_ConnectButtonsVisible(VARIANT_BOOL newVal) = 0;
    virtual HRESULT get_SupportInstrumentsLabelVisible(VARIANT_BOOL* pVal) = 0;  ///< 3
    virtual HRESULT put_SupportInstrumentsLabelVisible(VARIANT_BOOL newVal) = 0;
    /// 4: releases the handshake lines of a serial I/O object; silent for anything else.
    virtual HRESULT DropHandshake(IIO** ioInstrument) = 0;

protected:
    ~_IOSetting() = default;
};

/// Events of the control (a dispatch interface): Disconnect (1), SupportedModelSelected (2).
struct __IOSetting : IDispatch {
    ZETA_INTERFACE("{4C6E9A07-D2F5-4B18-8E3C-A950F1B7264D}", IDispatch);

protected:
    ~__IOSetting() = default;
};
inline constexpr automation::DISPID DISPID_Disconnect = 1;
inline constexpr automation::DISPID DISPID_SupportedModelSelected = 2;

using automation::dispatch_tag;
using automation::InterfaceTable;

const InterfaceTable<_IOSettingsClass>& dispatch_table(dispatch_tag<_IOSettingsClass>);
const InterfaceTable<_IOSetting>& dispatch_table(dispatch_tag<_IOSetting>);
const InterfaceTable<IDispatch>& dispatch_table(dispatch_tag<__IOSetting>);

}  // namespace zeta::iosetting
