// The address grammar, the connect-string check, the address made from settings, the
// time-limit table and the driver's error texts: pure functions, no driver.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "ni488_server/address.h"
#include "ni488_server/gpib_binding.h"
#include "platform/automation/bstr.h"

namespace zeta::ni488 {
namespace {

// One row of the parser table: the text given to parse_address and the four numbers expected back.
// A -1 means the text supplied no such field, which differs from a field that is there but has no
// digits and reads as 0. In each row below, yield equals primary, also when a secondary address is
// given.
struct ParseCase {
    std::u16string text;
    int board, primary, secondary, yield;
};

TEST(AddressParser, Table) {
    // A field counts only once a separator or the end of the text closes it. "GPIB0" therefore
    // gives board 0, while "GPIB0:" stops on half a separator and leaves even the board at -1. A
    // number too large for an int is held at INT_MAX instead of wrapping round.
    const ParseCase cases[] = {
        {u"GPIB0::5::INSTR", 0, 5, -1, 5},     // the trailing INSTR ends the scan
        {u"GPIB0::18::INSTR", 0, 18, -1, 18},
        {u"gpib1,7", 1, 7, -1, 7},              // comma for "::", lower case
        {u"GPIB0", 0, -1, -1, -1},              // a board alone is opened by name
        {u"GPIB12::3", 12, 3, -1, 3},           // parsed; Connect refuses it before
        {u"GPIB::5", 0, 5, -1, 5},              // a field without digits is 0
        {u"GPIB0::5::96", 0, 5, 96, 5},
        {u"GPIB0,5,96", 0, 5, 96, 5},
        {u"GPIB2::7::", 2, 7, -1, 7},
        {u"GPIB0::INSTR", 0, -1, -1, -1},
        {u"GPIB0:", -1, -1, -1, -1},            // a single colon ends nothing
        {u"DEV1", 1, -1, -1, -1},               // not a GPIB address: by name
        {u"gpib3::4::5::6", 3, 4, 5, 4},        // a fourth field is ignored
        {u"GPIB99999999999::1", INT_MAX, 1, -1, 1},
        {u"", -1, -1, -1, -1},
    };
    for (const ParseCase& c : cases) {
        const ParsedAddress p = parse_address(c.text);
        // The UTF-8 copy only labels a failing row, since the expectation messages are narrow
        // text.
        const std::string text = automation::utf16_to_utf8(c.text);
        EXPECT_EQ(p.board, c.board) << text;
        EXPECT_EQ(p.primary, c.primary) << text;
        EXPECT_EQ(p.secondary, c.secondary) << text;
        EXPECT_EQ(p.yield, c.yield) << text;
    }
}

TEST(ConnectString, Table) {
    // The rows fix two rules: the text starts with GPIB in either case, and the number after it
    // lies in 0 to 9. "GPIB9" passes; "GPIB10" and "GPIB-1" do not. "GPIBX" passes because a board
    // without digits reads as 0. This range rule belongs to the check alone, as parse_address
    // accepts board 12.
    const std::pair<std::u16string, bool> cases[] = {
        {u"GPIB0::5::INSTR", true}, {u"gpib1,7", true}, {u"GPIB0", true},      {u"GPIB9", true},
        {u"GPIB", true},            {u"GPIB::5", true}, {u"GPIB 5", true},     {u"GPIBX", true},
        {u"GPIB12::3", false},      {u"GPB0", false},   {u"GPI", false},       {u"GPIB10", false},
        {u"GPIB-1", false},         {u" GPIB0", false}, {u"ASRL1::INSTR", false}, {u"", false},
    };
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(is_valid_connect_string(text), ok) << automation::utf16_to_utf8(text);
}

// Leading blanks and a sign are accepted, and reading stops at the first character that is no
// digit. The C function leaves out-of-range input undefined, so the last two lines pin down a
// result it does not promise.
TEST(ConnectString, AtoiAsC) {
    EXPECT_EQ(c_atoi(u"  -12x"), -12);
    EXPECT_EQ(c_atoi(u"+7"), 7);
    EXPECT_EQ(c_atoi(u"::5"), 0);
    EXPECT_EQ(c_atoi(u""), 0);
    // Twenty digits exceed even a 64-bit integer, so the limit has to hold while the digits are
    // being gathered, not just in a final narrowing.
    EXPECT_EQ(c_atoi(u"99999999999999999999"), INT_MAX);
    EXPECT_EQ(c_atoi(u"-99999999999999999999"), INT_MIN);
}

TEST(AddressFromSettings, Table) {
    // The arguments are board, primary and secondary, with -1 for one that is not set. The result
    // has the form that parse_address reads.
    EXPECT_EQ(address_from_settings(0, 18, 96), u"GPIB0::18::96");
    EXPECT_EQ(address_from_settings(0, 18, -1), u"GPIB0::18");
    EXPECT_EQ(address_from_settings(1, -1, -1), u"GPIB1");
    EXPECT_EQ(address_from_settings(1, -1, 96), u"GPIB1");  // a secondary needs a primary
    // Without a board there is no address at all, so the primary 18 is dropped too.
    EXPECT_EQ(address_from_settings(-1, 18, -1), u"");
}

TEST(TimeLimit, TableAndRounding) {
    struct Case {
        std::int32_t requested;
        int code;
        std::int32_t stored;
    };
    // A request is rounded up to the next step of 1, 3, 10, 30 and so on: 11 ms becomes code 8 and
    // 30 ms. Zero has its own code 0, and a negative request gets the shortest limit, not that
    // code. Above 100000 ms the result stays at code 15, so there the stored limit is shorter than
    // the request.
    const Case cases[] = {
        {0, 0, 0},         {-5, 5, 1},        {INT_MIN, 5, 1},   {1, 5, 1},          {2, 6, 3},
        {3, 6, 3},         {4, 7, 10},        {10, 7, 10},       {11, 8, 30},        {30, 8, 30},
        {31, 9, 100},      {100, 9, 100},     {101, 10, 300},    {300, 10, 300},     {301, 11, 1000},
        {500, 11, 1000},   {1000, 11, 1000},  {1001, 12, 3000},  {2500, 12, 3000},   {3000, 12, 3000},
        {3001, 13, 10000}, {10000, 13, 10000}, {10001, 14, 30000}, {30000, 14, 30000}, {30001, 15, 100000},
        {40000, 15, 100000}, {INT_MAX, 15, 100000},
    };
    for (const Case& c : cases) {
        const TimeLimit t = time_limit_for(c.requested);
        EXPECT_EQ(t.code, c.code) << c.requested;
        EXPECT_EQ(t.ms, c.stored) << c.requested;
    }
}

TEST(DriverErrors, EveryNumberHasItsText) {
    // The position in this array is the driver's error number, so the "Unknown Error" entries at
    // 9, 13 and 17 to 19 must stay to keep later texts in place.
    const std::u16string_view texts[] = {
        u"System Error",
        u"Function Requires GPIB board to be Commander In Charge",
        u"No Listeners on the GPIB board",
        u"GPIB board not addresses correctly",
        u"Invalid argument to function call",
        u"GPIB board not System Controller as required",
        u"Timeout occurred",
        u"Nonexistent GPIB board",
        u"DMA error",
        u"Unknown Error",
        u"Asynchronous I/O in progress",
        u"No capability for operation",
        u"File system error",
        u"Unknown Error",
        u"GPIB bus error",
        u"Serial poll status byte queue overflow",
        u"SRQ stuck in ON position",
        u"Unknown Error",
        u"Unknown Error",
        u"Unknown Error",
        u"Table problem",
    };
    for (int i = 0; i <= 20; ++i) EXPECT_EQ(gpib_error_text(i), texts[i]) << i;
    // Numbers outside the table on either side get a longer sentence than the gaps inside it, so
    // the two cases can be told apart.
    for (int i : {21, 100, -1, INT_MAX}) EXPECT_EQ(gpib_error_text(i), u"Unknown Error has occurred!") << i;
}

TEST(EntryPoints, NamesInTableOrder) {
    const auto names = entry_point_names();
    // The size is asserted first because names[25] is read below without a check of its own.
    ASSERT_EQ(names.size(), 29u);
    EXPECT_EQ(names.front().name, "ibask");
    EXPECT_EQ(names[25].name, "TriggerList");
    int linux_spellings = 0;
    for (const EntryPointName& n : names) {
        if (n.linux_name.empty()) continue;
        ++linux_spellings;
        const bool expected = (n.name == "ibfindA" && n.linux_name == "ibfind") ||
                              (n.name == "user_ibsta" && n.linux_name == "ibsta") ||
                              (n.name == "user_iberr" && n.linux_name == "iberr") ||
                              (n.name == "user_ibcnt" && n.linux_name == "ibcnt");
        EXPECT_TRUE(expected) << n.name << " / " << n.linux_name;
    }
    // The loop only rejects a wrong pair and would still pass if one had been lost; the count
    // catches that.
    EXPECT_EQ(linux_spellings, 4);
}

}  // namespace
}  // namespace zeta::ni488
