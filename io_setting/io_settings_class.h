// IOSettingsClass: the connection settings the toolbar owns and persists. It keeps the
// supported models, the instrument class, the server version, the user's host list,
// the selected host ("My Computer" for this computer), the connected I/O object and
// the owner's configuration objects.
//
// In the owner's property bag, only while an I/O object is connected:
// "IOSettingSelectedHost", "IOSettingConnectionName", "IOSettingNumHosts" (a 16-bit 0
// without a host list, else the count as a 32-bit integer), "IOSettingHost1" ...
// Reading them reconnects: the I/O object must answer "*IDN?" within 1000 ms, else the
// settings fall back to "My Computer" without an I/O object, silently.
#pragma once

#include "platform/automation/object.h"
#include "io_setting/interfaces.h"

namespace zeta::iosetting {

class CIOSettingsClass final
    : public automation::Object<CIOSettingsClass, automation::DispatchImpl<_IOSettingsClass>> {
public:
    HRESULT get_SupportedModels(_Collection** pVal) override;
    HRESULT put_SupportedModels(_Collection* newVal) override;
    HRESULT get_AutomationServerVersion(Bstr* pVal) override;
    HRESULT put_AutomationServerVersion(const Bstr& newVal) override;
    HRESULT get_InstrumentClass(Bstr* pVal) override;
    HRESULT put_InstrumentClass(const Bstr& newVal) override;
    HRESULT get_Hosts(_Collection** pVal) override;
    HRESULT put_Hosts(_Collection* newVal) override;
    HRESULT get_IOObject(IIO** pVal) override;
    HRESULT put_IOObject(IIO* newVal) override;
    HRESULT get_SelectedHost(Variant* pVal) override;
    HRESULT put_SelectedHost(const Variant& newVal) override;
    HRESULT get_IOConfigurationObjects(_Collection** pVal) override;
    HRESULT put_IOConfigurationObjects(_Collection* newVal) override;
    HRESULT ReadProperties(IPropertyBag* PropBag) override;
    HRESULT WriteProperties(IPropertyBag* PropBag) override;

private:
    ComPtr<_Collection> supported_models_;
    Bstr server_version_{u""};
    Bstr instrument_class_{u""};
    ComPtr<_Collection> hosts_;
    ComPtr<IIO> io_;
    Bstr selected_host_{u""};
    ComPtr<_Collection> configuration_objects_;
};

/// A failed call whose error information is left as the callee set it.
struct KeptFailure {
    HRESULT hr;
};
/// Throws KeptFailure for a failure code.
void check(HRESULT hr);

/// The key of the host at position (from 1): "IOSettingHost" and the position in decimal.
std::u16string host_key(std::int32_t position);

/// The texts of a collection of strings, in order.
std::vector<std::u16string> collection_texts(_Collection* list);
/// A new collection holding texts in order, each under itself as key (a repeat, letter
/// case aside, is left out).
ComPtr<_Collection> keyed_text_collection(const std::vector<std::u16string>& texts);
/// SelectedHost as text.
std::u16string selected_host_of(_IOSettingsClass* info);

HRESULT create_io_settings_class(IUnknown* outer, const Guid& riid, void** out) noexcept;
ComPtr<_IOSettingsClass> make_io_settings_class();

}  // namespace zeta::iosetting
