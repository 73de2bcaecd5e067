// :SIMulator:BLOCk? <bytes>, the simulator's own query for large definite-length
// blocks: the header, every byte of the pattern, and the bounds of the count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/simulator/sim_test_support.h"

namespace zeta::sim::test {
namespace {

std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<char>(k & 0xff);
    return out;
}

TEST(SimulatorBlock, AnswersTheCountInTheHeaderAndThePatternAfterIt) {
    Bench bench;
    EXPECT_EQ(bench.query(":SIM:BLOC? 0"), "#10");
    EXPECT_EQ(bench.query(":SIMULATOR:BLOCK? 5"), "#15" + pattern(5));
    // The pattern wraps after 256 bytes and holds line feeds: a reader must go by the header.
    EXPECT_EQ(bench.query(":SIM:BLOC? 600"), "#3600" + pattern(600));
    // Joined with another query like any block answer.
    EXPECT_EQ(bench.query(":SIM:BLOC? 2;:SYST:ERR?"), "#12" + pattern(2) + ";0,\"No error\"");
}

TEST(SimulatorBlock, TenMegabytes) {
    Bench bench;
    const std::string answer = bench.query(":SIM:BLOC? 10000000");
    ASSERT_EQ(answer.size(), 10u + 10000000u);
    EXPECT_EQ(answer.substr(0, 10), "#810000000");
    EXPECT_EQ(answer.substr(10), pattern(10000000));
}

TEST(SimulatorBlock, CountsOutsideTheRangeAreRefused) {
    struct Case {
        const char* message;
        int error;
    };
    const Case cases[] = {
        {":SIM:BLOC? -1", -222},
        {":SIM:BLOC? 268435457", -222},
        {":SIM:BLOC?", -109},
        {":SIM:BLOC? 1,2", -108},
        {":SIM:BLOC 5", -113},  // a query only
    };
    for (const Case& c : cases) {
        Bench bench;
        // An answer left unread would add -410 when the error queue is asked.
        bench.send(c.message);
        EXPECT_EQ(bench.errors(), std::vector<int>{c.error}) << c.message;
    }
}

}  // namespace
}  // namespace zeta::sim::test
