// The device_read reply as the driver decodes it: straight into the caller's buffer,
// so that a block of megabytes is copied once from the record buffer and not into an
// allocated array first. The wire form is the one of Device_ReadResp. Data longer
// than the caller asked for is read off the stream into a scratch buffer and
// dropped, and the reply flagged: the buffer is never written past its end.
#pragma once

#include <cstdint>

#include <rpc/rpc.h>

#include "std_core.h"

namespace zeta::lan::vxi11 {

struct ReadReply {
    Device_ReadResp* reply;
    std::uint8_t* buffer;
    std::uint32_t capacity;
    bool oversized = false;
};

/// The XDR routine clnt_call gets for a device_read reply (decoding only).
bool_t xdr_read_reply(XDR* x, ReadReply* p);

}  // namespace zeta::lan::vxi11
