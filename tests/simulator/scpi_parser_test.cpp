// Message framing and the SCPI parser of the simulated analyzer.
#include "simulator/scpi_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/command_table.h"
#include "simulator/scpi_error.h"

namespace zeta::sim::detail {
namespace {

// Feeds all writes to one framer, so an unfinished message carries over from one write to the
// next. The bool says whether END came with the last byte; an overlong message appears as
// "<overflow>".
std::vector<std::string> frame(const std::vector<std::pair<std::string, bool>>& writes) {
    MessageFramer framer;
    std::vector<MessageFramer::Message> out;
    for (const auto& [bytes, end] : writes)
        framer.feed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, end, out);
    std::vector<std::string> texts;
    for (auto& m : out) texts.push_back(m.overflow ? "<overflow>" : m.bytes);
    return texts;
}

using S = std::vector<std::string>;

TEST(SimMessageFramer, EndsMessagesAtLineFeedOrEnd) {
    EXPECT_EQ(frame({{"*IDN?\n", false}}), S{"*IDN?"});
    EXPECT_EQ(frame({{"*IDN?", true}}), S{"*IDN?"});
    // A line feed that carries END finishes one message and does not add an empty second one.
    EXPECT_EQ(frame({{"*IDN?\n", true}}), S{"*IDN?"});
    EXPECT_EQ(frame({{"*CLS\n*IDN?\n", false}}), (S{"*CLS", "*IDN?"}));
    EXPECT_EQ(frame({{"*ID", false}, {"N?", false}, {"\n", false}}), S{"*IDN?"});
    // Without line feed or END the bytes stay in the framer and nothing comes out.
    EXPECT_EQ(frame({{"*IDN?", false}}), S{});
    // An empty write with END ends what came before.
    EXPECT_EQ(frame({{"*RST", false}, {"", true}}), S{"*RST"});
}

TEST(SimMessageFramer, TakesDefiniteBlocksByTheirLength) {
    // The five announced bytes include two line feeds, which must not end the message. A line feed
    // after the block does, and is not part of the message.
    const std::string block = std::string(":MMEM:DATA \"C:A.BIN\",#15") + "a\nb\nc";
    EXPECT_EQ(frame({{block, true}}), S{block});
    EXPECT_EQ(frame({{block + "\n", false}}), S{block});
    // Split inside the length digits and inside the data.
    EXPECT_EQ(frame({{":MMEM:DATA \"C:A.BIN\",#1", false}, {"5a\n", false}, {"b\nc", true}}), S{block});
    // A line feed right after the block ends the message; the next one follows.
    EXPECT_EQ(frame({{block + "\n*IDN?\n", false}}), (S{block, "*IDN?"}));
    // Twelve bytes announced, only four sent before END: the message ends with END.
    EXPECT_EQ(frame({{"X #212ab\ncd", true}}), S{"X #212ab\ncd"});
}

TEST(SimMessageFramer, IndefiniteBlockRunsToLineFeedWithEnd) {
    // With no length to count, a line feed ends the block only when END comes with it. The one
    // between b and c is therefore data, while the last one is taken off as the terminator.
    EXPECT_EQ(frame({{"X #0ab\ncd", false}, {"ef\n", true}}), S{"X #0ab\ncdef"});
}

TEST(SimMessageFramer, LineFeedEndsAnUnterminatedString) {
    EXPECT_EQ(frame({{"X \"abc\n*IDN?\n", false}}), (S{"X \"abc", "*IDN?"}));
    // A '#' inside a string starts no block.
    EXPECT_EQ(frame({{"X \"#9\"\n", false}}), S{"X \"#9\""});
}

TEST(SimMessageFramer, DropsOverlongMessagesButFindsTheirEnd) {
    // With a limit of 16 the forty letters are too many, but the framer keeps looking for their
    // line feed. The message after it arrives whole, and the long one is reported by its flag.
    MessageFramer framer(16);
    std::vector<MessageFramer::Message> out;
    const std::string big = std::string(40, 'A') + "\n*IDN?\n";
    framer.feed({reinterpret_cast<const std::uint8_t*>(big.data()), big.size()}, false, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].overflow);
    EXPECT_EQ(out[1].bytes, "*IDN?");
}

// Writes a parsed header back as text with its full path, so the tests can compare it with a plain
// string such as ":TRAC2:MODE?". Parameters are left out.
std::string header_of(const Unit& u) {
    std::string s = u.common ? "*" : ":";
    for (std::size_t i = 0; i < u.nodes.size(); ++i) {
        if (i) s += ':';
        s += u.nodes[i].name;
        if (u.nodes[i].suffix) s += std::to_string(*u.nodes[i].suffix);
    }
    return s + (u.query ? "?" : "");
}

std::vector<std::string> headers(std::string_view message) {
    std::vector<std::string> out;
    // Errors take their place in the same list, so an unexpected one shows up as a differing
    // entry.
    for (const auto& u : parse_message(message)) out.push_back(u.error ? "error " + std::to_string(u.error) : header_of(u));
    return out;
}

TEST(SimScpiParser, AppliesThePathRules) {
    // A header without a leading colon replaces the last node of the one before: after :FREQ:STAR,
    // STOP becomes :FREQ:STOP. A leading colon starts again at the root, and empty units between
    // semicolons yield nothing.
    struct Case {
        std::string message;
        S expected;
    } cases[] = {
        {":FREQ:STAR 1;STOP 2", {":FREQ:STAR", ":FREQ:STOP"}},
        {"sens:freq:cent 1;span?", {":SENS:FREQ:CENT", ":SENS:FREQ:SPAN?"}},
        {":TRACE:DATA? TRACE1;DATA? TRACE2;DATA? TRACE3;", {":TRACE:DATA?", ":TRACE:DATA?", ":TRACE:DATA?"}},
        {":FORM:BORD NORM;:FORM:TRAC:DATA REAL,32;:INIT:IMM;*WAI;:TRACE:DATA? TRACE2",
         {":FORM:BORD", ":FORM:TRAC:DATA", ":INIT:IMM", "*WAI", ":TRACE:DATA?"}},
        // Common commands leave the path alone.
        {":FREQ:CENT 1;*CLS;SPAN 2", {":FREQ:CENT", "*CLS", ":FREQ:SPAN"}},
        {":MMEM:COPY \"R:TESSR.STA\",\"C:REG17.STA\";:MMEM:DEL \"R:TESSR.STA\"", {":MMEM:COPY", ":MMEM:DEL"}},
        {":TRAC2:MODE?", {":TRAC2:MODE?"}},
        {"  ;;*IDN?  ;  ", {"*IDN?"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(headers(c.message), c.expected) << c.message;
}

TEST(SimScpiParser, ReadsEveryKindOfParameter) {
    // The eleven parameters cover each notation once or more, with a comma separating them. The
    // block "#15" takes five bytes, semicolon and line feed included, and "#10" is a valid block
    // without data.
    const auto units = parse_message(
        "X 1.5 GHZ,-2e-3ms,+.5,#HFF,#Q17,#B101,TRACE2,\"it\"\"s\",'a\"b',#15a\nb;c,#10");
    ASSERT_EQ(units.size(), 1u);
    const auto& p = units[0].params;
    ASSERT_EQ(p.size(), 11u);
    EXPECT_EQ(p[0].kind, Param::Kind::numeric);
    EXPECT_DOUBLE_EQ(p[0].number, 1.5);
    EXPECT_EQ(p[0].suffix, "GHZ");
    // The suffix is turned to upper case but not applied: the number stays -2e-3 and does not
    // become -2e-6.
    EXPECT_DOUBLE_EQ(p[1].number, -2e-3);
    EXPECT_EQ(p[1].suffix, "MS");
    EXPECT_DOUBLE_EQ(p[2].number, 0.5);
    // The hexadecimal, octal and binary forms give FF = 255, 17 = 15 and 101 = 5.
    EXPECT_DOUBLE_EQ(p[3].number, 255);
    EXPECT_DOUBLE_EQ(p[4].number, 15);
    EXPECT_DOUBLE_EQ(p[5].number, 5);
    EXPECT_EQ(p[6].kind, Param::Kind::character);
    EXPECT_EQ(p[6].text, "TRACE2");
    EXPECT_EQ(p[7].kind, Param::Kind::string);
    EXPECT_EQ(p[7].text, "it\"s");
    EXPECT_EQ(p[8].text, "a\"b");
    EXPECT_EQ(p[9].kind, Param::Kind::block);
    EXPECT_EQ(p[9].text, "a\nb;c");
    EXPECT_EQ(p[10].kind, Param::Kind::block);
    EXPECT_EQ(p[10].text, "");

    // An indefinite block runs to the end of the message, so the semicolon in it starts no second
    // unit.
    const auto indefinite = parse_message("X #0ab;\ncd");
    ASSERT_EQ(indefinite.size(), 1u);
    EXPECT_EQ(indefinite[0].params.at(0).text, "ab;\ncd");
}

TEST(SimScpiParser, StopsAtTheFirstSyntaxError) {
    struct Case {
        std::string message;
        int error;
    } cases[] = {
        {"ABC:", -102},
        {"\"x\"", -102},
        {"*IDN?X", -102},
        {"FREQ 1 2", -103},
        {"FREQ 1,", -102},
        {"FREQ \"abc", -151},
        {"FREQ #3ab", -161},
        {"FREQ #2x1ab", -161},
        {"FREQ #H", -121},
        {"FREQ #HZZ", -121},
        {"FREQ 1e999", -123},
        {"FREQ +", -121},
        {"FREQ (1)", -178},
        {"ABCDEFGHIJKLM", -112},
        {"X ABCDEFGHIJKLM", -144},
        {"X 1ABCDEFGHIJKLM", -134},
        {"T99999999999:MODE?", -114},
    };
    for (const auto& c : cases) {
        // The neighbours show both sides of the rule: *CLS before the error is kept, while *IDN?
        // after it is not parsed, leaving two units with the error in the second.
        const auto units = parse_message("*CLS;" + c.message + ";*IDN?");
        ASSERT_EQ(units.size(), 2u) << c.message;
        EXPECT_EQ(header_of(units[0]), "*CLS");
        EXPECT_EQ(units[1].error, c.error) << c.message;
        // Each code the parser can give in this table must also have a text of its own for the
        // error queue.
        EXPECT_NE(scpi_error_text(c.error), "Unknown error");
    }
    // Tiny numbers read as zero instead of failing.
    const auto tiny = parse_message("X 1e-999");
    ASSERT_EQ(tiny.size(), 1u);
    EXPECT_EQ(tiny[0].error, 0);
    EXPECT_EQ(tiny[0].params.at(0).number, 0.0);
}

TEST(SimCommandTable, MatchesShortAndLongFormsOptionalNodesAndSuffixes) {
    // In a pattern the capitals are the short form, brackets mark a node that may be left out, and
    // '#' allows a numeric suffix.
    const Command commands[] = {
        {"[SENSe]:FREQuency:CENTer"},
        {"DISPlay:[WINDow#]:TRACe#:Y:[SCALe]:RLEVel"},
        {"TRACe#:[DATA]"},
        {"*IDN"},
    };
    const CommandTable table(commands);
    // Gives the matching pattern and its suffixes. "parse error" is kept apart from "none", so a
    // test message that is itself malformed is not taken for a missing command.
    auto find = [&](std::string_view message) -> std::pair<std::string_view, std::vector<std::uint32_t>> {
        const auto units = parse_message(message);
        if (units.size() != 1 || units[0].error) return {"parse error", {}};
        const auto m = table.find(units[0]);
        if (!m) return {"none", {}};
        return {m->command->pattern, m->suffixes};
    };
    using V = std::vector<std::uint32_t>;
    EXPECT_EQ(find("FREQ:CENT 1").first, "[SENSe]:FREQuency:CENTer");
    EXPECT_EQ(find(":SENSE:FREQUENCY:CENTER 1").first, "[SENSe]:FREQuency:CENTer");
    EXPECT_EQ(find("sens:freq:cent?").first, "[SENSe]:FREQuency:CENTer");
    EXPECT_EQ(find("SENS:FREQU:CENT 1").first, "none");  // neither short nor long
    EXPECT_EQ(find("FREQ:CENT2 1").first, "none");       // no suffix on this node
    // A suffix that is not given counts as 1, and so does that of an optional node left out
    // altogether. WINDow thus keeps its place in the list: {1, 1} here and {1, 2} for TRAC2 below.
    EXPECT_EQ(find("DISP:WIND:TRAC:Y:RLEV?"), std::make_pair(std::string_view("DISPlay:[WINDow#]:TRACe#:Y:[SCALe]:RLEVel"), V{1, 1}));
    EXPECT_EQ(find("DISP:TRAC2:Y:SCAL:RLEV?").second, (V{1, 2}));
    EXPECT_EQ(find("DISP:WINDOW3:TRACE:Y:RLEVEL?").second, (V{3, 1}));
    EXPECT_EQ(find("TRACE:DATA? TRACE1").second, V{1});
    EXPECT_EQ(find("TRAC3?").second, V{3});
    EXPECT_EQ(find("*idn?").first, "*IDN");
    EXPECT_EQ(find("*IDNX?").first, "none");
}

TEST(SimErrorQueue, KeepsOrderAndMarksOverflow) {
    ErrorQueue q;
    EXPECT_EQ(q.pop_answer(), "0,\"No error\"");
    // Pushes five errors more than fit. The first capacity - 1 codes, from -201 on, stay in order,
    // while the last place holds -350 instead of an error.
    for (int i = 1; i <= static_cast<int>(ErrorQueue::capacity) + 5; ++i) q.push(-200 - i, "E" + std::to_string(i));
    EXPECT_EQ(q.size(), ErrorQueue::capacity);
    for (int i = 1; i < static_cast<int>(ErrorQueue::capacity); ++i) EXPECT_EQ(q.pop().first, -200 - i);
    EXPECT_EQ(q.pop_answer(), "-350,\"Queue overflow\"");
    EXPECT_TRUE(q.empty());
    q.push(-222, "say \"hi\"");
    // Quotes inside the text are doubled, as SCPI strings require.
    EXPECT_EQ(q.pop_answer(), "-222,\"say \"\"hi\"\"\"");
}

TEST(SimErrorQueue, ErrorClassesSetTheirEventBits) {
    EXPECT_EQ(esr_bit_for_error(-113), esr_cme);
    EXPECT_EQ(esr_bit_for_error(-222), esr_exe);
    EXPECT_EQ(esr_bit_for_error(-350), esr_dde);
    // Positive codes fall outside the standard classes and count as device errors; zero, meaning
    // no error, sets no bit.
    EXPECT_EQ(esr_bit_for_error(7), esr_dde);
    EXPECT_EQ(esr_bit_for_error(-410), esr_qye);
    EXPECT_EQ(esr_bit_for_error(0), 0);
    for (int n : {-100, -102, -104, -108, -109, -113, -200, -221, -222, -224, -256, -350, -410, -420})
        EXPECT_NE(scpi_error_text(n), "Unknown error") << n;
}

}  // namespace
}  // namespace zeta::sim::detail
