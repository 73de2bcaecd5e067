// libFuzzer target: decodes arbitrary bytes as a property bag's contents form and
// checks the round trip (see property_bag_round_trip).
#include <cstdio>
#include <cstdlib>

#include "fuzz/property_bag/property_bag_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string broken = zeta::fuzz::property_bag_round_trip(std::span<const std::uint8_t>(data, size));
    if (!broken.empty()) {
        std::fprintf(stderr, "property bag round trip: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
