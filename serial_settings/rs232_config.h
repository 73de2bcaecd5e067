// RS232Config: the plain serial settings object. It stores the four codes as they are
// put (no range check: the connection text shows an unknown code as an empty value).
// A new object holds 9600 baud, 8 data bits, DTR/DSR handshake and no parity.
#pragma once

#include "platform/automation/object.h"
#include "serial_settings/interfaces.h"
#include "serial_settings/rs232_codes.h"

namespace zeta::serial {

class CRS232Config final : public automation::Object<CRS232Config, automation::DispatchImpl<RS232Interface>> {
public:
    HRESULT get_Parity(std::int32_t* pVal) override { return out(pVal, parity_); }
    HRESULT put_Parity(std::int32_t newVal) override { return in(parity_, newVal); }
    HRESULT get_baudRate(std::int32_t* pVal) override { return out(pVal, baud_); }
    HRESULT put_baudRate(std::int32_t newVal) override { return in(baud_, newVal); }
    HRESULT get_CharacterSize(std::int32_t* pVal) override { return out(pVal, size_); }
    HRESULT put_CharacterSize(std::int32_t newVal) override { return in(size_, newVal); }
    HRESULT get_handshake(std::int32_t* pVal) override { return out(pVal, handshake_); }
    HRESULT put_handshake(std::int32_t newVal) override { return in(handshake_, newVal); }

private:
    static HRESULT out(std::int32_t* p, std::int32_t v) {
        if (!p) return automation::E_POINTER;
        *p = v;
        return automation::S_OK;
    }
    static HRESULT in(std::int32_t& field, std::int32_t v) {
        field = v;
        return automation::S_OK;
    }

    std::int32_t parity_ = kParityNone;
    std::int32_t baud_ = 9600;
    std::int32_t size_ = 8;
    std::int32_t handshake_ = kHandshakeDtrDsr;
};

HRESULT create_rs232_config(IUnknown* outer, const Guid& riid, void** out) noexcept;
/// A new RS232Config with the defaults.
ComPtr<RS232Interface> make_rs232_config();

/// Copies baud rate, character size, handshake and parity, in that order, from one
/// settings object to another; the first failure is returned as it is.
HRESULT copy_rs232_settings(RS232Interface* from, RS232Interface* to) noexcept;

}  // namespace zeta::serial
