// libFuzzer target: "*IDN?" and ":SYST:OPT?" answers as the analyzer server reads them.
#include "fuzz/common/fuzz_replay.h"
#include "fuzz/identity/identity_fuzz.h"

ZETA_FUZZ_TARGET(zeta::fuzz::identity_check)
