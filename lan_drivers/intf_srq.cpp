// SRQ and interrupt handlers of a session. Delivery (the callback server and
// the special connections of the LAN interface session) comes with the SRQ
// work; until then a handler is stored and nothing is enabled at the server.
#include "lan_drivers/sesscore.h"

namespace zeta::lan {

int Driver::set_srq_handler(NvSession token, NvSrqHandler handler, intptr_t arg) {
    auto s = find(token);
    if (!s) return err(LanError::UnknownHandle);
    if (handler != nullptr) return err(LanError::NotSupported);
    s->srq_handler = nullptr;
    s->srq_arg = arg;
    return 0;
}

int Driver::set_intr_handler(NvSession token, NvIntrHandler handler, intptr_t arg) {
    auto s = find(token);
    if (!s) return err(LanError::UnknownHandle);
    if (handler != nullptr) return err(LanError::NotSupported);
    s->intr_handler = nullptr;
    s->intr_arg = arg;
    return 0;
}

}  // namespace zeta::lan
