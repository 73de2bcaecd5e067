// libFuzzer target: reads arbitrary bytes as an older-product state file and checks
// the answer against the layout (see legacy_state_check).
#include <cstdio>
#include <cstdlib>

#include "fuzz/legacy_state/legacy_state_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string broken = zeta::fuzz::legacy_state::legacy_state_check(std::span<const std::uint8_t>(data, size));
    if (!broken.empty()) {
        std::fprintf(stderr, "older-product state file: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
