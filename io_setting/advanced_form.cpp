/*
 * Runs the dialog that edits the list of remote hosts and creates the I/O manager for the chosen
 * one. Init has to run first: it fills the list and stores the settings object that close_form
 * writes back to. add_host and close_form, the handlers of the two buttons, share m_selectedHost
 * and m_mgr and make a new manager only when the host differs from m_selectedHost. When either of
 * them fails, it shows a message and leaves the dialog open.
 */
#include "io_setting/advanced_form.h"

#include "io_setting/io_manager_factory.h"
#include "io_setting/io_settings_class.h"
#include "io_setting/messages.h"
#include "platform/automation/error_info.h"
#include "platform/ui/busy_cursor.h"
#include "platform/ui/message_box.h"

namespace zeta::iosetting {

using namespace automation;

namespace {

void show_error(const std::string& text) {
    ui::show_message_box(text, "Error", ui::MessageBoxButtons::Ok, ui::MessageBoxIcon::Critical);
}

// Strips blanks and tabs at both ends and keeps inner ones: "  a b " has b = 2 and e = 5, which
// gives "a b". Text of blanks alone ends with b equal to e and gives an empty string, which
// add_host refuses.
std::string trimmed(const std::string& s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

}  // namespace

AdvancedForm::AdvancedForm() : Presenter("advancedForm") {
    set_caption("Advanced");
    add(remoteHostTab);
    add(hostNameLabel);
    add(hostNameTextBox);
    add(addButton);
    add(hostComboLabel);
    add(hostCombo);
    add(noteLabel);
    add(closeButton);
    noteLabel.label = std::string(kRemoteHostNote);
    closeButton.is_default = true;
    // Both handlers capture this, so they are valid only while the form exists at its present
    // address.
    addButton.on_press = [this] { add_host(); };
    closeButton.on_press = [this] { close_form(); };
}

HRESULT AdvancedForm::Init(_IOSettingsClass* settings) noexcept {
    if (!settings) return E_POINTER;
    try {
        settings_ = ComPtr<_IOSettingsClass>(settings);
        ComPtr<_Collection> hosts;
        check(settings->get_Hosts(hosts.put()));
        hostCombo.items.clear();
        bool has_local = false;
        for (const std::u16string& h : collection_texts(hosts.get())) {
            has_local = has_local || is_local_host(h, false);
            hostCombo.items.push_back(utf16_to_utf8(h));
        }
        if (!has_local) hostCombo.items.push_back(utf16_to_utf8(kMyComputer));
        // The text is kept apart from the selection because the settings' host need not be in the
        // list. The search below wants an exact match; without one, selected stays empty and
        // host_combo_text falls back to this text.
        combo_text_ = utf16_to_utf8(selected_host_of(settings));
        hostCombo.selected.reset();
        for (std::size_t i = 0; i < hostCombo.items.size(); ++i)
            if (hostCombo.items[i] == combo_text_) {
                hostCombo.selected = i;
                break;
            }
        return S_OK;
    } catch (const KeptFailure& f) {
        // A KeptFailure already carries its result code, so it is returned as it stands, without
        // the new error report that the general handler makes.
        return f.hr;
    } catch (...) {
        return hresult_from_current_exception(_IOSetting::iid, u"NvlIOSettingProj.advancedForm");
    }
}

std::string AdvancedForm::host_combo_text() const {
    // The index is checked against the list's size before use, so a selection past the end also
    // falls back to the opening text.
    if (hostCombo.selected && *hostCombo.selected < hostCombo.items.size()) return hostCombo.items[*hostCombo.selected];
    return combo_text_;
}

// The manager is created in a local pointer and assigned only after check has passed. A failure
// throws and leaves the previous m_mgr in place.
void AdvancedForm::make_manager(const std::u16string& host, bool local) {
    ComPtr<IIOManager> m;
    check(make_io_manager(host, local, m.put()));
    m_mgr = m;
}

void AdvancedForm::add_host() {
    const std::string name = trimmed(hostNameTextBox.text);
    if (name.empty()) {
        show_error(std::string(kEmptyHostNameText));
        set_focus(addButton.name);
        return;
    }
    ui::BusyCursor busy;
    try {
        std::optional<std::size_t> at;
        for (std::size_t i = 0; i < hostCombo.items.size(); ++i)
            if (equals_ignore_case(hostCombo.items[i], name)) {
                at = i;
                break;
            }
        if (!at) {
            hostCombo.items.insert(hostCombo.items.begin(), name);
            at = 0;
        }
        hostCombo.selected = at;
        const std::u16string host = utf8_to_utf16(name);
        // After a successful "Add" the two names are equal, so pressing it again for the same host
        // does not connect a second time. m_selectedHost is set after make_manager, which keeps it
        // paired with m_mgr when that throws.
        if (host != m_selectedHost) {
            make_manager(host, is_local_host(host, true));
            m_selectedHost = host;
            hostNameTextBox.text.clear();
        }
    } catch (...) {
        clear_error_info();
        // The normal cursor has to be back before the message box waits for the user.
        busy.restore();
        show_error(could_not_connect_text(hostNameTextBox.text));
        set_focus(hostNameTextBox.name);
    }
}

void AdvancedForm::close_form() {
    ui::BusyCursor busy;
    // Read before the try block so that the error message can name the host too.
    const std::string text = host_combo_text();
    try {
        const std::u16string host = utf8_to_utf16(text);
        if (host != m_selectedHost) {
            make_manager(host, is_local_host(host, false));
            m_selectedHost = host;
        }
        std::vector<std::u16string> hosts;
        for (const std::string& h : hostCombo.items) hosts.push_back(utf8_to_utf16(h));
        // The hosts are stored before the dialog closes, so a failure here still leads to the
        // message and an open dialog.
        check(settings_->put_Hosts(keyed_text_collection(hosts).get()));
        close(ui::DialogResult::Ok);
    } catch (...) {
        clear_error_info();
        busy.restore();
        show_error(could_not_connect_text(text));
        set_focus(hostNameTextBox.name);
    }
}

}  // namespace zeta::iosetting
