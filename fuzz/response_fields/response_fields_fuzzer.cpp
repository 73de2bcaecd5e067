// libFuzzer target: parses arbitrary bytes as an instrument response, the first byte
// choosing the item kind, and checks what must hold for any input (see
// fields_check_selected).
#include <cstdio>
#include <cstdlib>

#include "fuzz/response_fields/response_fields_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string broken = zeta::fuzz::fields::fields_check_selected(std::span<const std::uint8_t>(data, size));
    if (!broken.empty()) {
        std::fprintf(stderr, "response fields check: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
