// RS232Ctl: the serial settings control, four drop-down lists (baud rate, parity,
// size, handshake) whose entries carry the codes of rs232_codes.h. Getting a setting
// answers the code of the selected entry; putting one selects the first entry that
// carries the code and leaves the selection alone when none does.
//
// The control is a presenter (platform/ui/presenter.h). A view that lets the user pick
// an entry calls choose(), which selects it and raises RS232ValueChanged (to the
// connection point's sinks and to on_value_changed).
#pragma once

#include <functional>

#include "platform/automation/connection_point.h"
#include "platform/automation/object.h"
#include "platform/ui/presenter.h"
#include "serial_settings/interfaces.h"
#include "serial_settings/rs232_codes.h"

namespace zeta::serial {

class CRS232Ctl final
    : public automation::Object<CRS232Ctl, automation::DispatchImpl<_RS232Ctl>, automation::DispatchImpl<RS232Interface>,
                                automation::ConnectionPointContainer>,
      public ui::Presenter {
public:
    CRS232Ctl();

    // RS232Interface
    HRESULT get_Parity(std::int32_t* pVal) override { return get(Setting::Parity, pVal); }
    HRESULT put_Parity(std::int32_t newVal) override { return put(Setting::Parity, newVal); }
    HRESULT get_baudRate(std::int32_t* pVal) override { return get(Setting::BaudRate, pVal); }
    HRESULT put_baudRate(std::int32_t newVal) override { return put(Setting::BaudRate, newVal); }
    HRESULT get_CharacterSize(std::int32_t* pVal) override { return get(Setting::CharacterSize, pVal); }
    HRESULT put_CharacterSize(std::int32_t newVal) override { return put(Setting::CharacterSize, newVal); }
    HRESULT get_handshake(std::int32_t* pVal) override { return get(Setting::Handshake, pVal); }
    HRESULT put_handshake(std::int32_t newVal) override { return put(Setting::Handshake, newVal); }

    // _RS232Ctl: the same settings on the control's own interface.
    HRESULT get_RS232Interface_Parity(std::int32_t* pVal) override { return get_Parity(pVal); }
    HRESULT put_RS232Interface_Parity(std::int32_t newVal) override { return put_Parity(newVal); }
    HRESULT get_RS232Interface_baudRate(std::int32_t* pVal) override { return get_baudRate(pVal); }
    HRESULT put_RS232Interface_baudRate(std::int32_t newVal) override { return put_baudRate(newVal); }
    HRESULT get_RS232Interface_CharacterSize(std::int32_t* pVal) override { return get_CharacterSize(pVal); }
    HRESULT put_RS232Interface_CharacterSize(std::int32_t newVal) override { return put_CharacterSize(newVal); }
    HRESULT get_RS232Interface_handshake(std::int32_t* pVal) override { return get_handshake(pVal); }
    HRESULT put_RS232Interface_handshake(std::int32_t newVal) override { return put_handshake(newVal); }

    /// The user picked entry index of a list: selects it and raises RS232ValueChanged.
    /// False (nothing done) for an index past the list.
    bool choose(Setting setting, std::size_t index);

    ui::ListBox& list(Setting setting) noexcept;

    /// Called after every RS232ValueChanged, besides the connection point's sinks.
    std::function<void()> on_value_changed;

    ui::Label baudRateLabel{"baudRateLabel", "Baud Rate:"};
    ui::ListBox baudRateCombo{"baudRateCombo", "Baud Rate:"};
    ui::Label parityLabel{"parityLabel", "Parity:"};
    ui::ListBox parityCombo{"parityCombo", "Parity:"};
    ui::Label sizeLabel{"sizeLabel", "Size:"};
    ui::ListBox sizeCombo{"sizeCombo", "Size:"};
    ui::Label handshakeLabel{"handshakeLabel", "HandShake:"};
    ui::ListBox handshakeCombo{"handshakeCombo", "HandShake:"};

private:
    HRESULT get(Setting setting, std::int32_t* out);
    HRESULT put(Setting setting, std::int32_t code);

    automation::ConnectionPoint& events_;
};

HRESULT create_rs232_ctl(IUnknown* outer, const Guid& riid, void** out) noexcept;

}  // namespace zeta::serial
