// The core object's primitives, connection guard, device error test, long
// transfers, error reports (device clear, lower-level text, log forwarding), against
// a simulated analyzer and against scripted answers.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "analyzer_server/zeta_core.h"
#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"
#include "tests/analyzer_server/sim_fixture.h"
#include "tests/support/comma_locale.h"


namespace zeta::server {
namespace {

using namespace automation;
using testing::LogRecorder;
using testing::ProbeIO;
using testing::take_error;
using Op = ProbeIO::Op;

// The tests drive one core through two kinds of connection: connect() puts it on the simulated
// analyzer, whose received messages sent() returns, and connect_probed() puts a ProbeIO in between
// that can script answers, inject failures and count calls. A failing call leaves its error
// information pending, and take_error() fetches it, so a test takes it after an expected failure
// to read it or to keep it from colouring the next report. The out values are often preset to a
// marker, which shows whether a call wrote them.
class CoreTest : public testing::SimCoreTest {};

// ---- primitives against the instrument ----

TEST_F(CoreTest, PrimitivesTalkToTheInstrument) {
    connect(sim::config_for_model("K2602B", "A.03.05"));

    ASSERT_EQ(core->SendWithNoArg(u"SENS:FREQ:CENT 1.5E+09"), S_OK);
    // The simulator has to accept the command as well as receive it: the query below reads the new
    // centre back from its state.
    EXPECT_EQ(last_sent(), "SENS:FREQ:CENT 1.5E+09");
    double center = 0;
    ASSERT_EQ(core->QueryForDoubleResult(u"SENS:FREQ:CENT?", &center), S_OK);
    EXPECT_EQ(center, 1.5e9);

    // The command, one blank and the value travel as one message.
    clear_sent();
    ASSERT_EQ(core->SendWithLongArg(u"*ESE", 36), S_OK);
    EXPECT_EQ(sent(), std::vector<std::string>{"*ESE 36"});
    std::int32_t ese = 0;
    ASSERT_EQ(core->QueryForLongResult(u"*ESE?", &ese), S_OK);
    EXPECT_EQ(ese, 36);

    // Emptied again, because the check below compares the whole list of messages and not just the
    // last one.
    clear_sent();
    ASSERT_EQ(core->SendWithVariantArg(u"SENS:SWE:TIME", Variant(0.25)), S_OK);
    EXPECT_EQ(sent(), std::vector<std::string>{"SENS:SWE:TIME 0.25"});

    // The expected identity is put together from the simulator's own configuration, so the test
    // does not depend on its serial number or firmware text.
    const auto& c = instrument().config();
    const std::string identity = c.manufacturer + "," + c.model + "," + c.serial_number + "," + c.firmware;
    Bstr text;
    ASSERT_EQ(core->QueryForBstrResult(u"*IDN?", &text), S_OK);
    EXPECT_EQ(text.utf8(), identity);
    Variant raw;
    ASSERT_EQ(core->QueryForVariantResult(u"*IDN?", &raw), S_OK);
    ASSERT_EQ(raw.vt(), VT_BSTR);
    // The two query forms differ in the terminator: the string form strips the line end, while the
    // variant form hands over the answer as it was read, with its "\n".
    EXPECT_EQ(raw.as_bstr().utf8(), identity + "\n");

    // The format argument makes the core decode a binary block instead of a text. The message
    // first sets normal byte order and 32-bit reals, matching R4BE, and the result is an array of
    // 4-byte floats with one element for each of the 401 trace points.
    Variant trace;
    ASSERT_EQ(core->QueryForVariantResult(u":FORM:BORD NORM;:FORM:TRAC:DATA REAL,32;:TRACE:DATA? TRACE1", u"R4BE",
                                          &trace),
              S_OK)
        << take_error().description.utf8();
    ASSERT_EQ(trace.vt(), VT_ARRAY | VT_R4);
    EXPECT_EQ(trace.as_array()->size(), 401u);
}

// NumberCommand appends the value to the prefix with up to 15 significant digits and no trailing
// zeros. Large values stay in plain notation, as 26.5e9 gives 26500000000. The switch to an
// exponent lies between 0.00002, which stays plain, and 1e-6, which becomes 1E-06; printf's %G
// would already have written 2E-05 for the former.
TEST_F(CoreTest, NumbersInCommandsUseThePeriodAndFifteenDigits) {
    struct Case {
        double value;
        std::u16string_view text;
    };
    const Case cases[] = {
        {1.5e9, u"SENS:FREQ:STAR 1500000000"},  {-80e6, u"SENS:FREQ:STAR -80000000"},
        {0.00002, u"SENS:FREQ:STAR 0.00002"},   {1e-6, u"SENS:FREQ:STAR 1E-06"},
        {26.5e9, u"SENS:FREQ:STAR 26500000000"}, {1.23456789012345, u"SENS:FREQ:STAR 1.23456789012345"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CZetaCore::NumberCommand(u"SENS:FREQ:STAR ", c.value), c.text) << c.value;
}

// ---- answers turned into values ----

TEST_F(CoreTest, AnswerConversions) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);

    struct TextCase {
        std::string answer;
        const char16_t* expected;  // null: a null string
    };
    // Line ends before the text are skipped and the text stops at the next one, so
    // "\r\n\nWRIT\r\n" gives WRIT and "LOG\nLIN\n" gives only LOG. An answer with nothing but line
    // ends, or no characters, is a success with a null string.
    const TextCase texts[] = {
        {"12.5\n", u"12.5"}, {"\n", nullptr}, {"\r\n\nWRIT\r\n", u"WRIT"}, {"", nullptr}, {"LOG\nLIN\n", u"LOG"},
    };
    for (const TextCase& c : texts) {
        probe->answer(c.answer);
        // Preset so that the null cases prove the out string was overwritten and not merely left
        // empty.
        Bstr text(u"untouched");
        ASSERT_EQ(core->QueryForBstrResult(u"UNIT:POW?", &text), S_OK) << c.answer;
        EXPECT_EQ(text.is_null(), c.expected == nullptr) << c.answer;
        if (c.expected) {
            EXPECT_EQ(text.view(), c.expected) << c.answer;
        }
    }

    struct NumberCase {
        std::string answer;
        double expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The longest leading number counts and the rest is ignored: "  +2.5e-3V" gives 0.0025, "3e"
    // gives 3 because the exponent has no digits, and "1,5" gives 1 because the comma ends the
    // number. A text without a number reads as 0 and still succeeds, unlike in the integer query
    // further down. A value beyond the range of a double becomes an infinity with its sign.
    const NumberCase numbers[] = {
        {"1.5E9\n", 1.5e9},       {"-80000000\n", -80e6}, {"  +2.5e-3V\n", 0.0025}, {"abc\n", 0.0},
        {"", 0.0},                {".5\n", 0.5},          {"7.E1\n", 70.0},         {"1e999\n", inf},
        {"-1e999\n", -inf},       {"3e\n", 3.0},          {"1,5\n", 1.0},
    };
    for (const NumberCase& c : numbers) {
        probe->answer(c.answer);
        // Starts at -1, a value no case expects, so the 0.0 cases show that zero was really
        // stored.
        double value = -1;
        ASSERT_EQ(core->QueryForDoubleResult(u"SENS:FREQ:STAR?", &value), S_OK) << c.answer;
        EXPECT_EQ(value, c.expected) << c.answer;
    }

    // An explicit plus sign is accepted in an integer answer.
    probe->answer("+1\n");
    std::int32_t mode = 0;
    ASSERT_EQ(core->QueryForLongResult(u":INIT:CONT?", &mode), S_OK);
    EXPECT_EQ(mode, 1);

    // A text that is no number fails the integer query with its message; the out
    // value is left alone.
    probe->answer("ON\n");
    mode = 7;
    EXPECT_EQ(core->QueryForLongResult(u":INIT:CONT?", &mode), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(mode, 7);
    EXPECT_EQ(take_error().description.utf8().rfind("CZetaCore::QueryForLongResult() method failed", 0), 0u);

    // Each query went out once, as it was given.
    std::vector<std::string> expected(std::size(texts), "UNIT:POW?");
    // Five text cases, eleven number cases and two integer queries make 18 messages, compared in
    // the order they ran. A repeated or altered query would break the match even where its value
    // came out right.
    expected.insert(expected.end(), std::size(numbers), "SENS:FREQ:STAR?");
    expected.insert(expected.end(), 2, ":INIT:CONT?");
    EXPECT_EQ(probe->script_sent(), expected);
}

// ---- the process locale ----

TEST_F(CoreTest, CreatingACoreLeavesTheProcessLocaleAlone) {
    // Copied into a string, since the pointer setlocale returns may be overwritten by a later
    // call.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    auto another = make_object<CZetaCore>();
    EXPECT_EQ(std::setlocale(LC_NUMERIC, nullptr), before);
}

TEST_F(CoreTest, DoubleAnswersReadWithAPeriodUnderACommaLocale) {
    zeta::testing::CommaLocale comma;
    // Without a comma locale in force the test would prove nothing, so it is skipped and not
    // passed.
    if (!comma.enter()) GTEST_SKIP() << zeta::testing::CommaLocale::why();
    connect();
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    probe->answer("1.5E9\n");
    double value = 0;
    // The result is kept and checked only after the locale is back to "C", because a failing
    // ASSERT returns from the test at once.
    const HRESULT hr = core->QueryForDoubleResult(u"SENS:FREQ:STAR?", &value);
    std::setlocale(LC_ALL, "C");
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(value, 1.5e9);
    EXPECT_EQ(CZetaCore::NumberCommand(u"SENS:FREQ:CENT ", 2.5), u"SENS:FREQ:CENT 2.5");
}

// ---- failures of the primitives ----

TEST_F(CoreTest, EachPrimitiveReportsItsFixedMessageAndClearsTheDevice) {
    // One failure path: op is the I/O step made to fail while call runs, and message is the first
    // line the report must carry.
    struct Case {
        const char* message;
        Op op;
        std::function<HRESULT(CZetaCore&)> call;
    };
    // A command with an argument can fail while it is being written or when it is sent, and both
    // give the same message, hence the two SendWithLongArg rows. The query with a format fails in
    // Enter and the one without in Read, which shows that they fetch their answers by different
    // routes.
    const Case cases[] = {
        {"CZetaCore::SendWithNoArg() method failed", Op::Output, [](CZetaCore& c) { return c.SendWithNoArg(u"*CLS"); }},
        {"CZetaCore::SendWithLongArg() method failed", Op::Writer,
         [](CZetaCore& c) { return c.SendWithLongArg(u"*SAV", 3); }},
        {"CZetaCore::SendWithLongArg() method failed", Op::Output,
         [](CZetaCore& c) { return c.SendWithLongArg(u"*SAV", 3); }},
        {"CZetaCore::SendWithVariantArg() method failed", Op::Writer,
         [](CZetaCore& c) { return c.SendWithVariantArg(u"*RCL", Variant(4)); }},
        {"CZetaCore::QueryForLongResult() method failed", Op::Read,
         [](CZetaCore& c) {
             std::int32_t v = 0;
             return c.QueryForLongResult(u"*ESR?", &v);
         }},
        {"CZetaCore::QueryForDoubleResult() method failed", Op::Output,
         [](CZetaCore& c) {
             double v = 0;
             return c.QueryForDoubleResult(u"SENS:FREQ:STAR?", &v);
         }},
        {"CZetaCore::QueryForBstrResult() method failed", Op::Read,
         [](CZetaCore& c) {
             Bstr v;
             return c.QueryForBstrResult(u"UNIT:POW?", &v);
         }},
        {"CZetaCore::QueryForVariantResult() method failed", Op::Read,
         [](CZetaCore& c) {
             Variant v;
             return c.QueryForVariantResult(u"*IDN?", &v);
         }},
        {"CZetaCore::QueryForVariantResult() method failed", Op::Enter,
         [](CZetaCore& c) {
             Variant v;
             return c.QueryForVariantResult(u"*LRN?", u"I1", &v);
         }},
    };
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        probe->fail(c.op, io::NVLIO_E_TIMEOUT, u"Timeout occurred");
        // Counted afresh for each case, so the check at the end of the loop demands exactly one
        // device clear per failure.
        const int clears = probe->calls(Op::Clear);
        // The I/O layer's code comes back unchanged. Its text becomes the second line of the
        // description, under the primitive's fixed message, with help context 10 as the
        // primitives' common one.
        EXPECT_EQ(c.call(*core), io::NVLIO_E_TIMEOUT);
        const ErrorFields e = take_error();
        EXPECT_EQ(e.description.utf8(), std::string(c.message) + "\nTimeout occurred");
        EXPECT_EQ(e.help_context, 10u);
        EXPECT_EQ(e.help_file.view(), kZetaHelpFile);
        EXPECT_EQ(probe->calls(Op::Clear), clears + 1);
    }
}

// Nothing has been connected here, so the core has no I/O object at all. That differs from a
// closed connection, which gives another code and message in the raw members.
TEST_F(CoreTest, PrimitivesWithoutAnIOObjectFailCleanly) {
    EXPECT_EQ(core->SendWithNoArg(u"*CLS"), E_UNEXPECTED);
    EXPECT_EQ(take_error().description.utf8(),
              "CZetaCore::SendWithNoArg() method failed\nThere is no I/O automation server loaded");
    // Not zero, so a failing query that cleared its out value would be noticed.
    double v = 3;
    EXPECT_EQ(core->QueryForDoubleResult(u"SENS:FREQ:STAR?", &v), E_UNEXPECTED);
    EXPECT_EQ(v, 3);
    take_error();
    // A refused start must not mark a transfer as active, or a later end would try to restore a
    // timeout that was never raised.
    EXPECT_EQ(core->BeginLongTransfer(1000), E_UNEXPECTED);
    EXPECT_FALSE(core->long_transfer_active());
}

// ---- the connection guard and the raw I/O members ----

TEST_F(CoreTest, RawIOMembersNeedAConnection) {
    // Connecting first and then closing shows that Close() brings the guard back into force.
    connect();
    ASSERT_EQ(core->Close(), S_OK);
    // The list must be empty before the refused calls, so that the last check proves neither of
    // them reached the instrument.
    clear_sent();
    EXPECT_EQ(core->Output(Variant(u"*RST")), E_FAIL);
    ErrorFields e = take_error();
    EXPECT_EQ(e.description.view(), CZetaCore::kMsgNotConnected);
    // This report has no help topic: context 0 goes together with an empty help file.
    EXPECT_EQ(e.help_context, 0u);
    EXPECT_TRUE(e.help_file.empty());
    Variant result(u"untouched");
    EXPECT_EQ(core->Enter(&result, Bstr(u"K")), E_FAIL);
    EXPECT_EQ(take_error().description.view(), CZetaCore::kMsgNotConnected);
    EXPECT_EQ(result, Variant(u"untouched"));
    EXPECT_TRUE(sent().empty());
}

TEST_F(CoreTest, OutputAndEnterPassThroughAndReportWithTheirHelpContexts) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    ASSERT_EQ(core->Output(Variant(u"*IDN?")), S_OK);
    Variant answer;
    ASSERT_EQ(core->Enter(&answer, Bstr()), S_OK);  // no format: "K"
    ASSERT_EQ(answer.vt(), VT_BSTR);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // serial number and firmware that follow are left open.
    EXPECT_EQ(answer.as_bstr().utf8().rfind("Norvale Technologies,K2602B,", 0), 0u);

    // The raw members report under their interface names and with help contexts of their own, 14
    // for Output and 13 for Enter, where the primitives use 10.
    probe->fail(Op::Output);
    EXPECT_EQ(core->Output(Variant(u"*CLS")), io::NVLIO_E_FAILED);
    ErrorFields e = take_error();
    EXPECT_EQ(e.description.utf8(), "IZetaEZ::Output method failed\nInjected I/O failure");
    EXPECT_EQ(e.help_context, 14u);

    probe->fail(Op::Enter);
    EXPECT_EQ(core->Enter(&answer, Bstr(u"K")), io::NVLIO_E_FAILED);
    e = take_error();
    EXPECT_EQ(e.description.utf8(), "IZetaEZ::Enter method failed\nInjected I/O failure");
    EXPECT_EQ(e.help_context, 13u);
}

// ---- device errors ----

TEST_F(CoreTest, TestForDeviceErrorsDecodesTheEventStatusRegister) {
    // A register answer with the verdict and text expected from it.
    struct Case {
        std::string answer;  // empty: the query fails
        bool errors;
        std::u16string text;
    };
    const std::u16string lead = u"The following instrument device errors have been detected: ";
    // Four bits count as errors and are listed from the highest down: 32 Command, 16 Execution, 8
    // Device-Dependent, 4 Query. So 36 = 32 + 4 names Command and Query, and 60 = 32 + 16 + 8 + 4
    // names all four. 129 = 128 + 1 has only bits outside this group and reads as None, without
    // the leading sentence.
    const Case cases[] = {
        {"36\n", true, lead + u"\tCommand \tQuery "},
        {"129\n", false, u"\tNone"},
        {"0\n", false, u"\tNone"},
        {"60\n", true, lead + u"\tCommand \tExecution \tDevice-Dependent \tQuery "},
        {"+8\n", true, lead + u"\tDevice-Dependent "},
        {"", true, u"CZetaCore::TestForDeviceErrors() method failed"},
    };
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        if (c.answer.empty())
            probe->fail(Op::Read);
        else
            probe->answer(c.answer);
        // Preset to the opposite of the expected verdict, so the check fails if the call does not
        // write it.
        bool errors = !c.errors;
        Bstr text;
        // The call succeeds even when the register cannot be read. That case shows only in the
        // outputs, with errors set and the method's failure message as the text, so a caller must
        // look at the flag and not just at the result.
        EXPECT_EQ(core->TestForDeviceErrors(&errors, &text), S_OK);
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(text.view(), c.text);
        EXPECT_EQ(probe->script_sent().back(), "*ESR?");
        probe->end_script();
        // The failing read may leave error information behind; it is dropped before the next case.
        take_error();
    }
}

TEST_F(CoreTest, DetectDeviceErrorsEndsTheRawOutput) {
    connect();
    // Off: a command the instrument refuses still succeeds, and nothing more is sent.
    ASSERT_EQ(core->Output(Variant(u"FOO:BAR")), S_OK);
    EXPECT_EQ(sent(), std::vector<std::string>{"FOO:BAR"});

    // From here on Output reads the event status register after its command and fails if an error
    // bit is set, even though the transfer itself went well.
    ASSERT_EQ(core->put_DetectDeviceErrors(VARIANT_TRUE), S_OK);
    clear_sent();
    EXPECT_EQ(core->Output(Variant(u"FOO:BAR")), E_FAIL);
    const ErrorFields e = take_error();
    EXPECT_EQ(e.description.utf8(), "The following instrument device errors have been detected: \tCommand ");
    EXPECT_EQ(e.help_context, 47u);
    const std::vector<std::string> messages = sent();
    // Only the first two messages are pinned down: the command and then the register query. The
    // test allows more to follow.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "FOO:BAR");
    EXPECT_EQ(messages[1], "*ESR?");

    // The read of the register cleared it: a good command passes again.
    EXPECT_EQ(core->Output(Variant(u"*CLS")), S_OK);

    // An error pushed into the queue as the instrument's own firmware would.
    instrument().push_error(-222, "Data out of range");
    // The command is valid, yet it fails: the register still holds the execution error pushed
    // before it. With detection on, Output therefore reports errors that are already pending, not
    // just those its own command causes.
    EXPECT_EQ(core->Output(Variant(u"SENS:FREQ:CENT 1E9")), E_FAIL);
    EXPECT_EQ(take_error().description.utf8(),
              "The following instrument device errors have been detected: \tExecution ");
}

// ---- long transfers ----

TEST_F(CoreTest, LongTransferRaisesTheTimeoutAndEndPutsItBack) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    ASSERT_EQ(core->BeginLongTransfer(CZetaCore::kLongTransferExtra), S_OK);
    EXPECT_TRUE(core->long_transfer_active());
    // The timeout goes from 5000 to 65000, so this transfer adds 60000 to the value in force. The
    // old value has to be remembered for the end.
    EXPECT_EQ(probe->timeouts_put(), std::vector<std::int32_t>{65000});
    EXPECT_EQ(probe->calls(Op::PutBufferSize), 1);
    std::int32_t buffer = 0;
    // Read through inner(), the object behind the probe, to see the size that really arrived
    // there.
    ASSERT_EQ(probe->inner()->get_BufferSize(&buffer), S_OK);
    EXPECT_EQ(buffer, CZetaCore::kLongTransferBufferSize);

    ASSERT_EQ(core->EndLongTransfer(), S_OK);
    EXPECT_FALSE(core->long_transfer_active());
    // The probe's list grows with each put, so the raise is still in it, followed by the restore
    // to 5000.
    EXPECT_EQ(probe->timeouts_put(), (std::vector<std::int32_t>{65000, 5000}));
    // Ending again puts nothing; the buffer size stays.
    ASSERT_EQ(core->EndLongTransfer(), S_OK);
    EXPECT_EQ(probe->timeouts_put().size(), 2u);
    ASSERT_EQ(probe->inner()->get_BufferSize(&buffer), S_OK);
    EXPECT_EQ(buffer, CZetaCore::kLongTransferBufferSize);
}

// Because a report ends the transfer, a member that fails halfway can report and return without
// calling EndLongTransfer itself. Without this the raised timeout would stay in force for later
// calls.
TEST_F(CoreTest, AnyReportEndsALongTransfer) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);

    // A failing primitive inside the transfer.
    ASSERT_EQ(core->BeginLongTransfer(CZetaCore::kStateReadExtra), S_OK);
    probe->fail(Op::Read);
    Variant v;
    EXPECT_EQ(core->QueryForVariantResult(u"*LRN?", &v), io::NVLIO_E_FAILED);
    EXPECT_FALSE(core->long_transfer_active());
    // This transfer adds 5000 to the usual 5000, and the failing query's own report has already
    // put the old value back.
    EXPECT_EQ(probe->timeouts_put(), (std::vector<std::int32_t>{10000, 5000}));

    // A report of the member's own.
    ASSERT_EQ(core->BeginLongTransfer(CZetaCore::kLongTransferExtra), S_OK);
    // Here no I/O call failed: the report alone is enough to end the transfer.
    core->ReportErrorEx(u"IUtilities::SelfTest method failed", E_FAIL, 53);
    EXPECT_FALSE(core->long_transfer_active());
    EXPECT_EQ(probe->timeouts_put(), (std::vector<std::int32_t>{10000, 5000, 65000, 5000}));

    // A report outside a transfer leaves the timeout alone.
    core->ReportError(u"nothing raised", E_FAIL);
    // Still the four puts of the two transfers. With no transfer active there is no saved timeout
    // to restore.
    EXPECT_EQ(probe->timeouts_put().size(), 4u);
    take_error();
}

// ---- reports ----

TEST_F(CoreTest, EveryReportFormSendsADeviceClear) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    // The four forms differ in whether they append pending lower-level text and in whether they
    // take a help context. The device clear must not depend on either.
    const std::function<HRESULT()> reports[] = {
        [&] { return core->ReportError(u"m", E_FAIL); },
        [&] { return core->ReportException(u"m", E_FAIL); },
        [&] { return core->ReportErrorEx(u"m", E_FAIL, 5); },
        [&] { return core->ReportExceptionEx(u"m", E_FAIL, 5); },
    };
    for (std::size_t i = 0; i < std::size(reports); ++i) {
        const int clears = probe->calls(Op::Clear);
        EXPECT_EQ(reports[i](), E_FAIL) << i;
        EXPECT_EQ(probe->calls(Op::Clear), clears + 1) << i;
        take_error();
    }
}

TEST_F(CoreTest, TheDeviceClearDiscardsAnUnreadAnswer) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    // Shortened because the read at the end is expected to run into the timeout.
    ASSERT_EQ(probe->inner()->put_Timeout(200), S_OK);
    // Sent past the core and deliberately not read, so the identity is waiting in the instrument
    // when the report is made.
    ASSERT_EQ(probe->inner()->Output(Variant(u"*IDN?")), S_OK);
    core->ReportError(u"a read failed", E_FAIL);
    take_error();
    ComPtr<io::IResponse> response;
    // The timeout is the proof: had the clear not discarded the identity, this read would return
    // it, and the next real query would get the wrong answer.
    EXPECT_EQ(probe->inner()->Read(response.put()), io::NVLIO_E_TIMEOUT);
    take_error();
}

TEST_F(CoreTest, ReportResultsAndDescriptions) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);

    // A report never hands back the success code it was given here: S_OK is turned into
    // DISP_E_EXCEPTION, so a caller that returns the report's result still returns a failure.
    EXPECT_EQ(core->ReportError(u"zero code", S_OK), DISP_E_EXCEPTION);
    ErrorFields e = take_error();
    EXPECT_EQ(e.description.utf8(), "zero code");
    EXPECT_EQ(e.help_context, 10u);

    // Plants error information as a failing lower layer would. The exception form takes it up and
    // adds its text below the new message, while the help context comes from the argument and the
    // interface id of the lower layer is dropped.
    report_error(io::NVLIO_E_FAILED, io::IIO::iid, u"Probe", u"lower-level text");
    EXPECT_EQ(core->ReportExceptionEx(u"upper", io::NVLIO_E_FAILED, 33), io::NVLIO_E_FAILED);
    e = take_error();
    EXPECT_EQ(e.description.utf8(), "upper\nlower-level text");
    EXPECT_EQ(e.help_context, 33u);
    EXPECT_TRUE(e.iid.is_null());

    // A help context of 0 also leaves out the help file.
    EXPECT_EQ(core->ReportErrorEx(u"no help", E_UNEXPECTED, 0), E_UNEXPECTED);
    e = take_error();
    EXPECT_EQ(e.help_context, 0u);
    EXPECT_TRUE(e.help_file.empty());

    // Without pending information the exception form reads as the plain one.
    EXPECT_EQ(core->ReportException(u"alone", E_FAIL), E_FAIL);
    EXPECT_EQ(take_error().description.utf8(), "alone");
}

TEST_F(CoreTest, TheLowerLevelErrorSurvivesTheDeviceClearAndTheTimeoutRestore) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    // Has to come before the failures are set up, since starting a transfer puts the timeout as
    // well. Without an active transfer the report would have no timeout to restore and half the
    // test would be idle.
    ASSERT_EQ(core->BeginLongTransfer(100), S_OK);
    probe->fail(Op::Clear, io::NVLIO_E_FAILED, u"clear failed");
    probe->fail(Op::PutTimeout, io::NVLIO_E_FAILED, u"timeout refused");
    // Planted last, right before the report, as a failing read would leave it. The report must
    // fetch this text before its clean-up, because both clean-up steps now fail and could put
    // their own text in its place.
    report_error(io::NVLIO_E_TIMEOUT, io::IIO::iid, u"Probe", u"Timeout occurred");
    EXPECT_EQ(core->ReportException(u"CZetaCore::QueryForBstrResult() method failed", io::NVLIO_E_TIMEOUT),
              io::NVLIO_E_TIMEOUT);
    EXPECT_EQ(take_error().description.utf8(), "CZetaCore::QueryForBstrResult() method failed\nTimeout occurred");

    // And a clean-up failure never shows up as the lower-level error of a plain report.
    probe->fail(Op::Clear, io::NVLIO_E_FAILED, u"clear failed");
    // Nothing is pending when this report starts, so a second line could only come from the failed
    // clear.
    EXPECT_EQ(core->ReportException(u"own condition", E_FAIL), E_FAIL);
    EXPECT_EQ(take_error().description.utf8(), "own condition");
}

// ---- log forwarding ----

TEST_F(CoreTest, ReportsAreLoggedOnlyWhileLoggingIsOnAndABackPointerIsSet) {
    struct Case {
        bool logging;
        bool back_pointer;
        std::size_t entries;
    };
    // Both conditions are needed: of the four combinations only logging on with a back pointer
    // gives an entry.
    const Case cases[] = {{true, true, 1}, {false, true, 0}, {true, false, 0}, {false, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.logging) + " " + std::to_string(c.back_pointer));
        // A new recorder for each combination, so its entries count from zero.
        auto recorder = make_object<LogRecorder>();
        ASSERT_EQ(core->put_LogInterface(c.logging ? VARIANT_TRUE : VARIANT_FALSE), S_OK);
        ASSERT_EQ(core->_InstallEasy(c.back_pointer ? static_cast<IForwardWriteLog*>(recorder.get()) : nullptr), S_OK);
        // No I/O object is installed: the clear is skipped, the log still goes out.
        EXPECT_EQ(core->ReportErrorEx(CZetaCore::kMsgNotConnected, E_FAIL, 0), E_FAIL);
        ASSERT_EQ(recorder->entries.size(), c.entries);
        if (c.entries) {
            EXPECT_EQ(recorder->entries[0].source, u"CZetaCore::Core Server Object");
            EXPECT_EQ(recorder->entries[0].logging, 1);
            EXPECT_EQ(recorder->entries[0].message, CZetaCore::kMsgNotConnected);
        }
        // The caller sees the same error whether or not it was logged.
        EXPECT_EQ(take_error().description.view(), CZetaCore::kMsgNotConnected);
        // Removed while the recorder still exists, so the core does not carry a back pointer from
        // one round into the next.
        ASSERT_EQ(core->_InstallEasy(nullptr), S_OK);
    }
}

TEST_F(CoreTest, AFailingMemberLogsItsReport) {
    auto recorder = make_object<LogRecorder>();
    ASSERT_EQ(core->put_LogInterface(VARIANT_TRUE), S_OK);
    ASSERT_EQ(core->_InstallEasy(static_cast<IForwardWriteLog*>(recorder.get())), S_OK);
    // The core has no connection, so the guard refuses the call. The entry shows that a refusal
    // inside a member goes through the same logging as a direct report.
    EXPECT_EQ(core->Output(Variant(u"*RST")), E_FAIL);
    ASSERT_EQ(recorder->entries.size(), 1u);
    EXPECT_EQ(recorder->entries[0].message, CZetaCore::kMsgNotConnected);
    take_error();
    ASSERT_EQ(core->_InstallEasy(nullptr), S_OK);
}

TEST_F(CoreTest, AFailingLogIsReportedOnceAndNotLoggedAgain) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    auto recorder = make_object<LogRecorder>();
    recorder->fail_with = E_FAIL;
    ASSERT_EQ(core->put_LogInterface(VARIANT_TRUE), S_OK);
    ASSERT_EQ(core->_InstallEasy(static_cast<IForwardWriteLog*>(recorder.get())), S_OK);
    const int clears = probe->calls(Op::Clear);

    // The return value is still that of the original report, but the pending error information is
    // now about the log, with context 57 and the sink's text. The single entry shows that the
    // second report is not sent to the log; otherwise a sink that keeps failing would be called
    // over and over.
    EXPECT_EQ(core->ReportErrorEx(u"original", E_UNEXPECTED, 12), E_UNEXPECTED);
    EXPECT_EQ(recorder->entries.size(), 1u);
    const ErrorFields e = take_error();
    EXPECT_EQ(e.description.utf8(), "IZetaEZ::WriteLog method failed\nLog sink failed");
    EXPECT_EQ(e.help_context, 57u);
    EXPECT_EQ(probe->calls(Op::Clear), clears + 2);  // the original report and the log's

    // A back pointer that is no forwarder fails the same way.
    ASSERT_EQ(core->_InstallEasy(static_cast<io::IIO*>(probe.get())), S_OK);
    // No sink ran this time, so the description has no second line with a lower-level text.
    EXPECT_EQ(core->ReportError(u"original", E_FAIL), E_FAIL);
    EXPECT_EQ(take_error().description.utf8(), "IZetaEZ::WriteLog method failed");
    ASSERT_EQ(core->_InstallEasy(nullptr), S_OK);
}

// The sink succeeds here but leaves error information of its own. The report's information must be
// what stands at the end, so the log call cannot be allowed to have the last word.
TEST_F(CoreTest, ASinkLeavingErrorInformationDoesNotReplaceTheReport) {
    auto recorder = make_object<LogRecorder>();
    recorder->leave_error = true;
    ASSERT_EQ(core->put_LogInterface(VARIANT_TRUE), S_OK);
    ASSERT_EQ(core->_InstallEasy(static_cast<IForwardWriteLog*>(recorder.get())), S_OK);
    EXPECT_EQ(core->ReportErrorEx(u"what the caller must see", E_FAIL, 3), E_FAIL);
    EXPECT_EQ(recorder->entries.size(), 1u);
    EXPECT_EQ(take_error().description.utf8(), "what the caller must see");
    ASSERT_EQ(core->_InstallEasy(nullptr), S_OK);
}

}  // namespace
}  // namespace zeta::server
