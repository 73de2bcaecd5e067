// libFuzzer target: reads arbitrary bytes as an object file (a compound file with
// the stream "Object") and checks what must hold (see object_file_check).
#include <cstdio>
#include <cstdlib>

#include "fuzz/object_file/object_file_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string broken = zeta::fuzz::object_file::object_file_check(std::span<const std::uint8_t>(data, size));
    if (!broken.empty()) {
        std::fprintf(stderr, "object file: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
