/*
 * Wraps one serial settings control in a dialog: the control's lists become parts of the form, and
 * settings go in and out through the control's RS232Interface.
 */
#include "io_setting/com_settings_form.h"

#include "serial_settings/rs232_config.h"

namespace zeta::iosetting {

using namespace automation;

ComSettingsForm::ComSettingsForm() : Presenter("comSettingsForm"), control_(make_object<serial::CRS232Ctl>()) {
    for (ui::Part* p : control_->parts()) add(*p);
    add(closeButton);
    closeButton.is_default = true;
    // Closing the window keeps what the lists show, as "Close" does.
    closeButton.is_cancel = true;
    closeButton.on_press = [this] { close(ui::DialogResult::Ok); };
}

// Hands out the live control, not a snapshot, so the caller must read it before the lists change
// again.
ComPtr<serial::RS232Interface> ComSettingsForm::RS232Settings() const {
    return ComPtr<serial::RS232Interface>(static_cast<serial::RS232Interface*>(control_.get()));
}

HRESULT ComSettingsForm::put_RS232Settings(serial::RS232Interface* settings) noexcept {
    return serial::copy_rs232_settings(settings, static_cast<serial::RS232Interface*>(control_.get()));
}

}  // namespace zeta::iosetting
