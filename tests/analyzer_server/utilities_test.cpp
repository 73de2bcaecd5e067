// The housekeeping members of the core against a simulated analyzer: common commands,
// registers, the error queue, the display message, self test, the switches, the
// timeout and the component information, with their failure texts and help contexts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "analyzer_server/registration.h"
#include "sim_fixture.h"

namespace zeta::server::testing {
namespace {

using automation::E_FAIL;
using automation::E_NOTIMPL;
using automation::E_UNEXPECTED;
using automation::S_FALSE;
using automation::VARIANT_BOOL;
using automation::VARIANT_FALSE;
using automation::VARIANT_TRUE;

// These texts are compared whole, so a changed word in the core's message has to be changed here
// as well.
constexpr std::u16string_view kNotConnected = u"The device automation server is not currently connected to an instrument";
constexpr std::u16string_view kOutOfRangeForConfiguration =
    u"One or more of the input values are out of range for the currently connected instrument's configuration";
constexpr std::u16string_view kHelpFile = u"ZetaServer.hlp";

using Call = std::function<HRESULT(CZetaCore&)>;

// Tests use settle() when earlier messages must have been executed before they go on, and ask() to
// read back what the instrument holds. Both send queries of their own, so a test that checks
// sent() clears the list after calling them.
class UtilitiesTest : public SimCoreTest {
protected:
    /// Waits until the instrument has executed every message sent so far: it works
    /// through them on a thread of its own, and a device clear drops what is left.
    void settle() {
        std::int32_t done = 0;
        // *OPC? is answered once the operations before it are complete, so having the answer is
        // proof enough and its value is not looked at.
        ASSERT_EQ(core->QueryForLongResult(u"*OPC?", &done), S_OK) << take_error().description.utf8();
    }
    /// The instrument's answer to a query sent through the core's raw I/O members.
    std::string ask(std::u16string_view query) {
        // EXPECT rather than ASSERT, since this function returns a string and ASSERT returns
        // nothing.
        EXPECT_EQ(core->Output(Variant(Bstr(query))), S_OK);
        Variant answer;
        EXPECT_EQ(core->Enter(&answer, Bstr(u"K")), S_OK);
        // Line ends are stripped from the tail, so callers compare plain text: 0,"No error"
        // followed by a newline comes back without the newline.
        std::string text = answer.as_bstr().utf8();
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
};

// ---- the connection guard ----

TEST_F(UtilitiesTest, GuardedMembersFailWithoutAConnectionAndSendNothing) {
    struct Row {
        const char* name;
        Call call;
    };
    // The lambdas below capture these by reference, so they must be declared before the table and
    // outlive it.
    std::int32_t number = 0;
    Bstr text;
    Variant state;
    // Some arguments are wrong on purpose: SaveState(99) and RecallState(1) must still report the
    // missing connection, which fixes the order of the checks, connection first and range second.
    const std::vector<Row> rows = {
        {"StatusBits", [&](CZetaCore& c) { return c.StatusBits(&number); }},
        {"Timeout get", [&](CZetaCore& c) { return c.get_Timeout(&number); }},
        {"Timeout put", [&](CZetaCore& c) { return c.put_Timeout(1000); }},
        {"ClearDevice", [&](CZetaCore& c) { return c.ClearDevice(); }},
        {"ClearStatus", [&](CZetaCore& c) { return c.ClearStatus(); }},
        {"DisplayMessage", [&](CZetaCore& c) { return c.DisplayMessage(Bstr(u"hello")); }},
        {"Preset", [&](CZetaCore& c) { return c.Preset(); }},
        {"QueryInstrumentError", [&](CZetaCore& c) { return c.QueryInstrumentError(&number, &text); }},
        {"RecallState", [&](CZetaCore& c) { return c.RecallState(1); }},
        {"Reset", [&](CZetaCore& c) { return c.Reset(); }},
        {"SaveState", [&](CZetaCore& c) { return c.SaveState(99); }},
        {"SelfTest", [&](CZetaCore& c) { return c.SelfTest(&number, &text); }},
        {"ReadStateData", [&](CZetaCore& c) { return c.ReadStateData(&state); }},
        {"WriteStateData", [&](CZetaCore& c) { return c.WriteStateData(Variant()); }},
    };
    // Connected once and closed: the I/O object is still installed, so anything the
    // members sent would reach the instrument.
    connect();
    // Closing rather than never connecting is what gives the sent() check its force.
    ASSERT_EQ(core->Close(), S_OK);
    clear_sent();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(*core), E_FAIL);
        const ErrorFields e = take_error();
        EXPECT_EQ(e.description, kNotConnected);
        // The connection guard reports help context 0, not the member's own context that its other
        // failures carry.
        EXPECT_EQ(e.help_context, 0u);
        EXPECT_TRUE(sent().empty()) << sent().front();
    }
    // ReadStateData must not have touched its out value on the refused call.
    EXPECT_TRUE(state.is_empty());
}

// ---- failure texts ----

TEST_F(UtilitiesTest, ArgumentsRefusedBeforeAnythingIsSent) {
    struct Row {
        const char* name;
        Call call;
        HRESULT hr;
        std::u16string_view description;
        std::uint32_t help;
    };
    // One character more than the 44 that DisplayMessage accepts.
    const std::u16string too_long(45, u'x');
    // Registers 2 to 30 are usable, so 1 and 31 are the nearest values outside. SaveState and
    // RecallState share the description but differ in code, E_FAIL against E_UNEXPECTED, and in
    // help context, 52 against 58.
    const std::vector<Row> rows = {
        {"Timeout -1", [](CZetaCore& c) { return c.put_Timeout(-1); }, E_UNEXPECTED,
         u"One or more of the input values are out of range", 38},
        {"SaveState 1", [](CZetaCore& c) { return c.SaveState(1); }, E_FAIL, kOutOfRangeForConfiguration, 52},
        {"SaveState 31", [](CZetaCore& c) { return c.SaveState(31); }, E_FAIL, kOutOfRangeForConfiguration, 52},
        {"RecallState 1", [](CZetaCore& c) { return c.RecallState(1); }, E_UNEXPECTED, kOutOfRangeForConfiguration,
         58},
        {"RecallState 31", [](CZetaCore& c) { return c.RecallState(31); }, E_UNEXPECTED,
         kOutOfRangeForConfiguration, 58},
        {"DisplayMessage 45", [&](CZetaCore& c) { return c.DisplayMessage(Bstr(too_long)); }, E_FAIL,
         u"IUtilities::DisplayMessage method failed (title is too long)", 48},
    };
    // A connection is needed, or the guard would answer before the arguments are looked at.
    connect();
    // Kept to show below that the refused -1 did not replace the configured timeout. A valid value
    // that the I/O object refuses is kept all the same, as the Timeout test shows.
    const std::int32_t timeout = core->configured_timeout();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(*core), row.hr);
        const ErrorFields e = take_error();
        EXPECT_EQ(e.description, row.description);
        EXPECT_EQ(e.help_context, row.help);
        EXPECT_EQ(e.help_file, kHelpFile);
        EXPECT_TRUE(sent().empty()) << sent().front();
    }
    EXPECT_EQ(core->configured_timeout(), timeout);
}

TEST_F(UtilitiesTest, IOFailuresAreReportedUnderTheMembersMessageAndHelpContext) {
    using Op = ProbeIO::Op;
    // Each row names the I/O operation made to fail, the first line that the member puts before
    // the lower-level text, and its help context.
    struct Row {
        const char* name;
        Call call;
        Op fail;
        std::u16string_view message;
        std::uint32_t help;
    };
    std::int32_t number = 0;
    Bstr text;
    // The arguments are valid here, so each call gets as far as its I/O. Members that send a plain
    // command fail at Output, and the timeout and device clear rows at operations of their own.
    // The texts for ClearDevice and Preset say "is not implemented", yet they are what an I/O
    // failure reports and are matched word for word.
    const std::vector<Row> rows = {
        {"StatusBits", [&](CZetaCore& c) { return c.StatusBits(&number); }, Op::Output,
         u"IUtilities::StatusBits method failed", 15},
        {"Timeout get", [&](CZetaCore& c) { return c.get_Timeout(&number); }, Op::GetTimeout,
         u"IUtilities::Timeout (read) property failed", 38},
        {"Timeout put", [&](CZetaCore& c) { return c.put_Timeout(2500); }, Op::PutTimeout,
         u"IUtilities::Timeout (write) property failed", 38},
        {"ClearDevice", [&](CZetaCore& c) { return c.ClearDevice(); }, Op::Clear,
         u"IUtilities::ClearDevice method is not implemented", 56},
        {"ClearStatus", [&](CZetaCore& c) { return c.ClearStatus(); }, Op::Output,
         u"IUtilities::ClearStatus method failed", 55},
        {"DisplayMessage", [&](CZetaCore& c) { return c.DisplayMessage(Bstr(u"hello")); }, Op::Output,
         u"IUtilities::DisplayMessage method failed", 48},
        {"Preset", [&](CZetaCore& c) { return c.Preset(); }, Op::Output,
         u"IUtilities::PresetDevice method is not implemented", 49},
        {"QueryInstrumentError", [&](CZetaCore& c) { return c.QueryInstrumentError(&number, &text); }, Op::Read,
         u"IUtilities::QueryInstrumentError method failed", 50},
        {"RecallState", [&](CZetaCore& c) { return c.RecallState(5); }, Op::Output,
         u"IUtilities::RecallState method failed", 58},
        {"Reset", [&](CZetaCore& c) { return c.Reset(); }, Op::Output, u"IUtilities::ResetDevice method failed", 51},
        {"SaveState", [&](CZetaCore& c) { return c.SaveState(5); }, Op::Output,
         u"IUtilities::SaveState method failed", 52},
        {"SelfTest", [&](CZetaCore& c) { return c.SelfTest(&number, &text); }, Op::Read,
         u"IUtilities::SelfTest method failed", 53},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new probe for each row gives a fresh clear count and no fault left from the row
        // before; CleanupConnection() at the end of the pass makes room for the next one.
        ComPtr<ProbeIO> probe = connect_probed();
        ASSERT_TRUE(probe);
        probe->fail(row.fail, io::NVLIO_E_FAILED, u"Injected I/O failure");
        // The I/O layer's own code comes through unchanged and is not turned into E_FAIL.
        EXPECT_EQ(row.call(*core), io::NVLIO_E_FAILED);
        const ErrorFields e = take_error();
        const std::u16string description = e.description.str();
        // The first line must be the member's message with its newline, and the description must
        // end with the injected text. Checking both ends leaves room for lines in between.
        EXPECT_EQ(description.substr(0, row.message.size() + 1), std::u16string(row.message) + u"\n")
            << e.description.utf8();
        EXPECT_TRUE(description.ends_with(u"\nInjected I/O failure")) << e.description.utf8();
        EXPECT_EQ(e.help_context, row.help);
        EXPECT_EQ(e.help_file, kHelpFile);
        // Every report also clears the device.
        EXPECT_GE(probe->calls(Op::Clear), 1);
        core->CleanupConnection();
    }
}

TEST_F(UtilitiesTest, MembersEndWithTheDeviceErrorTestWhileItIsOn) {
    connect();
    // The unknown command goes out while the error test is still off, so its command error is
    // waiting in the instrument when Preset runs.
    ASSERT_EQ(core->Output(Variant(Bstr(u"NO:SUCH:COMMAND"))), S_OK);
    ASSERT_EQ(core->put_DetectDeviceErrors(VARIANT_TRUE), S_OK);
    // Preset itself is carried out; the failure comes from the error found afterwards, so E_FAIL
    // here does not mean that the command was not sent.
    EXPECT_EQ(core->Preset(), E_FAIL);
    const ErrorFields e = take_error();
    // The tab before the error name and the space after it belong to the text.
    EXPECT_EQ(e.description, u"The following instrument device errors have been detected: \tCommand ");
    EXPECT_EQ(e.help_context, 47u);
    // The preset itself went out before the test.
    const auto all = sent();
    // Guards the indexing below. Entry 0 is the unknown command, so the preset is entry 1 and the
    // event status query entry 2.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[1], ":SYST:PRES");
    EXPECT_EQ(all[2], "*ESR?");
}

// ---- common commands and registers ----

TEST_F(UtilitiesTest, FixedCommands) {
    struct Row {
        const char* name;
        Call call;
        std::vector<std::string> sent;
    };
    // ClearDevice has an empty list because a device clear is an I/O operation and not a message.
    // Registers 2 and 30 are the ends of the accepted range.
    const std::vector<Row> rows = {
        {"ClearStatus", [](CZetaCore& c) { return c.ClearStatus(); }, {"*CLS"}},
        {"Preset", [](CZetaCore& c) { return c.Preset(); }, {":SYST:PRES"}},
        {"Reset", [](CZetaCore& c) { return c.Reset(); }, {"*RST"}},
        {"ClearDevice", [](CZetaCore& c) { return c.ClearDevice(); }, {}},
        {"SaveState 2", [](CZetaCore& c) { return c.SaveState(2); }, {"*SAV 2"}},
        {"SaveState 3", [](CZetaCore& c) { return c.SaveState(3); }, {"*SAV 3"}},
        {"RecallState 30", [](CZetaCore& c) { return c.RecallState(30); }, {"*RCL 30"}},
    };
    connect();
    // Register 30 must hold a state for the recall to succeed on the instrument.
    ASSERT_EQ(core->SaveState(30), S_OK);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // settle() must come before clear_sent(), since it sends *OPC? itself. It also keeps the
        // ClearDevice row from dropping the command of the row before, which would then never be
        // executed.
        settle();
        clear_sent();
        EXPECT_EQ(row.call(*core), S_OK) << take_error().description.utf8();
        EXPECT_EQ(sent(), row.sent);
    }
    // Nothing the instrument could not execute.
    EXPECT_EQ(ask(u":SYST:ERR?"), "0,\"No error\"");
}

TEST_F(UtilitiesTest, SaveAndRecallStateRestoreSettings) {
    connect();
    ASSERT_EQ(core->SendWithNoArg(u"SENS:FREQ:STAR 123000000"), S_OK);
    ASSERT_EQ(core->SaveState(7), S_OK);
    ASSERT_EQ(core->SendWithNoArg(u"SENS:FREQ:STAR 456000000"), S_OK);
    double start = 0;
    ASSERT_EQ(core->QueryForDoubleResult(u"SENS:FREQ:STAR?", &start), S_OK);
    // Shows that the second frequency took effect; otherwise the check after the recall would pass
    // even if RecallState did nothing.
    ASSERT_EQ(start, 456e6);
    ASSERT_EQ(core->RecallState(7), S_OK);
    ASSERT_EQ(core->QueryForDoubleResult(u"SENS:FREQ:STAR?", &start), S_OK);
    EXPECT_EQ(start, 123e6);
    // The saved state shows up on the instrument as a file whose name carries the register number
    // with two digits.
    EXPECT_TRUE(instrument().file("C:REG07.STA").has_value());
}

TEST_F(UtilitiesTest, StatusBitsPutsTheEventStatusInTheHighWord) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    // The scripted answers are used up in the order of the queries: 16 goes to *STB? and 32 to
    // *ESR?.
    probe->answer("16\n");
    probe->answer("32\n");
    std::int32_t value = 0;
    ASSERT_EQ(core->StatusBits(&value), S_OK);
    // 16 is 0x10 in the low word, and 32 is 0x20 shifted up by 16 bits to 0x200000; together they
    // make 0x200010.
    EXPECT_EQ(value, 0x200010);
    // The order matters: *ESR? clears the event status, so asking for it first would lose the
    // summary bit before *STB? could report it.
    EXPECT_EQ(probe->script_sent(), (std::vector<std::string>{"*STB?", "*ESR?"}));
}

TEST_F(UtilitiesTest, StatusBitsReadsAndClearsTheInstrumentsEventStatus) {
    connect();
    // Enables bit 5 of the event status, the command error, so that it is summed into bit 0x20 of
    // the status byte. Without this, the low word would not show the error.
    ASSERT_EQ(core->SendWithNoArg(u"*ESE 32"), S_OK);
    ASSERT_EQ(core->SendWithNoArg(u"NO:SUCH:COMMAND"), S_OK);
    std::int32_t value = 0;
    ASSERT_EQ(core->StatusBits(&value), S_OK);
    EXPECT_EQ((value >> 16) & 0x20, 0x20) << std::hex << value;  // command error
    EXPECT_EQ(value & 0x20, 0x20) << std::hex << value;          // its summary bit in the status byte
    // The first call read the event status and so cleared it. With it goes the summary bit, which
    // is why both words are checked again.
    ASSERT_EQ(core->StatusBits(&value), S_OK);
    EXPECT_EQ(value >> 16, 0) << std::hex << value;
    EXPECT_EQ(value & 0x20, 0) << std::hex << value;
}

// ---- error queue ----

TEST_F(UtilitiesTest, QueryInstrumentErrorAnswers) {
    struct Row {
        const char* answer;
        std::int32_t number;
        std::u16string description;
    };
    // The number is read from the start of the answer, past white space and line ends, and stops
    // at the first character that does not fit: "-410xyz" gives -410, "abc" gives 0, and
    // 99999999999 is held at 2147483647. The description is the second comma field, so "
    // +5,abc,def" gives "abc" and a comma inside quotes cuts the text there, leaving the opening
    // quote. Without a second field, the text is chosen by number.
    const std::vector<Row> rows = {
        {"-113,\"Undefined header\"\n", -113, u"\"Undefined header\""},
        {"0\n", 0, u"No errors"},
        {"-999\n", -999, u"Unknown error condition"},
        {"-222\r\n", -222, u"Data out of range"},
        {"-440", -440, u"Query UNTERMINATED after indefinite response"},
        {"999", 999, u"Unknown error condition"},
        {"  +5,abc,def\n", 5, u"abc"},
        {"\n\n-100,\"Command error, with a comma\"\n", -100, u"\"Command error"},
        {"-410xyz\n", -410, u"Query INTERRUPTED"},
        {"abc,text\n", 0, u"text"},
        {"99999999999\n", 2147483647, u"Unknown error condition"},
    };
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        // One connection serves the whole table, so each answer is queued just before the query
        // that consumes it.
        probe->answer(row.answer);
        // A start value that no row expects, so a call that leaves the number alone is noticed.
        std::int32_t number = 12345;
        Bstr description;
        ASSERT_EQ(core->QueryInstrumentError(&number, &description), S_OK) << take_error().description.utf8();
        EXPECT_EQ(number, row.number);
        EXPECT_EQ(description.str(), row.description);
    }
    EXPECT_EQ(probe->script_sent().front(), ":SYST:ERR?");
}

TEST_F(UtilitiesTest, QueryInstrumentErrorLooksAtTheFirst1023Characters) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    // About twice what is looked at, so the closing quote lies beyond the limit.
    probe->answer("-350,\"" + std::string(2000, 'x') + "\"\n");
    std::int32_t number = 0;
    Bstr description;
    ASSERT_EQ(core->QueryInstrumentError(&number, &description), S_OK);
    EXPECT_EQ(number, -350);
    // The text -350," takes 6 of the 1023 characters, which leaves 1017 of the x's. The opening
    // quote is kept and no closing one is added.
    EXPECT_EQ(description.str(), u"\"" + std::u16string(1023 - 6, u'x'));
}

TEST_F(UtilitiesTest, QueryInstrumentErrorWithAnUnrecognizedAnswer) {
    for (const char* answer : {"\n", ",,\r\n", ""}) {
        SCOPED_TRACE(::testing::PrintToString(answer));
        ComPtr<ProbeIO> probe = connect_probed();
        ASSERT_TRUE(probe);
        probe->answer(answer);
        // With the device error test on, a member that ended with it would also send *ESR?, and
        // the list checked below would be longer.
        ASSERT_EQ(core->put_DetectDeviceErrors(VARIANT_TRUE), S_OK);
        std::int32_t number = 12345;
        Bstr description(u"untouched");
        // S_FALSE counts as success in COM, so a caller who tests for failure alone would not
        // notice that neither out value was written. Error information is left all the same.
        EXPECT_EQ(core->QueryInstrumentError(&number, &description), S_FALSE);
        const ErrorFields e = take_error();
        EXPECT_EQ(e.description,
                  u"The SCPI response string received from the instrument is not recognized by the device automation "
                  u"server");
        EXPECT_EQ(number, 12345);
        EXPECT_EQ(description, u"untouched");
        // No device error test: nothing but the query went out.
        EXPECT_EQ(probe->script_sent(), std::vector<std::string>{":SYST:ERR?"});
        core->CleanupConnection();
    }
}

TEST_F(UtilitiesTest, QueryInstrumentErrorEmptiesTheInstrumentsQueue) {
    connect();
    instrument().push_error(-113, "Undefined header");
    // The instrument doubles quotes inside its answer, and the core passes them on as they are:
    // "out" arrives as ""out"" within the quoted text.
    instrument().push_error(-222, "Data \"out\" of range");
    std::int32_t number = 0;
    Bstr description;
    // Each call takes one entry, oldest first.
    ASSERT_EQ(core->QueryInstrumentError(&number, &description), S_OK);
    EXPECT_EQ(number, -113);
    EXPECT_EQ(description, u"\"Undefined header\"");
    ASSERT_EQ(core->QueryInstrumentError(&number, &description), S_OK);
    EXPECT_EQ(number, -222);
    EXPECT_EQ(description, u"\"Data \"\"out\"\" of range\"");
    // With the queue empty, the instrument answers 0 with its own quoted text. That differs from
    // the unquoted "No errors" which the core supplies when an answer has a number and no text.
    ASSERT_EQ(core->QueryInstrumentError(&number, &description), S_OK);
    EXPECT_EQ(number, 0);
    EXPECT_EQ(description, u"\"No error\"");
}

// ---- display ----

TEST_F(UtilitiesTest, DisplayMessage) {
    struct Row {
        const char* name;
        std::u16string message;
        std::string sent;
    };
    // The longest title accepted; 45 characters are refused.
    const std::u16string longest(44, u'A');
    // A title switches the display on and is set in the same message, while an empty one switches
    // the display off and sends no title. Quotes in the title are doubled, the usual way to carry
    // them inside a quoted SCPI string.
    const std::vector<Row> rows = {
        {"44 characters", longest, ":DISP:ENAB ON;:DISP:ANN:TITL:DATA \"" + std::string(44, 'A') + "\""},
        {"empty", u"", ":DISP:ENAB OFF"},
        {"plain", u"Hello", ":DISP:ENAB ON;:DISP:ANN:TITL:DATA \"Hello\""},
        {"quotes", u"a \"b\" c", ":DISP:ENAB ON;:DISP:ANN:TITL:DATA \"a \"\"b\"\" c\""},
    };
    connect();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        clear_sent();
        EXPECT_EQ(core->DisplayMessage(Bstr(row.message)), S_OK) << take_error().description.utf8();
        EXPECT_EQ(sent(), std::vector<std::string>{row.sent});
    }
    clear_sent();
    // A default-constructed Bstr has to behave like the empty string and switch the display off.
    EXPECT_EQ(core->DisplayMessage(Bstr()), S_OK);
    EXPECT_EQ(sent(), std::vector<std::string>{":DISP:ENAB OFF"});
}

TEST_F(UtilitiesTest, DisplayMessageQuotesCannotEndTheStringEarly) {
    connect();
    // Serves as a witness: a reset would change this start frequency, so finding 123 MHz at the
    // end shows that the *RST inside the title was not executed.
    ASSERT_EQ(core->SendWithNoArg(u"SENS:FREQ:STAR 123000000"), S_OK);
    // Unescaped, the quote would end the title and the rest would reset the instrument.
    const std::u16string message = u"x\";*RST;:DISP:ANN:TITL:DATA \"y";
    ASSERT_EQ(core->DisplayMessage(Bstr(message)), S_OK) << take_error().description.utf8();
    // The whole message comes back as one title, with its quotes doubled again in the answer.
    EXPECT_EQ(ask(u":DISP:ANN:TITL:DATA?"), "\"x\"\";*RST;:DISP:ANN:TITL:DATA \"\"y\"");
    double start = 0;
    ASSERT_EQ(core->QueryForDoubleResult(u"SENS:FREQ:STAR?", &start), S_OK);
    EXPECT_EQ(start, 123e6);
    // Had part of the title been taken as commands, it could also have left an entry in the error
    // queue.
    EXPECT_EQ(ask(u":SYST:ERR?"), "0,\"No error\"");
}

TEST_F(UtilitiesTest, DisplayMessageCountsTheUsersCharacters) {
    connect();
    // 44 quotes are 44 characters, even though the command carries 88.
    const std::u16string quotes(44, u'"');
    ASSERT_EQ(core->DisplayMessage(Bstr(quotes)), S_OK) << take_error().description.utf8();
    // The answer doubles each of the 44 quotes, which makes 88, and adds one at either end.
    EXPECT_EQ(ask(u":DISP:ANN:TITL:DATA?"), "\"" + std::string(88, '"') + "\"");
    // Drops the accepted message and the query from ask(), so the check below concerns the refused
    // title alone.
    clear_sent();
    // 45 quotes are one character too many. The limit applies to the text before doubling, or the
    // 44 above would have been refused too.
    EXPECT_EQ(core->DisplayMessage(Bstr(quotes + u"\"")), E_FAIL);
    EXPECT_EQ(take_error().help_context, 48u);
    EXPECT_TRUE(sent().empty());
}

// ---- self test ----

TEST_F(UtilitiesTest, SelfTestOnTheInstrument) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    // Connecting may already have set timeouts, so the count is taken here and just the later ones
    // are compared.
    const std::size_t before = probe->timeouts_put().size();
    std::int32_t result = 99;
    Bstr message(u"untouched");
    ASSERT_EQ(core->SelfTest(&result, &message), S_OK) << take_error().description.utf8();
    EXPECT_EQ(result, 0);
    // A passed test gives an empty string rather than a null one, and the old text is replaced.
    EXPECT_FALSE(message.is_null());
    EXPECT_EQ(message, u"");
    EXPECT_EQ(sent(), std::vector<std::string>{"*TST?"});
    // A minute more for the test, then back to the configured timeout.
    const std::vector<std::int32_t> timeouts(probe->timeouts_put().begin() + static_cast<std::ptrdiff_t>(before),
                                             probe->timeouts_put().end());
    // 65000 is the configured 5000 plus 60000 milliseconds. The second entry shows that the longer
    // timeout does not outlast the test.
    EXPECT_EQ(timeouts, (std::vector<std::int32_t>{65000, 5000}));
    EXPECT_FALSE(core->long_transfer_active());
}

TEST_F(UtilitiesTest, SelfTestWithAMessage) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    // The first field becomes the result and the quoted text the message. The quotes are removed,
    // unlike in QueryInstrumentError, and the number -330 is not passed on.
    probe->answer("1,-330,\"Self-test failed\"\n");
    std::int32_t result = 0;
    Bstr message;
    ASSERT_EQ(core->SelfTest(&result, &message), S_OK) << take_error().description.utf8();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(message, u"Self-test failed");
}

TEST_F(UtilitiesTest, SelfTestFailureRestoresTheTimeout) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    // This cannot be read as a result, so the member fails after the timeout has been raised, the
    // path on which restoring it is easiest to lose.
    probe->answer("not a number\n");
    std::int32_t result = 99;
    Bstr message(u"untouched");
    EXPECT_TRUE(automation::failed(core->SelfTest(&result, &message)));
    const ErrorFields e = take_error();
    EXPECT_TRUE(e.description.view().starts_with(u"IUtilities::SelfTest method failed")) << e.description.utf8();
    EXPECT_EQ(e.help_context, 53u);
    // Neither out value is written on failure.
    EXPECT_EQ(result, 99);
    EXPECT_EQ(message, u"untouched");
    // The last timeout put must be the configured one on this path too, or later calls would wait
    // a minute longer.
    EXPECT_EQ(probe->timeouts_put().back(), 5000);
    EXPECT_FALSE(core->long_transfer_active());
}

// ---- timeout ----

TEST_F(UtilitiesTest, Timeout) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    // Zero is accepted; -1 is the value that is refused as out of range.
    ASSERT_EQ(core->put_Timeout(0), S_OK);
    EXPECT_EQ(core->configured_timeout(), 0);
    ASSERT_EQ(core->put_Timeout(7000), S_OK);
    std::int32_t value = 0;
    ASSERT_EQ(core->get_Timeout(&value), S_OK);
    EXPECT_EQ(value, 7000);
    EXPECT_EQ(probe->timeouts_put().back(), 7000);

    // The value the I/O object holds becomes the configured one.
    ASSERT_EQ(probe->inner()->put_Timeout(3000), S_OK);
    // get_Timeout asks the I/O object and also stores the answer, so reading the property can
    // change the configured timeout: it was 7000 before this call and is 3000 after it.
    ASSERT_EQ(core->get_Timeout(&value), S_OK);
    EXPECT_EQ(value, 3000);
    EXPECT_EQ(core->configured_timeout(), 3000);

    // Refused by the I/O object, still kept as the configured timeout.
    probe->fail(ProbeIO::Op::PutTimeout);
    // The call fails, yet 4000 is kept, so the configured timeout and the one in the I/O object
    // can differ after a failure.
    EXPECT_EQ(core->put_Timeout(4000), io::NVLIO_E_FAILED);
    // Takes the error information of the expected failure, so it does not stay behind.
    take_error();
    EXPECT_EQ(core->configured_timeout(), 4000);
}

// ---- switches and texts ----

TEST_F(UtilitiesTest, SwitchesOnlyForVariantTrue) {
    // The switches differ only in their accessors and initial state, so pointers to members let
    // one loop test them all.
    struct Row {
        const char* name;
        HRESULT (CZetaCore::*get)(VARIANT_BOOL*);
        HRESULT (CZetaCore::*put)(VARIANT_BOOL);
        VARIANT_BOOL initial;
    };
    const std::vector<Row> rows = {
        {"RangeChecking", &CZetaCore::get_RangeChecking, &CZetaCore::put_RangeChecking, VARIANT_TRUE},
        {"DetectDeviceErrors", &CZetaCore::get_DetectDeviceErrors, &CZetaCore::put_DetectDeviceErrors, VARIANT_FALSE},
        {"LogInterface", &CZetaCore::get_LogInterface, &CZetaCore::put_LogInterface, VARIANT_FALSE},
    };
    // No connection needed.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // 5 is neither VARIANT_TRUE nor VARIANT_FALSE, so the initial state checked below must
        // come from the getter.
        VARIANT_BOOL value = 5;
        ASSERT_EQ(((*core).*row.get)(&value), S_OK);
        EXPECT_EQ(value, row.initial);
        // The order is deliberate: 1 follows VARIANT_TRUE, so a put that merely ignored it would
        // leave the switch on and fail. What is stored is therefore VARIANT_TRUE or VARIANT_FALSE
        // and not the value passed in.
        for (const auto& [put, expected] : std::vector<std::pair<VARIANT_BOOL, VARIANT_BOOL>>{
                 {VARIANT_TRUE, VARIANT_TRUE}, {1, VARIANT_FALSE}, {VARIANT_TRUE, VARIANT_TRUE},
                 {VARIANT_FALSE, VARIANT_FALSE}, {-2, VARIANT_FALSE}}) {
            ASSERT_EQ(((*core).*row.put)(put), S_OK);
            ASSERT_EQ(((*core).*row.get)(&value), S_OK);
            EXPECT_EQ(value, expected) << "after put " << put;
        }
    }
}

TEST_F(UtilitiesTest, LogInterfaceForwardsReportsOnlyWhileOn) {
    connect();
    auto log = automation::make_object<LogRecorder>();
    ASSERT_EQ(core->_InstallEasy(static_cast<IForwardWriteLog*>(log.get())), S_OK);
    // The recorder is installed but the switch is off, so this report must not reach it.
    EXPECT_EQ(core->SaveState(1), E_FAIL);
    EXPECT_TRUE(log->entries.empty());
    ASSERT_EQ(core->put_LogInterface(VARIANT_TRUE), S_OK);
    EXPECT_EQ(core->SaveState(1), E_FAIL);
    // Exactly one entry: the report made while the switch was off is not delivered later.
    ASSERT_EQ(log->entries.size(), 1u);
    EXPECT_EQ(log->entries[0].source, u"CZetaCore::Core Server Object");
    EXPECT_EQ(log->entries[0].message, kOutOfRangeForConfiguration);
    ASSERT_EQ(core->put_LogInterface(VARIANT_FALSE), S_OK);
    // A report after switching off again leaves the count at 1, so the switch is looked at for
    // each report and not just at installation.
    EXPECT_EQ(core->RecallState(31), E_UNEXPECTED);
    EXPECT_EQ(log->entries.size(), 1u);
    // The recorder is local to the test and the core belongs to the fixture, so it is taken out
    // here before it goes away.
    core->_InstallEasy(nullptr);
}

TEST_F(UtilitiesTest, PanelLockIsNotImplementedAndLeavesNoErrorInformation) {
    connect();
    // Leftover error information is planted so that the check below shows the member clearing it.
    // Otherwise a caller could read an old text as the reason for E_NOTIMPL.
    automation::report_error(E_FAIL, automation::GUID_NULL, u"test", u"stale");
    VARIANT_BOOL value = 7;
    EXPECT_EQ(core->get_PanelLock(&value), E_NOTIMPL);
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(automation::take_error_info());
    // Planted again, because the getter has already removed the first one.
    automation::report_error(E_FAIL, automation::GUID_NULL, u"test", u"stale");
    EXPECT_EQ(core->put_PanelLock(VARIANT_TRUE), E_NOTIMPL);
    EXPECT_FALSE(automation::take_error_info());
    EXPECT_TRUE(sent().empty());
}

TEST_F(UtilitiesTest, TheCoreHasNoUtilitiesObjectOfItsOwn) {
    // Just a pointer that is not null and is not used as an object. It shows that the member
    // writes null even though it returns E_NOTIMPL.
    IUtilities* utilities = reinterpret_cast<IUtilities*>(this);
    EXPECT_EQ(core->get_Utilities(&utilities), E_NOTIMPL);
    EXPECT_EQ(utilities, nullptr);
    EXPECT_EQ(core->_InstallCore(nullptr), E_NOTIMPL);
}

TEST_F(UtilitiesTest, InstanceName) {
    Bstr name;
    ASSERT_EQ(core->get_InstanceName(&name), S_OK);
    EXPECT_EQ(name, u"Norvale Technologies K2600 Instrument Server");
    ASSERT_EQ(core->put_InstanceName(Bstr(u"Bench analyzer")), S_OK);
    ASSERT_EQ(core->get_InstanceName(&name), S_OK);
    EXPECT_EQ(name, u"Bench analyzer");
    // This is stored as given: the name becomes null and does not fall back to the text it started
    // with.
    ASSERT_EQ(core->put_InstanceName(Bstr()), S_OK);
    ASSERT_EQ(core->get_InstanceName(&name), S_OK);
    EXPECT_TRUE(name.is_null());
}

TEST_F(UtilitiesTest, ComponentTexts) {
    Bstr text;
    ASSERT_EQ(core->get_ComponentManufacturer(&text), S_OK);
    EXPECT_EQ(text, u"Norvale Technologies");
    ASSERT_EQ(core->get_ComponentVersion(&text), S_OK);
    // Compared whole, so a new version text in the core has to be entered here too.
    EXPECT_EQ(text, u"2, 0, 285, 0 Wed Dec 20 16:15:38 MST 2000");
    ASSERT_EQ(core->get_ComponentDescription(&text), S_OK);
    // Only the beginning and the end of the description are fixed; the words between may change
    // without breaking the test.
    EXPECT_TRUE(text.view().starts_with(u"Norvale Technologies ")) << text.utf8();
    EXPECT_TRUE(text.view().ends_with(u"Instrument Automation Server")) << text.utf8();
}

TEST_F(UtilitiesTest, ComponentProgIDIsTheCoresRegisteredIdentifier) {
    Bstr progid;
    {
        // The registration lasts as long as this object. The inner block ends it, and the second
        // half of the test relies on that.
        LocalZetaClasses classes;
        ASSERT_EQ(classes.result(), S_OK);
        ASSERT_EQ(core->get_ComponentProgID(&progid), S_OK) << take_error().description.utf8();
        EXPECT_EQ(progid, u"NvlZeta.ZetaCore.1");
    }
    // Not registered at all (the tests' registry is empty).
    progid = Bstr(u"untouched");
    // Without a registration the lookup fails. The member puts its own message on the first line
    // and leaves the out value as it was.
    EXPECT_EQ(core->get_ComponentProgID(&progid), E_FAIL);
    const ErrorFields e = take_error();
    EXPECT_TRUE(e.description.view().starts_with(u"IUtilities::ComponentProgID (read) property failed\n"))
        << e.description.utf8();
    EXPECT_EQ(e.help_context, 38u);
    EXPECT_EQ(progid, u"untouched");
}

}  // namespace
}  // namespace zeta::server::testing
