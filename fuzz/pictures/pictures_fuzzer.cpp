// libFuzzer target: instrument pictures through the imaging kit.
#include "fuzz/common/fuzz_replay.h"
#include "fuzz/pictures/pictures_fuzz.h"

ZETA_FUZZ_TARGET(zeta::fuzz::pictures_check)
