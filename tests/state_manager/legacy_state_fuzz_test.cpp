// The older-product reader's fuzz body in the ordinary build: on its seeds, on the
// corpus kept in the tree and on mutations of both, the reader answers what the file
// layout says, and the header alone says what the whole file says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/legacy_state/legacy_state_fuzz.h"

namespace zeta::fuzz::legacy_state {
namespace {

TEST(LegacyStateFuzz, SeedsCorpusAndMutationsAgreeWithTheLayout) {
    auto inputs = legacy_state_seeds();
    for (const auto& e : std::filesystem::directory_iterator(ZETA_LEGACY_CORPUS)) {
        std::ifstream in(e.path(), std::ios::binary);
        inputs.emplace_back(e.path().filename().string(),
                            std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
    }
    ASSERT_GE(inputs.size(), 10u);
    int state_files = 0;
    for (const auto& [name, bytes] : inputs) {
        EXPECT_EQ(legacy_state_check(bytes), "") << name;
        if (reference(bytes)) ++state_files;
    }
    EXPECT_GE(state_files, 5);  // the seeds reach past the header checks
    SeedSequence rng(0x1E6AC7);
    for (int i = 0; i < 20000; ++i) {
        const auto input = mutate(inputs[rng.below(inputs.size())].second, rng);
        ASSERT_EQ(legacy_state_check(input), "") << "mutation " << i;
    }
}

}  // namespace
}  // namespace zeta::fuzz::legacy_state
