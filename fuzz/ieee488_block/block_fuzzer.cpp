// libFuzzer target: decodes arbitrary bytes as IEEE 488.2 blocks and checks what
// must hold for any input (see block_check).
#include <cstdio>
#include <cstdlib>

#include "fuzz/ieee488_block/block_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string broken = zeta::fuzz::block::block_check(std::span<const std::uint8_t>(data, size));
    if (!broken.empty()) {
        std::fprintf(stderr, "IEEE 488.2 block check: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
