// The gateway's device names and allow list, as tables.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "apps/zeta-gateway/gateway_rules.h"

namespace zeta::gateway {
namespace {

// Both maps go through the same table. A row holding nullopt means the name must be refused, not
// passed on unchanged.
TEST(GatewayRules, DeviceNamesBecomeThisComputersAddresses) {
    // The entries answer to inst names by position: inst0, and inst without a number, give
    // GPIB1::5::INSTR, inst1 gives ASRL3::INSTR, and inst2 is past the end and gives nullopt.
    DeviceMap map{{"GPIB1::5::INSTR", "ASRL3::INSTR"}, ""};
    // With no devices listed, this map exercises the second member alone: its text is appended
    // after INSTR for a serial name.
    DeviceMap serial{{}, "BAUD=9600,HANDSHAKE=RTS_CTS"};
    struct Case {
        const DeviceMap* map;
        std::string name;
        std::optional<std::string> address;
    } cases[] = {
        {&map, "gpib0,18", "GPIB0::18::INSTR"},
        {&map, "GPIB2,7,3", "GPIB2::7::3::INSTR"},
        {&map, "gpib0,31", std::nullopt},
        {&map, "gpib0", std::nullopt},
        {&map, "gpib0,", std::nullopt},
        {&map, "gpib0,1,2,3", std::nullopt},
        {&map, "gpib0,+1", std::nullopt},
        {&map, "gpib32,1", std::nullopt},
        {&map, "asrl1", "ASRL1::INSTR"},
        {&map, "asrl0", std::nullopt},
        {&map, "asrl/dev/pts/4", "ASRL/dev/pts/4::INSTR"},
        {&map, "ASRL/dev/ttyUSB0", "ASRL/dev/ttyUSB0::INSTR"},
        {&serial, "asrl/dev/pts/4", "ASRL/dev/pts/4::INSTR::BAUD=9600,HANDSHAKE=RTS_CTS"},
        {&map, "asrl/dev/../etc/passwd", std::nullopt},
        {&map, "asrl/dev/pts/4::BAUD=1", std::nullopt},
        {&map, "asrl/dev/x y", std::nullopt},
        {&map, "asrl/dev/", std::nullopt},
        {&map, "inst0", "GPIB1::5::INSTR"},
        {&map, "inst", "GPIB1::5::INSTR"},
        {&map, "inst1", "ASRL3::INSTR"},
        {&map, "inst2", std::nullopt},
        {&map, "TCPIP0::elsewhere::inst0::INSTR", std::nullopt},
        {&map, "", std::nullopt},
        {&map, std::string(200, 'g'), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(address_for_device(*c.map, c.name), c.address) << c.name;
}

std::uint32_t ip(const char* text) {
    in_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

TEST(GatewayRules, AllowListAdmitsItsNetworksAndLoopbackOnly) {
    auto list = parse_allow_list("192.0.2.0/24,198.51.100.7");
    ASSERT_TRUE(list);
    struct Case {
        const char* peer;
        bool allowed;
    } cases[] = {
        {"192.0.2.1", true},     {"192.0.2.255", true},  {"192.0.3.1", false}, {"198.51.100.7", true},
        {"198.51.100.8", false}, {"127.0.0.1", true},    {"127.9.9.9", true},  {"10.0.0.1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(peer_allowed(ip(c.peer), *list), c.allowed) << c.peer;
    EXPECT_FALSE(peer_allowed(ip("192.0.2.1"), {}));
    // A prefix length of zero matches every peer. It is the edge of any mask calculation, since
    // shifting a 32-bit value by 32 is undefined in C++.
    EXPECT_TRUE(peer_allowed(ip("203.0.113.9"), *parse_allow_list("0.0.0.0/0")));
}

TEST(GatewayRules, BadNetworksAreRefusedByName) {
    for (const char* bad : {"", "192.0.2.0/33", "192.0.2/24", "host.example", "192.0.2.0/", "/24", "1.2.3.4/-1"}) {
        std::string which;
        EXPECT_FALSE(parse_allow_list(bad, &which)) << bad;
    }
    std::string which;
    // One bad item refuses the whole list, good neighbours included. Here the bad item is the
    // empty text between the two commas.
    EXPECT_FALSE(parse_allow_list("192.0.2.0/24,,10.0.0.0/8", &which));
    EXPECT_EQ(which, "");
    EXPECT_FALSE(parse_allow_list("192.0.2.0/24,nonsense", &which));
    EXPECT_EQ(which, "nonsense");
    // Host bits are cleared: 192.0.2.77/24 is the network 192.0.2.0/24.
    EXPECT_EQ(parse_network("192.0.2.77/24")->address, ip("192.0.2.0"));
}

}  // namespace
}  // namespace zeta::gateway
