// libFuzzer target: one text through every address parser.
#include "fuzz/addresses/addresses_fuzz.h"
#include "fuzz/common/fuzz_replay.h"

ZETA_FUZZ_TARGET(zeta::fuzz::addresses_check)
