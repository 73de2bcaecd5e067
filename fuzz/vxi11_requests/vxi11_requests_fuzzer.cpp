// libFuzzer target: one client connection's bytes to the simulator's VXI-11 server.
#include "fuzz/common/fuzz_replay.h"
#include "fuzz/vxi11_requests/vxi11_requests_fuzz.h"

ZETA_FUZZ_TARGET(zeta::fuzz::vxi11_requests_check)

// The server's connection threads end on their own after the client has gone, so the
// leak check libFuzzer makes between inputs would find a thread's buffers in flight
// and call them lost. Memory errors are still caught; leaks are left to the server's
// unit tests under the asan preset.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }
