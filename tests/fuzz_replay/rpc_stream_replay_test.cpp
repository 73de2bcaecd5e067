// The rpc_stream fuzz body over its corpus in the tree and fixed mutations of it.
#include <gtest/gtest.h>

#include "fuzz/common/fuzz_replay.h"
#include "fuzz/rpc_stream/rpc_stream_fuzz.h"

namespace {

TEST(FuzzReplay, rpc_stream) {
    std::size_t files = 0;
    EXPECT_EQ(zeta::fuzz::replay_corpus(ZETA_FUZZ_CORPUS, zeta::fuzz::rpc_stream_check, 3000, &files), "");
    EXPECT_GT(files, 0u) << "no corpus in " << ZETA_FUZZ_CORPUS;
}

}  // namespace
