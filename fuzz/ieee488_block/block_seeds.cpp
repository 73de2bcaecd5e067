// Writes the block fuzzer's seed corpus, one file per seed, into the directory given
// on the command line.
#include "fuzz/ieee488_block/block_fuzz.h"

int main(int argc, char** argv) { return zeta::fuzz::write_seed_files(argc, argv, zeta::fuzz::block::block_seeds(), ".blk"); }
