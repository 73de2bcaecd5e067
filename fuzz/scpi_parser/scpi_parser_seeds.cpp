// Writes the SCPI fuzzer's seed corpus, one file per seed, into the directory given
// on the command line.
#include "fuzz/scpi_parser/scpi_parser_fuzz.h"

int main(int argc, char** argv) { return zeta::fuzz::write_seed_files(argc, argv, zeta::fuzz::scpi_parser_seeds(), ".scpi"); }
