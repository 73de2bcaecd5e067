// libFuzzer target: registry key paths, value names and values.
#include "fuzz/common/fuzz_replay.h"
#include "fuzz/registry_values/registry_values_fuzz.h"

ZETA_FUZZ_TARGET(zeta::fuzz::registry_values_check)
