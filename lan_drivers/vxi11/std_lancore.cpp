// One VXI-11 exchange per operation: request built on the stack, reply zeroed,
// every reply field checked before it is used.
#include "lan_drivers/vxi11/std_lancore.h"

#include <arpa/inet.h>

#include <cstring>

#include "std_core.h"

namespace zeta::lan::vxi11 {

namespace {
CLIENT* core_of(LanServer& s) { return static_cast<CLIENT*>(s.core); }

using rpc::failed;

// A caller's 0 stands for no limit here, so it is replaced before it goes into the request, where
// the server would read it as zero milliseconds.
std::uint32_t rpc_time(std::uint32_t t) { return t == 0 ? kInfiniteMs : t; }

// Releases what XDR allocated while decoding a reply. The shared T ties the decoder to the reply
// type, so a mismatched pair does not compile.
template <class T>
void free_reply(CLIENT* c, bool_t (*fn)(XDR*, T*), T* reply) {
    clnt_freeres(c, reinterpret_cast<xdrproc_t>(fn), reinterpret_cast<char*>(reply));
}

// What rpcgen's stubs pass to clnt_call; the limit set with clnt_control overrides it.
const timeval kStubTimeout{25, 0};

// A device_read reply decoded straight into the caller's buffer, so that a block of
// megabytes is copied once from the record buffer and not into an allocated array
// first. The wire form is the one of Device_ReadResp. Data longer than the caller
// asked for is read off the stream into a scratch buffer and dropped, and the reply
// flagged: the buffer is never written past its end.
struct ReadReply {
    // Receives the fixed fields and the announced length; its data_val stays null because the
    // bytes go to buffer.
    Device_ReadResp* reply;
    std::uint8_t* buffer;
    std::uint32_t capacity;
    // Set by the decoder, since the decode itself still succeeds; read() must test it before using
    // the length.
    bool oversized = false;
};

// Fields must be taken in wire order: error, reason, length, then bytes. Draining oversized data
// lets the call end with RPC_SUCCESS, so read() can report NoMemory instead of a decoding failure.
bool_t xdr_read_reply(XDR* x, ReadReply* p) {
    if (x->x_op != XDR_DECODE) return TRUE;  // decoding only; nothing is allocated to free
    Device_ReadResp& r = *p->reply;
    if (!xdr_Device_ErrorCode(x, &r.error) || !xdr_long(x, &r.reason)) return FALSE;
    u_int len = 0;
    if (!xdr_u_int(x, &len)) return FALSE;
    r.data.data_len = len;
    if (len <= p->capacity) return xdr_opaque(x, reinterpret_cast<char*>(p->buffer), len);
    p->oversized = true;
    char scratch[4096];
    // With 10000 bytes announced and a capacity of 100, two pieces of 4096 are dropped and the
    // last call takes 1808. The loop leaves at least one byte, so that last call also consumes any
    // padding.
    for (; len > sizeof scratch; len -= sizeof scratch) {
        if (!xdr_opaque(x, scratch, sizeof scratch)) return FALSE;  // whole words: no padding between pieces
    }
    return xdr_opaque(x, scratch, len);
}
}  // namespace

// Opens a link without locking the device. A transport failure goes through failed(), while a
// nonzero error from the server is returned unchanged; the other operations follow the same two
// steps.
int Vxi11Protocol::connect(Driver& d, LanServer& s, std::int32_t client_id, const std::string& device,
                           LinkInfo* out) {
    CLIENT* c = core_of(s);
    if (c == nullptr) return err(LanError::Internal);
    Create_LinkParms p{};
    p.clientId = client_id;
    p.lockDevice = FALSE;
    p.lock_timeout = 0;
    // The generated struct wants a non-const pointer, but encoding only reads the string, which
    // outlives the call.
    p.device = const_cast<char*>(device.c_str());
    Create_LinkResp r{};
    const clnt_stat st = create_link_1(&p, &r, c);
    *out = LinkInfo{};
    // Set before the checks, so a failed open leaves four zeros here and not the -2 and -1
    // defaults of AddressFields.
    out->fields = AddressFields{0, 0, 0, 0};
    if (st != RPC_SUCCESS) return failed(d, c, st, "create_link_1");
    if (r.error != 0) return static_cast<int>(r.error);
    out->link_id = static_cast<std::int32_t>(r.lid);
    // XDR delivers the port in host order; it is kept in network order, as a socket address needs
    // it.
    out->abort_port = htons(r.abortPort);
    out->max_recv_size = static_cast<std::uint32_t>(r.maxRecvSize);
    // The server does not send these fields; they come from the device name alone.
    out->fields = address_fields_from_device(device);
    return 0;
}

int Vxi11Protocol::disconnect(Driver& d, LanServer& s, std::int32_t lid) {
    CLIENT* c = core_of(s);
    if (c == nullptr) return err(LanError::Internal);
    Device_Link l = lid;
    Device_Error r{};
    const clnt_stat st = destroy_link_1(&l, &r, c);
    if (st != RPC_SUCCESS) return failed(d, c, st, "destroy_link_1");
    return static_cast<int>(r.error);
}

// Sends one block and reports through written how much the server took. That count is 0 unless the
// RPC succeeds and the count is plausible.
int Vxi11Protocol::write(Driver& d, LanServer& s, std::int32_t lid, std::uint32_t time, std::int32_t flags,
                         const std::uint8_t* data, std::uint32_t len, std::uint32_t* written) {
    CLIENT* c = core_of(s);
    *written = 0;
    Device_WriteParms p{};
    p.lid = lid;
    // One time serves both waits on the server, for the I/O and for a lock held by another link.
    // It is separate from the client's own RPC limit.
    p.io_timeout = p.lock_timeout = rpc_time(time);
    p.flags = flags & kFlagMask;
    p.data.data_len = len;
    p.data.data_val = reinterpret_cast<char*>(const_cast<std::uint8_t*>(data));
    Device_WriteResp r{};
    const clnt_stat st = device_write_1(&p, &r, c);
    if (st == RPC_TIMEDOUT) {
        timeval tv{};
        // With a zero limit RPC_TIMEDOUT is the expected outcome of every such call, so it returns
        // here and does not go through failed(). Nothing is then known about how much the server
        // accepted, and written stays 0.
        if (clnt_control(c, CLGET_TIMEOUT, reinterpret_cast<char*>(&tv)) && tv.tv_sec == 0 && tv.tv_usec == 0)
            return err(LanError::Timeout);  // a zero limit sends without waiting for the reply
    }
    if (st != RPC_SUCCESS) return failed(d, c, st, "device_write_1");
    // Keeps the promise that written does not exceed len, which a caller advancing through its
    // data relies on.
    if (r.size > len) {
        d.report(17, "device_write_1: server accepted more bytes than sent");
        return err(LanError::Io);
    }
    *written = static_cast<std::uint32_t>(r.size);
    // The count is already stored, so a caller can see a partial write next to the server's error.
    return static_cast<int>(r.error);
}

// Fills buf with at most request bytes. On an RPC failure or an oversized reply, got and reason
// stay 0; with a server error they still carry what arrived before it.
int Vxi11Protocol::read(Driver& d, LanServer& s, std::int32_t lid, std::int32_t flags, std::uint32_t time,
                        std::int32_t term, std::uint8_t* buf, std::uint32_t request, std::uint32_t* got,
                        std::int32_t* reason) {
    CLIENT* c = core_of(s);
    *got = 0;
    *reason = 0;
    Device_ReadParms p{};
    p.lid = lid;
    p.requestSize = request;
    p.io_timeout = p.lock_timeout = rpc_time(time);
    p.flags = flags & kFlagMask;
    p.termChar = static_cast<char>(term & 0xff);
    Device_ReadResp r{};
    ReadReply into{&r, buf, request};
    // Called directly and not through the rpcgen stub, because only this way can xdr_read_reply
    // decode into the caller's buffer. There is nothing to free afterwards.
    const clnt_stat st = clnt_call(c, device_read, reinterpret_cast<xdrproc_t>(xdr_Device_ReadParms),
                                   reinterpret_cast<caddr_t>(&p), reinterpret_cast<xdrproc_t>(xdr_read_reply),
                                   reinterpret_cast<caddr_t>(&into), kStubTimeout);
    if (st != RPC_SUCCESS) return failed(d, c, st, "device_read_1");
    // Checked before got is set, since data_len holds the server's length, which here exceeds the
    // buffer.
    if (into.oversized) {
        d.report(9, "returned buffer larger than buflen");
        return err(LanError::NoMemory);
    }
    *got = r.data.data_len;
    *reason = static_cast<std::int32_t>(r.reason);
    return static_cast<int>(r.error);
}

int Vxi11Protocol::generic(Driver& d, LanServer& s, GenericOp op, std::int32_t lid, std::int32_t flags,
                           std::uint32_t time) {
    CLIENT* c = core_of(s);
    Device_GenericParms p{};
    p.lid = lid;
    p.flags = flags & kFlagMask;
    p.io_timeout = p.lock_timeout = rpc_time(time);
    Device_Error r{};
    // An operation without a case below would send nothing and return 0 as if it had succeeded, so
    // a new GenericOp needs its own case.
    clnt_stat st = RPC_SUCCESS;
    const char* name = "";
    switch (op) {
        case GenericOp::Trigger:
            st = device_trigger_1(&p, &r, c), name = "device_trigger_1";
            break;
        case GenericOp::Clear:
            st = device_clear_1(&p, &r, c), name = "device_clear_1";
            break;
        case GenericOp::Remote:
            st = device_remote_1(&p, &r, c), name = "device_remote_1";
            break;
        case GenericOp::Local:
            st = device_local_1(&p, &r, c), name = "device_local_1";
            break;
    }
    if (st != RPC_SUCCESS) return failed(d, c, st, name);
    return static_cast<int>(r.error);
}

// The status byte is stored after any successful RPC, even with a server error, so the return
// value decides whether it counts. After an RPC failure stb is left untouched.
int Vxi11Protocol::readstb(Driver& d, LanServer& s, std::int32_t lid, std::int32_t flags, std::uint32_t time,
                           std::uint8_t* stb) {
    CLIENT* c = core_of(s);
    Device_GenericParms p{};
    p.lid = lid;
    p.flags = flags & kFlagMask;
    p.io_timeout = p.lock_timeout = rpc_time(time);
    Device_ReadStbResp r{};
    const clnt_stat st = device_readstb_1(&p, &r, c);
    if (st != RPC_SUCCESS) return failed(d, c, st, "device_readstb_1");
    *stb = r.stb;
    return static_cast<int>(r.error);
}

int Vxi11Protocol::lock(Driver& d, LanServer& s, std::int32_t lid, std::int32_t flags, std::uint32_t time) {
    CLIENT* c = core_of(s);
    Device_LockParms p{};
    p.lid = lid;
    p.flags = flags & kFlagMask;
    // This call does no I/O, so the time limits only the wait for the lock.
    p.lock_timeout = rpc_time(time);
    Device_Error r{};
    const clnt_stat st = device_lock_1(&p, &r, c);
    if (st != RPC_SUCCESS) return failed(d, c, st, "device_lock_1");
    return static_cast<int>(r.error);
}

int Vxi11Protocol::unlock(Driver& d, LanServer& s, std::int32_t lid) {
    CLIENT* c = core_of(s);
    Device_Link l = lid;
    Device_Error r{};
    const clnt_stat st = device_unlock_1(&l, &r, c);
    if (st != RPC_SUCCESS) return failed(d, c, st, "device_unlock_1");
    return static_cast<int>(r.error);
}

// data serves both ways: length bytes go out, and the reply overwrites the same buffer up to
// length. A null data sends nothing and discards any reply data.
int Vxi11Protocol::docmd(Driver& d, LanServer& s, std::int32_t lid, std::int32_t flags, std::uint32_t time,
                         std::int32_t cmd, bool network_order, std::int32_t datasize, std::uint32_t length,
                         std::uint8_t* data) {
    CLIENT* c = core_of(s);
    Device_DocmdParms p{};
    p.lid = lid;
    p.flags = flags & kFlagMask;
    p.io_timeout = p.lock_timeout = rpc_time(time);
    p.cmd = cmd;
    p.network_order = network_order ? TRUE : FALSE;
    p.datasize = datasize;
    p.data_in.data_in_len = data != nullptr ? length : 0;
    p.data_in.data_in_val = reinterpret_cast<char*>(data);
    Device_DocmdResp r{};
    const clnt_stat st = device_docmd_1(&p, &r, c);
    if (st != RPC_SUCCESS) return failed(d, c, st, "device_docmd_1");
    if (data != nullptr && r.data_out.data_out_len > 0) {
        // A reply of 10 bytes into a buffer of 4 copies 4; the rest is dropped without an error.
        const std::uint32_t n = r.data_out.data_out_len < length ? r.data_out.data_out_len : length;
        std::memcpy(data, r.data_out.data_out_val, n);
    }
    const int rc = static_cast<int>(r.error);
    // The decoder allocated data_out, so each successful call must release it, and only after the
    // copy above.
    free_reply(c, xdr_Device_DocmdResp, &r);
    return rc;
}

int Vxi11Protocol::abort(Driver& d, LanServer& s, std::int32_t lid) {
    // Uses the abort channel's own client, so the core client, which may be waiting in a call, is
    // not touched. Without an abort channel the result is NotSupported.
    auto* c = static_cast<CLIENT*>(s.abort);
    if (c == nullptr) return err(LanError::NotSupported);
    Device_Link l = lid;
    Device_Error r{};
    const clnt_stat st = device_abort_1(&l, &r, c);
    if (st != RPC_SUCCESS) return failed(d, c, st, "device_abort_1");
    return static_cast<int>(r.error);
}

int Vxi11Protocol::set_intr_cond(Driver&, LanSession&, std::int32_t, std::int32_t) {
    return err(LanError::NotSupported);
}

}  // namespace zeta::lan::vxi11
