// advancedForm ("Advanced"): the host list of the connection settings. "Add" puts a
// host name at the top of the list (or selects it when it is there, letter case aside)
// and makes the I/O manager on it; "Close" makes the manager for the host the list
// shows, replaces the settings' Hosts with the list's entries and hides the dialog.
// The control reads m_selectedHost and m_mgr after the dialog closed; m_selectedHost
// stays empty when the dialog was left some other way than by "Close" or "Add".
#pragma once

#include <string>

#include "io_setting/interfaces.h"
#include "platform/ui/presenter.h"

namespace zeta::iosetting {

class AdvancedForm final : public ui::Presenter {
public:
    AdvancedForm();

    /// Shows the settings' Hosts in order and, unless one of them is "My Computer",
    /// "My Computer" after them; the list's text is the settings' SelectedHost.
    HRESULT Init(_IOSettingsClass* settings) noexcept;

    void add_host();
    void close_form();

    /// The list's text: its selected entry, else the text it was opened with.
    std::string host_combo_text() const;

    std::u16string m_selectedHost;
    ComPtr<IIOManager> m_mgr;

    ui::Label remoteHostTab{"remoteHostTab", "Remote Host"};
    ui::Label hostNameLabel{"hostNameLabel", "Enter Name of Remote Host:"};
    ui::TextField hostNameTextBox{"hostNameTextBox", "Enter Name of Remote Host:"};
    ui::Button addButton{"Add", "Add"};
    ui::Label hostComboLabel{"hostComboLabel", "Select Instrument Address by Host:"};
    ui::ListBox hostCombo{"hostCombo", "Select Instrument Address by Host:"};
    ui::Label noteLabel{"noteLabel", ""};
    ui::Button closeButton{"Close", "Close"};

private:
    void make_manager(const std::u16string& host, bool local);

    ComPtr<_IOSettingsClass> settings_;
    std::string combo_text_;
};

}  // namespace zeta::iosetting
