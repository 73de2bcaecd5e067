// LAN address forms and their rejections.
#include <gtest/gtest.h>

#include "platform/veld_core/lan_address.h"

namespace {

using zeta::veld::format_lan_address;
using zeta::veld::LanAddress;
using zeta::veld::LanProtocol;
using zeta::veld::parse_lan_address;

// Checks parse_lan_address and format_lan_address over the two spellings of a LAN address,
// "lan[host,port]:device" and "TCPIPn::host,port::device::INSTR". Parsing yields a LanAddress or
// nothing, with the reason in a string; formatting goes the other way. The spelling decides the
// protocol, and the protocol in turn decides the spelling when formatting, so an address can make
// the round trip.
TEST(LanAddress, AcceptedForms) {
    // Port 0 means that the text named no port, and a missing device becomes inst0. Prefix and
    // suffix are accepted in either case, and outer blanks are dropped. The comma in "gpib0,7"
    // belongs to the device, whereas the one after the host starts the port.
    struct Case { const char* text; int board; const char* host; int port; const char* device; } cases[] = {
        {"lan[127.0.0.1,40124]:inst0", 0, "127.0.0.1", 40124, "inst0"},
        {"lan[gw1,1]:gpib0,7", 0, "gw1", 1, "gpib0,7"},
        {"TCPIP0::127.0.0.1::inst0::INSTR", 0, "127.0.0.1", 0, "inst0"},
        {"tcpip3::bench-7.lab::gpib0,5::instr", 3, "bench-7.lab", 0, "gpib0,5"},
        {"TCPIP::host", 0, "host", 0, "inst0"},
        {"TCPIP0::host::INSTR", 0, "host", 0, "inst0"},
        {"TCPIP0::127.0.0.1,40123::inst1", 0, "127.0.0.1", 40123, "inst1"},
        {"  TCPIP1::h,1::INSTR  ", 1, "h", 1, "inst0"},
        {"lan[gw1]:qxib7", 0, "gw1", 0, "qxib7"},
        {"LAN[10.0.0.2]:", 0, "10.0.0.2", 0, "inst0"},
        {"lan[10.0.0.2]", 0, "10.0.0.2", 0, "inst0"},
        {"lan[gw1]:gpib0,3", 0, "gw1", 0, "gpib0,3"},
    };
    for (const auto& c : cases) {
        std::string why;
        auto a = parse_lan_address(c.text, &why);
        // ASSERT and not EXPECT, because the lines below dereference the result.
        ASSERT_TRUE(a) << c.text << ": " << why;
        EXPECT_EQ(a->board, c.board) << c.text;
        EXPECT_EQ(a->host, c.host) << c.text;
        EXPECT_EQ(a->port, c.port) << c.text;
        EXPECT_EQ(a->device, c.device) << c.text;
        // The form chooses the protocol: lan[...] the older LAN RPC protocol, TCPIP VXI-11.
        const bool older = std::string_view(c.text).find('[') != std::string_view::npos;
        EXPECT_EQ(a->protocol, older ? LanProtocol::LanRpc : LanProtocol::Vxi11) << c.text;
    }
}

TEST(LanAddress, Rejected) {
    // A port that is written must lie between 1 and 65535: 65536 is one too many, and 0 is refused
    // because it is kept for "no port given". "12a" fails since the whole text must be a number.
    // In "TCPIP0::INSTR" the last part is the suffix, which leaves no host.
    for (const char* text : {"", "GPIB0::5::INSTR", "TCPIP0", "TCPIP0::INSTR", "TCPIPx::h::inst0", "TCPIP0::::inst0",
                             "TCPIP0::h,::inst0", "TCPIP0::h,0::inst0", "TCPIP0::h,65536::inst0",
                             "TCPIP0::h,12a::inst0", "TCPIP0::h::inst0::x::INSTR", "TCPIP0::h h::inst0",
                             "TCPIP0::h::in st0", "lan[gw1", "lan[]:inst0", "lan[gw1]inst0", "lan[a:b]:inst0", "lan[gw1,]:inst0",
                             "lan[gw1,0]:inst0", "lan[gw1,70000]:inst0", "lan[,5]:inst0", "lan[gw1,5,6]:inst0"}) {
        std::string why;
        EXPECT_FALSE(parse_lan_address(text, &why)) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
}

TEST(LanAddress, FormatsCanonically) {
    // Port 0 is left out of the text and the INSTR suffix is written in full. The protocol is
    // omitted here, and its default gives the TCPIP form.
    EXPECT_EQ(format_lan_address({0, "127.0.0.1", 0, "inst0"}), "TCPIP0::127.0.0.1::inst0::INSTR");
    EXPECT_EQ(format_lan_address({2, "gw", 1024, "gpib0,4"}), "TCPIP2::gw,1024::gpib0,4::INSTR");
    // Passes through "TCPIP1::h,99::inst2::INSTR". The parsed result is dereferenced at once, so
    // this relies on the formatter writing text that the parser accepts.
    const LanAddress round = *parse_lan_address(format_lan_address({1, "h", 99, "inst2"}));
    EXPECT_EQ(round.board, 1);
    EXPECT_EQ(round.port, 99);
    EXPECT_EQ(round.device, "inst2");
    EXPECT_EQ(format_lan_address({0, "gw1", 0, "gpib0,7", LanProtocol::LanRpc}), "lan[gw1]:gpib0,7");
    EXPECT_EQ(format_lan_address({0, "127.0.0.1", 5025, "inst0", LanProtocol::LanRpc}), "lan[127.0.0.1,5025]:inst0");
    // The bracket form, here "lan[h,77]:inst1", has no place for a board number, so only protocol,
    // port and device are compared.
    const LanAddress older = *parse_lan_address(format_lan_address({0, "h", 77, "inst1", LanProtocol::LanRpc}));
    EXPECT_EQ(older.protocol, LanProtocol::LanRpc);
    EXPECT_EQ(older.port, 77);
    EXPECT_EQ(older.device, "inst1");
}

}  // namespace
