// One exchange of the older LAN RPC protocol per operation: request built on the
// stack, reply zeroed, every reply field checked before it is used. Flags and
// times go out as given; a time of 0 stays 0.
#include "lan_drivers/lanrpc/lancore.h"

#include <arpa/inet.h>

#include <cstring>

#include "l_core.h"

namespace zeta::lan::lanrpc {

namespace {
// Carries out each LAN operation as one remote call and turns the reply into a return code and
// output values. The channel comes from the LanServer: the core client, or the separate abort
// client for abort. A call can fail at two levels: a bad RPC status normally goes through failed,
// which reports and maps it, and only a completed call returns the server's own error. connect
// comes first, as it yields the link id the other calls pass. Apart from set_intr_cond, these
// methods do not take the driver mutex, so that is left to the caller.
CLIENT* core_of(LanServer& s) { return static_cast<CLIENT*>(s.core); }

using rpc::failed;

// Runs the reply's XDR routine in free mode to release what decoding allocated. The reply's
// pointers are dead afterwards, so data must be copied out first.
template <class T>
void free_reply(CLIENT* c, bool_t (*fn)(XDR*, T*), T* reply) {
    clnt_freeres(c, reinterpret_cast<xdrproc_t>(fn), reinterpret_cast<char*>(reply));
}

// What rpcgen's stubs pass to clnt_call; the limit set with clnt_control overrides it.
const timeval kStubTimeout{25, 0};

// A lan_read reply decoded straight into the caller's buffer (the wire form of
// Lan_ReadResp). Data longer than asked for is read into scratch and dropped.
struct ReadReply {
    // Takes the error, the reason and the length; its data pointer stays null because the bytes go
    // to buffer.
    Lan_ReadResp* reply;
    std::uint8_t* buffer;
    std::uint32_t capacity;
    // Set when the server sent more than capacity; buffer has then not been touched.
    bool oversized = false;
};

bool_t xdr_read_reply(XDR* x, ReadReply* p) {
    // The data lives in the caller's memory, so a free pass has nothing to release.
    if (x->x_op != XDR_DECODE) return TRUE;
    Lan_ReadResp& r = *p->reply;
    // The order of these reads is the wire order: error, reason, length, then the bytes.
    if (!xdr_int(x, &r.error) || !xdr_int(x, &r.reason)) return FALSE;
    u_int len = 0;
    if (!xdr_u_int(x, &len)) return FALSE;
    r.data.data_len = len;
    // xdr_opaque also consumes the padding to a multiple of four, so a length of 5 takes 8 bytes
    // from the stream.
    if (len <= p->capacity) return xdr_opaque(x, reinterpret_cast<char*>(p->buffer), len);
    p->oversized = true;
    char scratch[4096];
    // Excess data is still read to its end so the record decodes as a whole. For 10000 bytes the
    // loop takes 4096 twice and leaves 1808 for the last read. The block size is a multiple of
    // four, so no padding is skipped in mid-data.
    for (; len > sizeof scratch; len -= sizeof scratch)
        if (!xdr_opaque(x, scratch, sizeof scratch)) return FALSE;
    return xdr_opaque(x, scratch, len);
}
}  // namespace

int LanRpcProtocol::connect(Driver& d, LanServer& s, std::int32_t client_id, const std::string& device,
                            LinkInfo* out) {
    CLIENT* c = core_of(s);
    if (c == nullptr) return err(LanError::Internal);
    Lan_ConnectParms p{};
    p.clientId = client_id;
    p.device = const_cast<char*>(device.c_str());
    Lan_ConnectResp r{};
    const clnt_stat st = lan_connect_1(&p, &r, c);
    *out = LinkInfo{};
    // Set before the status check, so a failed call leaves zero address fields instead of the
    // caller's old values.
    out->fields = AddressFields{0, 0, 0, 0};
    if (st != RPC_SUCCESS) return failed(d, c, st, "lan_connect_1");
    // The server states the address fields itself; they are kept whatever the error.
    out->fields = AddressFields{r.intfType, r.kind, r.primary, r.secondary};
    out->unit_word = r.unit;
    // On a server error the address fields and unit word are already filled, while link id, abort
    // port and receive size keep their defaults.
    if (r.error != 0) return r.error;
    out->link_id = static_cast<std::int32_t>(r.lid);
    // Kept in network byte order because create_async hands it on to the socket address unchanged.
    out->abort_port = htons(r.abortPort);
    out->max_recv_size = static_cast<std::uint32_t>(r.maxRecvSize);
    return 0;
}

int LanRpcProtocol::disconnect(Driver& d, LanServer& s, std::int32_t lid) {
    CLIENT* c = core_of(s);
    if (c == nullptr) return err(LanError::Internal);
    Lan_Link l = lid;
    Lan_Error r{};
    const clnt_stat st = lan_disconnect_1(&l, &r, c);
    if (st != RPC_SUCCESS) return failed(d, c, st, "lan_disconnect_1");
    return r.error;
}

int LanRpcProtocol::write(Driver& d, LanServer& s, std::int32_t lid, std::uint32_t time, std::int32_t flags,
                          const std::uint8_t* data, std::uint32_t len, std::uint32_t* written) {
    CLIENT* c = core_of(s);
    *written = 0;
    Lan_WriteParms p{};
    p.lid = lid;
    p.timeout = time;
    p.flags = flags;
    p.data.data_len = len;
    p.data.data_val = reinterpret_cast<char*>(const_cast<std::uint8_t*>(data));
    Lan_WriteResp r{};
    const clnt_stat st = lan_write_1(&p, &r, c);
    // With a zero limit the RPC library sends the request and returns RPC_TIMEDOUT at once. That
    // expected case is told apart by asking the client for its limit, and returns Timeout without
    // a report; a timeout under any other limit goes through failed.
    if (st == RPC_TIMEDOUT) {
        timeval tv{};
        if (clnt_control(c, CLGET_TIMEOUT, reinterpret_cast<char*>(&tv)) && tv.tv_sec == 0 && tv.tv_usec == 0)
            return err(LanError::Timeout);  // a zero limit sends without waiting for the reply
    }
    if (st != RPC_SUCCESS) return failed(d, c, st, "lan_write_1");
    // The count must not exceed the caller's data: for 100 bytes sent and 120 claimed, the result
    // is Io and the written count stays 0.
    if (r.size > len) {
        d.report(17, "lan_write_1: server accepted more bytes than sent");
        return err(LanError::Io);
    }
    *written = static_cast<std::uint32_t>(r.size);
    // The count is stored even if the server reports an error, so a partial write shows both.
    return r.error;
}

int LanRpcProtocol::read(Driver& d, LanServer& s, std::int32_t lid, std::int32_t flags, std::uint32_t time,
                         std::int32_t term, std::uint8_t* buf, std::uint32_t request, std::uint32_t* got,
                         std::int32_t* reason) {
    CLIENT* c = core_of(s);
    *got = 0;
    *reason = 0;
    Lan_ReadParms p{};
    p.lid = lid;
    p.requestSize = request;
    p.timeout = time;
    p.flags = flags;
    // Only the low byte travels: 0x10A is sent as 0x0A.
    p.termChar = static_cast<char>(term & 0xff);
    Lan_ReadResp r{};
    ReadReply into{&r, buf, request};
    // clnt_call is used directly because xdr_read_reply needs the buffer and its capacity, which
    // the ordinary reply decoder knows nothing of; this also saves an allocation and a copy.
    const clnt_stat st = clnt_call(c, lan_read, reinterpret_cast<xdrproc_t>(xdr_Lan_ReadParms),
                                   reinterpret_cast<caddr_t>(&p), reinterpret_cast<xdrproc_t>(xdr_read_reply),
                                   reinterpret_cast<caddr_t>(&into), kStubTimeout);
    if (st != RPC_SUCCESS) return failed(d, c, st, "lan_read_1");
    // Checked before the server's error, so an oversized reply gives NoMemory whatever the server
    // said, with count and reason still 0.
    if (into.oversized) {
        d.report(9, "returned buffer larger than buflen");
        return err(LanError::NoMemory);
    }
    *got = r.data.data_len;
    *reason = r.reason;
    return r.error;
}

// The four operations share one parameter block and differ only in the procedure called; name
// records which one for the failure report.
int LanRpcProtocol::generic(Driver& d, LanServer& s, GenericOp op, std::int32_t lid, std::int32_t flags,
                            std::uint32_t time) {
    CLIENT* c = core_of(s);
    Lan_GenericParms p{};
    p.lid = lid;
    p.flags = flags;
    p.timeout = time;
    Lan_Error r{};
    clnt_stat st = RPC_SUCCESS;
    const char* name = "";
    switch (op) {
        case GenericOp::Trigger:
            st = lan_trigger_1(&p, &r, c), name = "lan_trigger_1";
            break;
        case GenericOp::Clear:
            st = lan_clear_1(&p, &r, c), name = "lan_clear_1";
            break;
        case GenericOp::Remote:
            st = lan_remote_1(&p, &r, c), name = "lan_remote_1";
            break;
        case GenericOp::Local:
            st = lan_local_1(&p, &r, c), name = "lan_local_1";
            break;
    }
    if (st != RPC_SUCCESS) return failed(d, c, st, name);
    return r.error;
}

int LanRpcProtocol::readstb(Driver& d, LanServer& s, std::int32_t lid, std::int32_t flags, std::uint32_t time,
                            std::uint8_t* stb) {
    CLIENT* c = core_of(s);
    Lan_GenericParms p{};
    p.lid = lid;
    p.flags = flags;
    p.timeout = time;
    Lan_ReadStbResp r{};
    // The status byte is stored once the call completes, even when the server's error is nonzero.
    const clnt_stat st = lan_readstb_1(&p, &r, c);
    if (st != RPC_SUCCESS) return failed(d, c, st, "lan_readstb_1");
    *stb = r.stb;
    return r.error;
}

int LanRpcProtocol::lock(Driver& d, LanServer& s, std::int32_t lid, std::int32_t flags, std::uint32_t time) {
    CLIENT* c = core_of(s);
    Lan_LockParms p{};
    p.lid = lid;
    p.flags = flags;
    p.timeout = time;
    Lan_Error r{};
    const clnt_stat st = lan_lock_1(&p, &r, c);
    if (st != RPC_SUCCESS) return failed(d, c, st, "lan_lock_1");
    return r.error;
}

int LanRpcProtocol::unlock(Driver& d, LanServer& s, std::int32_t lid) {
    CLIENT* c = core_of(s);
    Lan_Link l = lid;
    Lan_Error r{};
    const clnt_stat st = lan_unlock_1(&l, &r, c);
    if (st != RPC_SUCCESS) return failed(d, c, st, "lan_unlock_1");
    return r.error;
}

int LanRpcProtocol::docmd(Driver& d, LanServer& s, std::int32_t lid, std::int32_t flags, std::uint32_t time,
                          std::int32_t cmd, bool network_order, std::int32_t datasize, std::uint32_t length,
                          std::uint8_t* data) {
    CLIENT* c = core_of(s);
    Lan_DocmdParms p{};
    p.lid = lid;
    p.flags = flags;
    p.timeout = time;
    p.cmd = cmd;
    p.network_order = network_order ? TRUE : FALSE;
    p.datasize = datasize;
    // A null buffer sends an empty array whatever length says.
    p.data_in.data_in_len = data != nullptr ? length : 0;
    p.data_in.data_in_val = reinterpret_cast<char*>(data);
    Lan_DocmdResp r{};
    const clnt_stat st = lan_docmd_1(&p, &r, c);
    if (st != RPC_SUCCESS) return failed(d, c, st, "lan_docmd_1");
    if (data != nullptr && r.data_out.data_out_len > 0) {
        // The same buffer takes the answer, so the copy is capped at its length: with a length of
        // 4 and a reply of 8 bytes, the first 4 are kept and the rest dropped without an error.
        const std::uint32_t n = r.data_out.data_out_len < length ? r.data_out.data_out_len : length;
        std::memcpy(data, r.data_out.data_out_val, n);
    }
    const int rc = r.error;
    // The output array was allocated while decoding and is released only after the copy.
    free_reply(c, xdr_Lan_DocmdResp, &r);
    return rc;
}

int LanRpcProtocol::abort(Driver& d, LanServer& s, std::int32_t lid) {
    auto* c = static_cast<CLIENT*>(s.abort);
    // A missing abort channel means aborting is not available on this server, hence NotSupported
    // where a missing core channel would be Internal.
    if (c == nullptr) return err(LanError::NotSupported);
    Lan_Link l = lid;
    Lan_Error r{};
    const clnt_stat st = lan_abort_1(&l, &r, c);
    if (st != RPC_SUCCESS) return failed(d, c, st, "lan_abort_1");
    return r.error;
}

int LanRpcProtocol::set_intr_cond(Driver& d, LanSession& s, std::int32_t cond, std::int32_t value) {
    // Takes the mutex itself, so it must not be called from code that already holds it.
    if (int rc = d.take_mutex(); rc != 0) return rc;
    CLIENT* c = core_of(*s.server);
    Lan_IntrCondParms p{};
    p.lid = s.link_id;
    p.condition = cond;
    p.value = value;
    Lan_Error r{};
    const clnt_stat st = lan_set_intr_cond_1(&p, &r, c);
    // failed reads the error text from the client, so it runs before the mutex is released.
    const int rc = st != RPC_SUCCESS ? failed(d, c, st, "lan_set_intr_cond_1") : r.error;
    d.release_mutex();
    return rc;
}

}  // namespace zeta::lan::lanrpc
