// The SCPI parser's fuzz body in the ordinary build: every seed, then mutations.
#include "fuzz/scpi_parser/scpi_parser_fuzz.h"

#include <gtest/gtest.h>

namespace {

TEST(SimScpiParserFuzzBody, HoldsForEverySeed) {
    for (const auto& [name, bytes] : zeta::fuzz::scpi_parser_seeds())
        EXPECT_EQ(zeta::fuzz::scpi_parser_check(bytes), "") << name;
}

TEST(SimScpiParserFuzzBody, HoldsForMutationsOfTheSeeds) {
    const auto seeds = zeta::fuzz::scpi_parser_seeds();
    // The fixed seed gives the same inputs on each run, so the round number in a failure message
    // is enough to find the input again.
    zeta::fuzz::ScpiSeedSequence rng(20261219);
    for (int round = 0; round < 3000; ++round) {
        // Works on a copy, so each round starts from an unchanged seed.
        auto input = seeds[rng.below(seeds.size())].second;
        // One to four mutations are stacked, each applied to the result of the one before.
        const int generations = 1 + static_cast<int>(rng.below(4));
        for (int g = 0; g < generations; ++g) input = zeta::fuzz::mutate_scpi(std::move(input), rng);
        const std::string broken = zeta::fuzz::scpi_parser_check(input);
        ASSERT_EQ(broken, "") << "round " << round << ": "
                              << std::string(input.begin(), input.end());
    }
}

}  // namespace
