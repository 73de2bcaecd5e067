// Pieces every fuzz target shares: the deterministic sequence behind the mutations
// that ordinary test builds run, and the program body that writes a seed corpus.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace zeta::fuzz {

/// splitmix64: the same sequence on every platform and standard library.
class SeedSequence {
public:
    explicit SeedSequence(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }

private:
    std::uint64_t state_;
};

/// main() of a seed program: writes each (name, bytes) seed as seed_<name><suffix>
/// into the directory named on the command line.
template <class Seeds>
int write_seed_files(int argc, char** argv, const Seeds& seeds, std::string_view suffix) {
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
    for (const auto& [name, bytes] : seeds) {
        std::ofstream out(dir / ("seed_" + name + std::string(suffix)), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "%s: cannot write seed %s\n", argv[1], name.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace zeta::fuzz
