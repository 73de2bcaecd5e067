// comSettingsForm: the serial port dialog, one RS232Ctl (RS232Ctl1) and "Close". The
// caller sets the caption (port + " Settings"), puts the port's settings into
// RS232Settings, shows it modally and reads RS232Settings back after "Close".
//
// The control's four lists are parts of this form too, so that a view or a script
// reaches them by their names (baudRateCombo, parityCombo, sizeCombo, handshakeCombo).
#pragma once

#include "platform/ui/presenter.h"
#include "serial_settings/rs232_ctl.h"

namespace zeta::iosetting {

class ComSettingsForm final : public ui::Presenter {
public:
    ComSettingsForm();

    /// The control's RS232Interface.
    automation::ComPtr<serial::RS232Interface> RS232Settings() const;
    /// Copies baudRate, CharacterSize, handshake and Parity, in that order, into the control.
    automation::HRESULT put_RS232Settings(serial::RS232Interface* settings) noexcept;

    serial::CRS232Ctl& RS232Ctl1() noexcept { return *control_; }

    ui::Button closeButton{"Close", "Close"};

private:
    automation::ComPtr<serial::CRS232Ctl> control_;
};

}  // namespace zeta::iosetting
