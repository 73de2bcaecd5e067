// Writes the object-file fuzzer's seeds made by our own writer, one file per seed,
// into the directory given on the command line (beside the corpus kept in the tree).
#include "fuzz/object_file/object_file_fuzz.h"

int main(int argc, char** argv) {
    return zeta::fuzz::write_seed_files(argc, argv, zeta::fuzz::object_file::object_file_seeds(), ".sta");
}
