// The I/O manager of another computer, reached through the VXI-11 gateway in front of
// its instruments (a LAN-to-GPIB gateway, or zeta-sim's gateway face): the host is the
// gateway's address, "name" or "name,port". Its GPIB addresses GPIB<b>::<p>[::INSTR]
// become the gateway's devices TCPIP0::<host>::gpib<b>,<p>::INSTR, opened by the LAN
// I/O object of this computer; LAN addresses pass through unchanged. FindInstruments
// "GPIB*" lists the bus addresses 1 to 30 of board 0 that open through the gateway;
// serial ports of the other computer are not reached this way ("COM*" lists none).
//
// Nothing listens here: the gateway is the only peer, and it is the user who names it.
#pragma once

#include <string_view>

#include "io_contract/interfaces.h"

namespace zeta::iosetting {

/// A manager for the gateway at host, after one link to the gateway's bus interface
/// (gpib0) showed that it answers; "Could not open ..." from the LAN I/O object when
/// it does not.
automation::HRESULT make_gateway_io_manager(std::u16string_view host, io::IIOManager** out) noexcept;

/// The gateway address of a GPIB address on host, or empty when address is no GPIB
/// device address.
std::u16string gateway_address(std::u16string_view host, std::u16string_view address);

}  // namespace zeta::iosetting
