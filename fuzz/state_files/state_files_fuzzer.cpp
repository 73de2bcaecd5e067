// libFuzzer target: state files read by the analyzer's state decoder.
#include "fuzz/common/fuzz_replay.h"
#include "fuzz/state_files/state_files_fuzz.h"

ZETA_FUZZ_TARGET(zeta::fuzz::state_files_check)
