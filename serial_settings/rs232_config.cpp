/*
 * Creates the plain settings object, either by interface identifier or as a ComPtr, and copies
 * settings between two objects through RS232Interface alone, so that either side may be the
 * control.
 */
#include "serial_settings/rs232_config.h"

#include "platform/automation/class_factory.h"

namespace zeta::serial {

using namespace automation;

HRESULT create_rs232_config(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance_no_aggregation<CRS232Config>(outer, riid, out);
}

ComPtr<RS232Interface> make_rs232_config() { return make_object<CRS232Config>(); }

// Nothing is rolled back: when put_handshake fails, the target already has the new baud rate and
// character size.
HRESULT copy_rs232_settings(RS232Interface* from, RS232Interface* to) noexcept {
    if (!from || !to) return E_POINTER;
    std::int32_t v = 0;
    if (HRESULT hr = from->get_baudRate(&v); failed(hr)) return hr;
    if (HRESULT hr = to->put_baudRate(v); failed(hr)) return hr;
    if (HRESULT hr = from->get_CharacterSize(&v); failed(hr)) return hr;
    if (HRESULT hr = to->put_CharacterSize(v); failed(hr)) return hr;
    if (HRESULT hr = from->get_handshake(&v); failed(hr)) return hr;
    if (HRESULT hr = to->put_handshake(v); failed(hr)) return hr;
    if (HRESULT hr = from->get_Parity(&v); failed(hr)) return hr;
    return to->put_Parity(v);
}

}  // namespace zeta::serial
