// The vxi11_requests fuzz body over its corpus in the tree and fixed mutations of it.
#include <gtest/gtest.h>

#include "fuzz/common/fuzz_replay.h"
#include "fuzz/vxi11_requests/vxi11_requests_fuzz.h"

namespace {

TEST(FuzzReplay, vxi11_requests) {
    std::size_t files = 0;
    EXPECT_EQ(zeta::fuzz::replay_corpus(ZETA_FUZZ_CORPUS, zeta::fuzz::vxi11_requests_check, 300, &files), "");
    EXPECT_GT(files, 0u) << "no corpus in " << ZETA_FUZZ_CORPUS;
}

}  // namespace
