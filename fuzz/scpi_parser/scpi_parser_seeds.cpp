// Writes the SCPI parser fuzzer's seed corpus, one file per seed, into the
// directory given on the command line.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fuzz/scpi_parser/scpi_parser_fuzz.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir(argv[1]);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "%s: %s\n", argv[1], ec.message().c_str());
        return 1;
    }
    for (const auto& [name, bytes] : zeta::fuzz::scpi_parser_seeds()) {
        std::ofstream out(dir / ("seed_" + name + ".scpi"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "%s: cannot write seed %s\n", argv[1], name.c_str());
            return 1;
        }
    }
    return 0;
}
