// libFuzzer target: a server's byte stream through the LAN driver's RPC client.
#include "fuzz/common/fuzz_replay.h"
#include "fuzz/rpc_stream/rpc_stream_fuzz.h"

ZETA_FUZZ_TARGET(zeta::fuzz::rpc_stream_check)
