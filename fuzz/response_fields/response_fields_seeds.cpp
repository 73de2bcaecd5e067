// Writes the response fields fuzzer's seed corpus, one file per seed, into the directory given
// on the command line.
#include "fuzz/response_fields/response_fields_fuzz.h"

int main(int argc, char** argv) { return zeta::fuzz::write_seed_files(argc, argv, zeta::fuzz::fields::fields_seeds(), ".rsp"); }
