// Service requests in the VXI-11 build: the interrupt channel the server opens
// back to us, device_enable_srq for each link, and the device_intr_srq
// arguments the callback service decodes.
#include "lan_drivers/vxi11/std_lancore.h"
#include "std_clbk.h"
#include "std_core.h"

namespace zeta::lan::vxi11 {

using rpc::failed;

std::optional<std::uint32_t> Vxi11Protocol::local_address(LanServer& s) { return rpc::local_address(s.core); }

int Vxi11Protocol::enable_callback(Driver& d, LanServer& s, std::int32_t lid, bool enable, const CallbackRecord& rec,
                                   std::uint32_t handle) {
    auto* c = static_cast<CLIENT*>(s.core);
    if (c == nullptr) return err(LanError::Internal);
    if (!s.intr_channel) {
        Device_RemoteFunc rf{};
        rf.hostAddr = rec.host_addr;
        rf.hostPort = rec.host_port;
        rf.progNum = rec.prog_num;
        rf.progVers = rec.prog_vers;
        rf.progFamily = DEVICE_TCP;
        Device_Error r{};
        const clnt_stat st = create_intr_chan_1(&rf, &r, c);
        if (st != RPC_SUCCESS) return failed(d, c, st, "create_intr_chan_1");
        if (r.error != 0) return static_cast<int>(r.error);
        s.intr_channel = true;
    }
    // The procedure number is not part of this protocol: SRQ and interrupt
    // handlers both switch the link's one SRQ state.
    rpc::HandleBytes bytes(handle);
    Device_EnableSrqParms p{};
    p.lid = lid;
    p.enable = enable ? TRUE : FALSE;
    p.handle.handle_len = 4;
    p.handle.handle_val = bytes.bytes;
    Device_Error r{};
    const clnt_stat st = device_enable_srq_1(&p, &r, c);
    if (st != RPC_SUCCESS) return failed(d, c, st, "device_enable_srq_1");
    return static_cast<int>(r.error);
}

void Vxi11Protocol::release_callback(Driver&, LanServer& s) {
    // The next callback service listens on another port: the server forgets this
    // channel so that the next enable creates it anew. Best effort; the server
    // may be gone.
    if (!s.intr_channel) return;
    s.intr_channel = false;
    if (auto* c = static_cast<CLIENT*>(s.core)) {
        Device_Error r{};
        destroy_intr_chan_1(nullptr, &r, c);
    }
}

bool Vxi11Protocol::decode_callback(std::uint32_t proc, const std::uint8_t* args, std::size_t size,
                                    CallbackArgs* out) {
    if (proc != 30) return false;
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(const_cast<std::uint8_t*>(args)), static_cast<u_int>(size), XDR_DECODE);
    Device_SrqParms p{};
    const bool ok = xdr_Device_SrqParms(&x, &p) != 0;
    if (ok) out->handle.assign(p.handle.handle_val, p.handle.handle_val + p.handle.handle_len);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_Device_SrqParms), reinterpret_cast<char*>(&p));
    xdr_destroy(&x);
    return ok;
}

}  // namespace zeta::lan::vxi11
