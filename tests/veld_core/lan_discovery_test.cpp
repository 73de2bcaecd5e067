// The port-mapper call LAN discovery broadcasts, what it takes from a reply, and its
// time limit from the environment. The search itself runs in network namespaces
// (tests/apps/zeta/discovery_test.cpp).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <vector>

#include "platform/veld_core/lan_discovery.h"

namespace {

using namespace zeta::veld;
using Bytes = std::vector<std::uint8_t>;

// Packs each value as four bytes, high byte first, the order RPC uses on the wire: 0x0607AF
// becomes 00 06 07 AF. Calls and replies in these tests are both written this way, so a case reads
// as its list of words.
Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (std::uint32_t v : values)
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
    return out;
}

TEST(LanDiscovery, TheCallAsksThePortMapperForTheVxi11CoreOverTcp) {
    // xid, CALL, RPC 2, PMAP 100000 v2 GETPORT, AUTH_NULL twice, 0x0607AF v1 TCP port 0
    EXPECT_EQ(detail::getport_call(0xA1B2C3D4),
              words({0xA1B2C3D4, 0, 2, 100000, 2, 3, 0, 0, 0, 0, 0x0607AF, 1, 6, 0}));
}

// A good reply is seven words: the call's id, 1 for a reply, 0 for accepted, verifier flavour,
// verifier length, 0 for SUCCESS, then the port. Most refused cases spoil just one of them, so a
// failure points at one check.
TEST(LanDiscovery, OnlyAnAcceptedReplyToOurCallWithAPortCounts) {
    constexpr std::uint32_t xid = 0x1234;
    Bytes with_verifier = words({xid, 1, 0, 1, 6});
    // The length word says 6, but the body takes 8 bytes because RPC pads to a multiple of four.
    // Skipping only 6 would read the status and port two bytes early.
    for (std::uint8_t b : {1, 2, 3, 4, 5, 6, 0, 0}) with_verifier.push_back(b);  // a 6-byte verifier, padded
    for (std::uint8_t b : words({0, 40123})) with_verifier.push_back(b);
    Bytes cut = words({xid, 1, 0, 0, 0, 0, 40123});
    cut.pop_back();
    struct Case {
        const char* what;
        Bytes reply;
        int port;  // -1: not taken
    } cases[] = {
        {"a port", words({xid, 1, 0, 0, 0, 0, 40123}), 40123},
        {"a verifier with a body", with_verifier, 40123},
        {"the program is not registered", words({xid, 1, 0, 0, 0, 0, 0}), -1},
        {"another call's id", words({xid + 1, 1, 0, 0, 0, 0, 40123}), -1},
        {"a call, not a reply", words({xid, 0, 0, 0, 0, 0, 40123}), -1},
        {"denied", words({xid, 1, 1, 0, 0, 0, 40123}), -1},
        {"not SUCCESS", words({xid, 1, 0, 0, 0, 1, 40123}), -1},
        {"a port beyond 65535", words({xid, 1, 0, 0, 0, 0, 70000}), -1},
        {"cut short", cut, -1},
        {"trailing bytes", words({xid, 1, 0, 0, 0, 0, 40123, 0}), -1},
        {"a verifier longer than the reply", words({xid, 1, 0, 0, 0x100, 0, 40123}), -1},
        {"empty", {}, -1},
    };
    for (const Case& c : cases) {
        const auto port = detail::getport_reply_port(c.reply, xid);
        if (c.port < 0) {
            EXPECT_FALSE(port) << c.what;
        } else {
            // This has to stop the test on failure, because the next line dereferences the result.
            ASSERT_TRUE(port) << c.what;
            EXPECT_EQ(*port, c.port) << c.what;
        }
    }
}

// Text that is not wholly a number gives the default 300, while numbers are held between 0 and
// 5000: -5 gives 0 and 999999 gives 5000. The twenty-digit value does not fit 64 bits and counts
// as unreadable, so it gives 300, not 5000.
TEST(LanDiscovery, TheTimeLimitFromTheEnvironment) {
    struct Case {
        const char* text;  // nullptr: unset
        long ms;
    } cases[] = {
        {nullptr, 300}, {"", 300}, {"x", 300}, {"12ms", 300}, {"0", 0},
        {"-5", 0},      {"1", 1},  {"750", 750}, {"999999", 5000}, {"99999999999999999999", 300},
    };
    for (const Case& c : cases) {
        // The last argument makes setenv replace the previous case's value; without it the first
        // text set would stay for the later cases.
        if (c.text) ::setenv("ZETA_LAN_DISCOVERY_MS", c.text, 1);
        else ::unsetenv("ZETA_LAN_DISCOVERY_MS");
        EXPECT_EQ(discovery_wait_from_environment().count(), c.ms) << (c.text ? c.text : "(unset)");
    }
    ::unsetenv("ZETA_LAN_DISCOVERY_MS");
    // Switched off, nothing is asked and nothing found.
    EXPECT_TRUE(discover_lan_instruments(std::chrono::milliseconds{0}).empty());
}

}  // namespace
