/*
 * Keeps each setting only as the selected index of its list box and translates between index and
 * code through setting_codes(). The property methods of both interfaces end in get() and put(),
 * which raise no event; choose() is the path for a user's pick and does raise one.
 */
#include "serial_settings/rs232_ctl.h"

#include "platform/automation/class_factory.h"
#include "platform/automation/error_info.h"

namespace zeta::serial {

using namespace automation;

namespace {

constexpr Setting kSettings[] = {Setting::BaudRate, Setting::Parity, Setting::CharacterSize, Setting::Handshake};

}  // namespace

CRS232Ctl::CRS232Ctl()
    : Presenter("RS232Ctl"), events_(add_connection_point(__RS232Ctl::iid, SinkKind::dispatch)) {
    add(baudRateLabel);
    add(baudRateCombo);
    add(parityLabel);
    add(parityCombo);
    add(sizeLabel);
    add(sizeCombo);
    add(handshakeLabel);
    add(handshakeCombo);
    for (Setting s : kSettings) {
        ui::ListBox& box = list(s);
        // Entry i of the list must stay row i of the code table, since get() and put() use one
        // index for both.
        for (const SettingCode& c : setting_codes(s)) box.items.emplace_back(c.list_text);
        put(s, initial_control_code(s));
    }
}

ui::ListBox& CRS232Ctl::list(Setting setting) noexcept {
    switch (setting) {
        case Setting::BaudRate: return baudRateCombo;
        case Setting::Parity: return parityCombo;
        case Setting::CharacterSize: return sizeCombo;
        case Setting::Handshake: break;
    }
    return handshakeCombo;
}

HRESULT CRS232Ctl::get(Setting setting, std::int32_t* out) {
    if (!out) return E_POINTER;
    const ui::ListBox& box = list(setting);
    const auto codes = setting_codes(setting);
    if (!box.selected || *box.selected >= codes.size())
        return report_error(E_FAIL, RS232Interface::iid, u"SerialCtlProj.RS232Ctl", u"No entry is selected");
    *out = codes[*box.selected].code;
    return S_OK;
}

HRESULT CRS232Ctl::put(Setting setting, std::int32_t code) {
    const auto codes = setting_codes(setting);
    // Parity code 3 selects index 1. An unknown code also answers S_OK, so the caller cannot tell
    // that nothing changed.
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].code == code) {
            list(setting).selected = i;
            break;
        }
    }
    return S_OK;
}

bool CRS232Ctl::choose(Setting setting, std::size_t index) {
    ui::ListBox& box = list(setting);
    if (index >= box.items.size()) return false;
    // The selection changes before the event goes out, so a sink that reads the setting back gets
    // the new code.
    box.selected = index;
    fire_dispatch(events_, DISPID_RS232ValueChanged, LOCALE_USER_DEFAULT);
    if (on_value_changed) on_value_changed();
    return true;
}

HRESULT create_rs232_ctl(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance_no_aggregation<CRS232Ctl>(outer, riid, out);
}

}  // namespace zeta::serial
