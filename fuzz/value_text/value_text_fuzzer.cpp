// libFuzzer target: the command line's values and units.
#include "fuzz/common/fuzz_replay.h"
#include "fuzz/value_text/value_text_fuzz.h"

ZETA_FUZZ_TARGET(zeta::fuzz::value_text_check)
