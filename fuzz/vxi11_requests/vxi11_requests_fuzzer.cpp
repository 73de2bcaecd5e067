// libFuzzer target: one client connection's bytes to the simulator's VXI-11 server.
#include "fuzz/common/fuzz_replay.h"
#include "fuzz/vxi11_requests/vxi11_requests_fuzz.h"

ZETA_FUZZ_TARGET(zeta::fuzz::vxi11_requests_check)
