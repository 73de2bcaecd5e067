// Service requests and interrupts in the older LAN RPC build: one
// lan_set_callback per record, and the arguments of the callback procedures.
#include "l_clbk.h"
#include "l_core.h"
#include "lan_drivers/lanrpc/lancore.h"

namespace zeta::lan::lanrpc {

// Arms and unpacks the callbacks a server makes to this program. enable_callback sends the
// address, port and program of the local callback service together with a four-byte handle. When
// the server later calls back, decode_callback turns the raw arguments into a CallbackArgs holding
// the handle that came with them. Neither method takes the driver mutex or keeps state between
// calls.
int LanRpcProtocol::enable_callback(Driver& d, LanServer& s, std::int32_t lid, bool enable, const CallbackRecord& rec,
                                    std::uint32_t handle) {
    auto* c = static_cast<CLIENT*>(s.core);
    if (c == nullptr) return err(LanError::Internal);
    // This array must live until the call returns, because the request only points at it.
    rpc::HandleBytes bytes(handle);
    Lan_SetCallbackParms p{};
    p.lid = lid;
    p.enable = enable ? 1 : 0;
    p.callback.hostAddr = rec.host_addr;
    p.callback.hostPort = rec.host_port;
    p.callback.progNum = rec.prog_num;
    p.callback.progVers = rec.prog_vers;
    p.callback.progFamily = LAN_TCP;
    p.callback.procNum = rec.proc_num;
    p.handle.handle_len = 4;
    p.handle.handle_val = bytes.bytes;
    Lan_Error r{};
    const clnt_stat st = lan_set_callback_1(&p, &r, c);
    if (st != RPC_SUCCESS) return rpc::failed(d, c, st, "lan_set_callback_1");
    return r.error;
}

bool LanRpcProtocol::decode_callback(std::uint32_t proc, const std::uint8_t* args, std::size_t size,
                                     CallbackArgs* out) {
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(const_cast<std::uint8_t*>(args)), static_cast<u_int>(size), XDR_DECODE);
    bool ok = false;
    if (proc == 30) {
        Lan_SrqParms p{};
        ok = xdr_Lan_SrqParms(&x, &p) != 0;
        // The handle is copied out here because xdr_free below releases the decoder's memory.
        if (ok) out->handle.assign(p.handle.handle_val, p.handle.handle_val + p.handle.handle_len);
        // Freed after a failed decode too, since the decoder may have allocated the handle before
        // it failed; the zeroed struct makes this harmless when it had not.
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_Lan_SrqParms), reinterpret_cast<char*>(&p));
    } else if (proc == 31) {
        Lan_IntrParms p{};
        ok = xdr_Lan_IntrParms(&x, &p) != 0;
        if (ok) {
            out->handle.assign(p.handle.handle_val, p.handle.handle_val + p.handle.handle_len);
            out->reason = p.reason;
            out->value = static_cast<std::int32_t>(p.value);
        }
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_Lan_IntrParms), reinterpret_cast<char*>(&p));
    }
    // Any other procedure number arrives here with ok still false and the output untouched.
    xdr_destroy(&x);
    return ok;
}

}  // namespace zeta::lan::lanrpc
