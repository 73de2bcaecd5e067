// Writes the property bag fuzzer's seed corpus, one file per seed, into the directory given
// on the command line.
#include "fuzz/property_bag/property_bag_fuzz.h"

int main(int argc, char** argv) { return zeta::fuzz::write_seed_files(argc, argv, zeta::fuzz::property_bag_seeds(), ".bag"); }
