// IOSetting: the I/O setting control. It lists the instrument addresses the I/O manager
// of the selected host finds (GPIB devices and serial ports), identifies the
// instruments at the chosen addresses with "*IDN?", marks the supported ones, and
// connects to one of them: the connected I/O object goes into the IOSettingsClass.
//
// The control is a presenter (platform/ui/presenter.h). A view forwards clicks to
// press() and to the click/double-click members below; what the control asks of the
// user goes through the message box, modal runner and busy cursor in force.
//
// The instrument list has the columns "Instrument Type", "Name", "Manufacturer",
// "Address"; a supported entry is bold (entry_bold) and sits at the top; the entry of
// the connected instrument carries the icon kConnectedIcon. An address that does not
// answer gets an entry with "???" for its name and manufacturer.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "io_setting/interfaces.h"
#include "platform/automation/connection_point.h"
#include "platform/automation/keyed_collection.h"
#include "platform/automation/object.h"
#include "platform/ui/presenter.h"
#include "serial_settings/interfaces.h"

namespace zeta::iosetting {

inline constexpr std::string_view kConnectedIcon = "Connected";

/// Instrument list columns.
enum Column : std::size_t { kTypeColumn = 0, kNameColumn = 1, kManufacturerColumn = 2, kAddressColumn = 3 };

class CIOSetting final
    : public automation::Object<CIOSetting, automation::DispatchImpl<_IOSetting>, automation::IPersistPropertyBag,
                                automation::ConnectionPointContainer>,
      public ui::Presenter {
public:
    CIOSetting();

    // _IOSetting
    HRESULT get_IOSettingInfo(_IOSettingsClass** pVal) override;
    HRESULT put_IOSettingInfo(_IOSettingsClass* newVal) override;
    HRESULT get_ConnectButtonsVisible(VARIANT_BOOL* pVal) override;
    HRESULT put_ConnectButtonsVisible(VARIANT_BOOL newVal) override;
    HRESULT get_SupportInstrumentsLabelVisible(VARIANT_BOOL* pVal) override;
    HRESULT put_SupportInstrumentsLabelVisible(VARIANT_BOOL newVal) override;
    HRESULT DropHandshake(IIO** ioInstrument) override;

    // IPersistPropertyBag: "ConnectButtonsVisible", "SupportInstrumentsLabelVisible".
    HRESULT GetClassID(automation::CLSID* out) override;
    HRESULT InitNew() override;
    HRESULT Load(IPropertyBag* bag, automation::IErrorLog* log) override;
    HRESULT Save(IPropertyBag* bag, bool clear_dirty, bool save_all_properties) override;

    // ---- what the user does ----
    void identify();
    void connect();
    void disconnect();
    void advanced();
    /// Selects the addresses at these positions of the address list (multi-selection).
    void select_addresses(std::vector<std::size_t> positions);
    void double_click_address();
    /// A click on the instrument entry at index (or on no entry).
    void click_instrument(std::optional<std::size_t> index);
    void double_click_instrument();

    bool entry_bold(std::size_t index) const { return index < bold_.size() && bold_[index]; }
    /// The serial settings object of a port found on the host, or null.
    ComPtr<serial::RS232Interface> port_settings(std::u16string_view address) const;
    /// The host on which the current I/O object was made (empty: none).
    const std::u16string& current_io_host() const { return current_host_; }

    /// Called with each event, besides the connection point's sinks.
    std::function<void()> on_disconnect;
    std::function<void(bool)> on_supported_model_selected;

    ui::Label addressFrame{"addressFrame", "Select Instrument Address"};
    ui::ListBox availableAddressList{"availableAddressList", ""};
    ui::Label hostLabel{"hostLabel", "My Computer"};
    ui::Button identifyButton{"identifyButton", "    Identify     Instrument(s)"};
    ui::Button advancedButton{"advancedButton", "Advanced..."};
    ui::Label instrumentFrame{"instrumentFrame", "Identified Instruments"};
    ui::ListView instrListView{"instrListView", ""};
    ui::Label supportedLabel{"supportedLabel", "Instrument(s) with Instrument Type in bold are supported"};
    ui::Button connectButton{"connectButton", "Connect"};
    ui::Button disconnectButton{"disconnectButton", "Disconnect"};

private:
    void show_host(const std::u16string& host);
    void refresh_address_list();
    void identify_address(const std::u16string& shown, const std::u16string& connection_text, bool mark);
    std::vector<std::size_t> selected_addresses() const;
    std::optional<std::size_t> find_entry(const std::u16string& shown) const;
    void insert_entry(std::size_t at, std::string type, bool bold);
    void remove_entry(std::size_t at);
    bool selected_entry_bold() const;
    void raise_supported_model_selected(bool supported);
    void raise_disconnect();
    std::u16string selected_host() const;
    void set_connect_buttons_visible(bool visible);

    ComPtr<_IOSettingsClass> info_;
    ComPtr<IIOManager> manager_;
    ComPtr<serial::RS232Interface> default_serial_;
    automation::KeyedCollection port_settings_;
    std::set<std::size_t> address_selection_;
    std::vector<bool> bold_;
    std::u16string current_host_;
    bool connect_buttons_visible_ = true;
    bool support_label_visible_ = true;
    automation::ConnectionPoint& events_;
};

HRESULT create_io_setting(IUnknown* outer, const Guid& riid, void** out) noexcept;

}  // namespace zeta::iosetting
