// libFuzzer target: frames, parses and runs arbitrary bytes as SCPI messages on a
// simulated analyzer and checks what must hold (see scpi_parser_check).
#include <cstdio>
#include <cstdlib>

#include "fuzz/scpi_parser/scpi_parser_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string broken = zeta::fuzz::scpi_parser_check(std::span<const std::uint8_t>(data, size));
    if (!broken.empty()) {
        std::fprintf(stderr, "scpi parser: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
