// libFuzzer target: VXI-11 reply bodies through the LAN driver's decoders.
#include "fuzz/common/fuzz_replay.h"
#include "fuzz/lan_replies/lan_replies_fuzz.h"

ZETA_FUZZ_TARGET(zeta::fuzz::lan_replies_check)
