// The registry_values fuzz body over its corpus in the tree and fixed mutations of it.
#include <gtest/gtest.h>

#include "fuzz/common/fuzz_replay.h"
#include "fuzz/registry_values/registry_values_fuzz.h"

namespace {

TEST(FuzzReplay, registry_values) {
    std::size_t files = 0;
    EXPECT_EQ(zeta::fuzz::replay_corpus(ZETA_FUZZ_CORPUS, zeta::fuzz::registry_values_check, 1000, &files), "");
    EXPECT_GT(files, 0u) << "no corpus in " << ZETA_FUZZ_CORPUS;
}

}  // namespace
