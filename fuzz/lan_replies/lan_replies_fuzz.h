// The LAN driver's decoding of VXI-11 replies: the XDR routines of every reply the
// driver reads, and its own device_read decoder into a caller's buffer of any
// capacity. The first byte chooses the reply (and the capacity); the rest is the
// reply body as it follows the RPC reply header.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <rpc/rpc.h>

#include "lan_drivers/vxi11/std_replies.h"

namespace zeta::fuzz {

namespace lan_replies_detail {

struct Xdr {
    XDR x;
    Xdr(std::span<const std::uint8_t> body) {
        xdrmem_create(&x, const_cast<char*>(reinterpret_cast<const char*>(body.data())),
                      static_cast<u_int>(body.size()), XDR_DECODE);
    }
    ~Xdr() { xdr_destroy(&x); }
    u_int used() { return xdr_getpos(&x); }
};

template <class T>
std::string decode_and_free(std::span<const std::uint8_t> body, bool_t (*proc)(XDR*, T*), T* value) {
    Xdr x(body);
    const bool ok = proc(&x.x, value) != 0;
    if (ok && x.used() > body.size()) return "decoded past the reply";
    xdr_free(reinterpret_cast<xdrproc_t>(proc), reinterpret_cast<char*>(value));
    return {};
}

}  // namespace lan_replies_detail

inline std::string lan_replies_check(std::span<const std::uint8_t> data) {
    using namespace lan_replies_detail;
    if (data.empty()) return {};
    const std::uint8_t selector = data[0];
    const auto body = data.subspan(1);
    switch (selector % 8) {
    case 0: {
        Create_LinkResp r{};
        return decode_and_free(body, xdr_Create_LinkResp, &r);
    }
    case 1: {
        Device_WriteResp r{};
        return decode_and_free(body, xdr_Device_WriteResp, &r);
    }
    case 2: {
        Device_ReadStbResp r{};
        return decode_and_free(body, xdr_Device_ReadStbResp, &r);
    }
    case 3: {
        Device_Error r{};
        return decode_and_free(body, xdr_Device_Error, &r);
    }
    case 4: {
        // device_docmd: the driver copies at most the caller's length out of the reply.
        Device_DocmdResp r{};
        Xdr x(body);
        if (xdr_Device_DocmdResp(&x.x, &r)) {
            if (r.data_out.data_out_len > body.size()) return "docmd data longer than the reply";
            std::vector<std::uint8_t> out(selector >> 3);
            const std::uint32_t n = r.data_out.data_out_len < out.size() ? r.data_out.data_out_len
                                                                          : static_cast<std::uint32_t>(out.size());
            if (n) std::memcpy(out.data(), r.data_out.data_out_val, n);
        }
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_Device_DocmdResp), reinterpret_cast<char*>(&r));
        return {};
    }
    default: {
        // device_read into a buffer of 0..255 * 64 bytes, guarded on both sides.
        const std::uint32_t capacity = static_cast<std::uint32_t>(selector >> 3) * 64u * (selector % 8 - 4);
        std::vector<std::uint8_t> storage(capacity + 32, 0xA5);
        Device_ReadResp r{};
        zeta::lan::vxi11::ReadReply into{&r, storage.data() + 16, capacity};
        Xdr x(body);
        const bool ok = zeta::lan::vxi11::xdr_read_reply(&x.x, &into) != 0;
        for (std::size_t i = 0; i < 16; ++i)
            if (storage[i] != 0xA5 || storage[storage.size() - 1 - i] != 0xA5) return "wrote outside the buffer";
        if (ok && !into.oversized && r.data.data_len > capacity) return "accepted more data than the buffer holds";
        if (ok && x.used() > body.size()) return "decoded past the reply";
        return {};
    }
    }
}

}  // namespace zeta::fuzz
