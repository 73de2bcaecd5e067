// Writes the older-product state file fuzzer's seeds, one file per seed, into the
// directory given on the command line.
#include "fuzz/legacy_state/legacy_state_fuzz.h"

int main(int argc, char** argv) {
    return zeta::fuzz::write_seed_files(argc, argv, zeta::fuzz::legacy_state::legacy_state_seeds(), ".st1");
}
