// Traces of the core against a simulated analyzer: the commands, the shape of one
// trace and of all three (lower bounds 1, points by traces), values that match what
// the instrument holds, zero span, and the failures: not connected, no out value,
// broken blocks and a second or third block shorter than the first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "analyzer_server/zeta_core.h"
#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"
#include "tests/analyzer_server/sim_fixture.h"

namespace zeta::server {
namespace {

using namespace automation;
using testing::ProbeIO;
using testing::take_error;
using Op = ProbeIO::Op;

// Expected messages in this file are joined from these pieces, so the semicolons at their ends are
// part of what is compared. REAL,32 asks for four-byte floats, which is why the results are arrays
// of VT_R4.
constexpr const char* kFormat = ":FORM:BORD NORM;:FORM:TRAC:DATA REAL,32;";
// *WAI makes the instrument finish the sweep begun by :INIT:IMM before it runs the query behind
// it, so the values returned belong to the new sweep.
constexpr const char* kSweep = ":INIT:IMM;*WAI;";
// All three queries travel in one message, and this text ends with a semicolon while the query for
// a single trace does not.
constexpr const char* kAll = ":TRACE:DATA? TRACE1;DATA? TRACE2;DATA? TRACE3;";
// First line of the expected failure texts; a newline and the detail follow it.
constexpr const char* kQueryFailed = "CZetaCore::QueryForVariantResult() method failed";

// The values of a one-dimensional R4 array with lower bound 1.
std::vector<float> trace_values(const Variant& v) {
    EXPECT_EQ(v.vt(), VT_ARRAY | VT_R4);
    const SafeArray* a = v.as_array();
    // The EXPECT above records a wrong type but does not stop the helper, so this return keeps a
    // null array or another element type from being read as floats. The caller then gets an empty
    // vector.
    if (!a || v.vt() != (VT_ARRAY | VT_R4)) return {};
    EXPECT_EQ(a->dims(), 1u);
    EXPECT_EQ(a->lbound(1), 1);
    auto d = a->data<float>();
    // The values are copied, so the result stays valid after the Variant is gone.
    return std::vector<float>(d.begin(), d.end());
}

// Loads known values into a trace: "-10,-10.5,..." (the analyzer freezes it in VIEW).
std::string load_command(int trace, const std::vector<float>& values) {
    std::string command = ":TRAC TRACE" + std::to_string(trace);
    // Tests later compare the loaded values for exact equality, so this text has to bring back the
    // same float.
    for (float v : values) command += "," + format_r4_utf8(v);
    return command;
}

// Each value comes from its index instead of a running sum, so rounding does not build up: ramp(3,
// -90, 0.125) gives -90, -89.875, -89.75.
std::vector<float> ramp(std::size_t points, float first, float step) {
    std::vector<float> values(points);
    for (std::size_t i = 0; i < points; ++i) values[i] = first + step * static_cast<float>(i);
    return values;
}

// Tests call freeze() first for the point count and then load() to overwrite single traces. Both
// helpers end with clear_sent(), so a later look at sent() shows just what the test itself caused.
class TracesTest : public testing::SimCoreTest {
protected:
    // The analyzer's point count, and all three traces frozen in VIEW so that two
    // reads see the same data.
    std::int32_t freeze() {
        std::int32_t points = 0;
        // EXPECT is used because an ASSERT returns without a value, which a function with a result
        // cannot do. If the query fails, the test goes on with whatever points holds, 0 at the
        // start.
        EXPECT_EQ(core->GetSweepNumPoints(&points), S_OK) << take_error().description.utf8();
        Variant ignored;
        // A sweep is taken before the freeze, so the frozen traces hold measured data.
        EXPECT_EQ(core->GetTrace(1, VARIANT_TRUE, &ignored), S_OK) << take_error().description.utf8();
        EXPECT_EQ(core->Output(Variant(u":TRAC1:MODE VIEW;:TRAC2:MODE VIEW;:TRAC3:MODE VIEW")), S_OK);
        clear_sent();
        return points;
    }
    // An ASSERT that fails in here ends load() alone; the calling test runs on with the failure
    // recorded.
    void load(int trace, const std::vector<float>& values) {
        ASSERT_EQ(core->Output(Variant::from_utf8(load_command(trace, values))), S_OK)
            << take_error().description.utf8();
        clear_sent();
    }
};

// ---- one trace ----

TEST_F(TracesTest, CommandsAreOneMessageWithTheSweepOnlyForExactlyTrue) {
    connect();
    struct CommandCase {
        std::int16_t trace;
        VARIANT_BOOL new_trace;
        std::string expected;
    };
    // The third case passes 1, which is non-zero but not VARIANT_TRUE (-1), and expects no sweep.
    // A plain test for non-zero in the core would break it.
    const CommandCase cases[] = {
        {1, VARIANT_FALSE, std::string(kFormat) + ":TRACE:DATA? TRACE1"},
        {3, VARIANT_TRUE, std::string(kFormat) + kSweep + ":TRACE:DATA? TRACE3"},
        {2, 1, std::string(kFormat) + ":TRACE:DATA? TRACE2"},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.expected);
        clear_sent();
        Variant trace;
        ASSERT_EQ(core->GetTrace(c.trace, c.new_trace, &trace), S_OK) << take_error().description.utf8();
        // Comparing with a list of one entry also proves that format, sweep and query were not
        // split into several messages.
        EXPECT_EQ(sent(), std::vector<std::string>{c.expected});
    }
    clear_sent();
    Variant all;
    ASSERT_EQ(core->GetAllTraces(VARIANT_TRUE, &all), S_OK) << take_error().description.utf8();
    // The value -2 is non-zero too and must not sweep. The messages of both calls are then
    // compared together, in call order.
    ASSERT_EQ(core->GetAllTraces(-2, &all), S_OK) << take_error().description.utf8();
    EXPECT_EQ(sent(), (std::vector<std::string>{std::string(kFormat) + kSweep + kAll, std::string(kFormat) + kAll}));
}

TEST_F(TracesTest, OneTraceHasOneValuePerSweepPointFromIndexOne) {
    connect(sim::config_for_model("K2602B", "A.03.05"));
    ASSERT_EQ(core->Output(Variant(u":SWE:POIN 801")), S_OK);
    const std::int32_t points = freeze();
    ASSERT_EQ(points, 801);
    // Steps of 0.125 from -90 are exact in a float, ending at -90 + 800 * 0.125 = 10, so the
    // equality check below needs no tolerance.
    const std::vector<float> loaded = ramp(static_cast<std::size_t>(points), -90.0f, 0.125f);
    load(2, loaded);

    Variant trace = Variant::i4(7);  // replaced, whatever it held
    ASSERT_EQ(core->GetTrace(2, VARIANT_FALSE, &trace), S_OK) << take_error().description.utf8();
    ASSERT_EQ(trace.vt(), VT_ARRAY | VT_R4);
    EXPECT_EQ(trace.as_array()->ubound(1), points);
    EXPECT_EQ(trace_values(trace), loaded);
    float first = 0;
    Variant element;
    // Reading one element by index shows that index 1 is the first value, beyond what the reported
    // lower bound claims.
    ASSERT_EQ(trace.as_array()->get({1}, &element), S_OK);
    ASSERT_EQ(to_r4(element, &first), S_OK);
    EXPECT_EQ(first, -90.0f);
}

TEST_F(TracesTest, TwoReadsOfAFrozenTraceAgree) {
    connect();
    const std::int32_t points = freeze();
    Variant a, b;
    ASSERT_EQ(core->GetTrace(1, VARIANT_FALSE, &a), S_OK) << take_error().description.utf8();
    ASSERT_EQ(core->GetTrace(1, VARIANT_FALSE, &b), S_OK) << take_error().description.utf8();
    const std::vector<float> first = trace_values(a);
    // The size is checked because trace_values() returns an empty vector for a wrong type, and two
    // empty vectors would compare equal.
    EXPECT_EQ(first.size(), static_cast<std::size_t>(points));
    EXPECT_EQ(first, trace_values(b));
    // A swept trace, not a constant: the noise floor varies from point to point.
    EXPECT_NE(*std::min_element(first.begin(), first.end()), *std::max_element(first.begin(), first.end()));
}

TEST_F(TracesTest, ZeroSpanGivesATraceOfAsManyPoints) {
    connect(sim::config_for_model("K3040A", "A.03.03"));
    ASSERT_EQ(core->put_CenterFrequency(1e9), S_OK);
    ASSERT_EQ(core->put_SpanFrequency(0), S_OK);
    // Starting from -1 shows that the 0 checked below was written by the getter.
    double span = -1;
    ASSERT_EQ(core->get_SpanFrequency(&span), S_OK);
    ASSERT_EQ(span, 0);
    std::int32_t points = 0;
    ASSERT_EQ(core->GetSweepNumPoints(&points), S_OK);
    ASSERT_EQ(points, 601);
    Variant trace;
    // VARIANT_TRUE takes a fresh sweep after the span change, so the values are not left over from
    // the earlier span.
    ASSERT_EQ(core->GetTrace(1, VARIANT_TRUE, &trace), S_OK) << take_error().description.utf8();
    const std::vector<float> values = trace_values(trace);
    EXPECT_EQ(values.size(), 601u);
    for (float v : values) ASSERT_TRUE(std::isfinite(v));
}

// ---- all traces ----

TEST_F(TracesTest, AllTracesArePointsByThreeAndMatchTheSingleReads) {
    connect();
    const std::int32_t points = freeze();
    // The two ramps differ in start and slope, and trace 1 keeps its swept data, so swapped
    // columns or exchanged dimensions would show in the comparison below.
    const std::vector<float> second = ramp(static_cast<std::size_t>(points), -50.0f, -0.25f);
    const std::vector<float> third = ramp(static_cast<std::size_t>(points), 10.0f, -0.5f);
    load(2, second);
    load(3, third);

    Variant all = Variant::i4(7);
    ASSERT_EQ(core->GetAllTraces(VARIANT_FALSE, &all), S_OK) << take_error().description.utf8();
    ASSERT_EQ(all.vt(), VT_ARRAY | VT_R4);
    // The reference points into the array owned by all, so all must not be reassigned while a is
    // in use.
    const SafeArray& a = *all.as_array();
    ASSERT_EQ(a.dims(), 2u);
    EXPECT_EQ(a.lbound(1), 1);
    EXPECT_EQ(a.ubound(1), points);
    EXPECT_EQ(a.lbound(2), 1);
    EXPECT_EQ(a.ubound(2), 3);

    // The first dimension is the point and the second the trace, so element {i, t} must equal
    // value i of GetTrace(t).
    for (std::int16_t t = 1; t <= 3; ++t) {
        SCOPED_TRACE(t);
        Variant one;
        ASSERT_EQ(core->GetTrace(t, VARIANT_FALSE, &one), S_OK) << take_error().description.utf8();
        const std::vector<float> expected = trace_values(one);
        // This guards the indexing below, since expected would be empty if the single read had the
        // wrong type.
        ASSERT_EQ(expected.size(), static_cast<std::size_t>(points));
        for (std::int32_t i = 1; i <= points; ++i) {
            Variant element;
            ASSERT_EQ(a.get({i, t}, &element), S_OK);
            // Array indexes start at 1 and vector indexes at 0, hence i - 1.
            ASSERT_EQ(element.as_r4(), expected[static_cast<std::size_t>(i - 1)]) << "point " << i;
        }
    }
    Variant element;
    // The loop compares two reads with each other; these elements are compared with what was
    // loaded, so an error common to both reads would still be found.
    ASSERT_EQ(a.get({1, 2}, &element), S_OK);
    EXPECT_EQ(element.as_r4(), -50.0f);
    ASSERT_EQ(a.get({points, 3}, &element), S_OK);
    EXPECT_EQ(element.as_r4(), third.back());
}

TEST_F(TracesTest, AShortSecondOrThirdBlockFailsAndNamesTheBlock) {
    for (int short_trace : {2, 3}) {
        SCOPED_TRACE(short_trace);
        // Each pass connects and freezes again. The second pass needs trace 2 back at full length,
        // since the message it expects names trace 3.
        connect();
        const std::int32_t points = freeze();
        load(short_trace, {-1.0f, -2.0f, -3.0f});

        Variant all = Variant::i4(7);
        EXPECT_EQ(core->GetAllTraces(VARIANT_FALSE, &all), E_FAIL);
        const ErrorFields e = take_error();
        // With trace 2 short and 601 points in trace 1, the second line reads "The block of trace
        // 2 holds 3 points, fewer than the 601 points of trace 1".
        EXPECT_EQ(e.description.utf8(), std::string(kQueryFailed) + "\nThe block of trace " +
                                            std::to_string(short_trace) + " holds 3 points, fewer than the " +
                                            std::to_string(points) + " points of trace 1");
        // The failed call must not leave a half-filled array: the I4 put in before is still there.
        EXPECT_EQ(all.vt(), VT_I4);
    }
}

TEST_F(TracesTest, ALongerBlockIsCutToThePointsOfTheFirst) {
    connect();
    const std::int32_t points = freeze();
    const std::vector<float> longer = ramp(static_cast<std::size_t>(points) + 50, -70.0f, 0.01f);
    load(3, longer);
    Variant all;
    ASSERT_EQ(core->GetAllTraces(VARIANT_FALSE, &all), S_OK) << take_error().description.utf8();
    EXPECT_EQ(all.as_array()->ubound(1), points);
    Variant element;
    ASSERT_EQ(all.as_array()->get({points, 3}, &element), S_OK);
    // The surplus is dropped from the end without shifting or resampling: with 601 points, element
    // {601, 3} is longer[600].
    EXPECT_EQ(element.as_r4(), longer[static_cast<std::size_t>(points - 1)]);
}

// ---- failures ----

TEST_F(TracesTest, NotConnectedSendsNothingAndLeavesTheOutValue) {
    // An instrument is present but connect() is not called, so sent() can show that the refused
    // calls reached nothing.
    add_instrument();
    Variant trace = Variant::i4(7);
    EXPECT_EQ(core->GetTrace(1, VARIANT_FALSE, &trace), E_FAIL);
    EXPECT_EQ(take_error().description.utf8(), utf16_to_utf8(CZetaCore::kMsgNotConnected));
    EXPECT_EQ(core->GetAllTraces(VARIANT_FALSE, &trace), E_FAIL);
    EXPECT_EQ(take_error().description.utf8(), utf16_to_utf8(CZetaCore::kMsgNotConnected));
    // One Variant serves both calls, so this covers GetTrace and GetAllTraces together.
    EXPECT_EQ(trace.vt(), VT_I4);
    EXPECT_TRUE(sent().empty());
}

TEST_F(TracesTest, ANullOutValueIsAnInvalidArgumentWithoutErrorInformation) {
    connect();
    EXPECT_EQ(core->GetTrace(1, VARIANT_FALSE, nullptr), E_INVALIDARG);
    EXPECT_EQ(core->GetAllTraces(VARIANT_FALSE, nullptr), E_INVALIDARG);
    // A null out pointer returns its code alone; the other failures tested here also leave a
    // description behind.
    EXPECT_FALSE(take_error_info());
    EXPECT_TRUE(sent().empty());
}

TEST_F(TracesTest, BrokenBlocksFailWithTheQueryMessageAndLeaveTheOutValue) {
    connect();
    sim::Faults faults;
    faults.malformed_blocks = true;
    instrument().set_faults(faults);
    // Set directly on the I/O object and kept short, so a read waiting for the rest of a broken
    // block ends after half a second.
    ASSERT_EQ(core->io()->put_Timeout(500), S_OK);

    Variant trace = Variant::i4(7);
    // Any failure code will do here; what is fixed is the first line of the description.
    EXPECT_TRUE(failed(core->GetTrace(1, VARIANT_FALSE, &trace)));
    std::string description = take_error().description.utf8();
    // One character more than the message is compared, so the newline before the detail is checked
    // while the detail itself stays open.
    EXPECT_EQ(description.substr(0, std::string(kQueryFailed).size() + 1), std::string(kQueryFailed) + "\n");
    EXPECT_EQ(trace.vt(), VT_I4);

    EXPECT_TRUE(failed(core->GetAllTraces(VARIANT_FALSE, &trace)));
    description = take_error().description.utf8();
    EXPECT_EQ(description.substr(0, std::string(kQueryFailed).size() + 1), std::string(kQueryFailed) + "\n");
    EXPECT_EQ(trace.vt(), VT_I4);

    // After the device clears of the reports, good blocks read again.
    instrument().set_faults({});
    EXPECT_EQ(core->GetAllTraces(VARIANT_FALSE, &trace), S_OK) << take_error().description.utf8();
}

TEST_F(TracesTest, IOFailuresAreReportedWithTheLowerLevelTextAndADeviceClear) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    struct FailCase {
        Op op;
        bool all;
    };
    // The table expects GetTrace to fetch its block through Enter and GetAllTraces through Read,
    // while both send through Output. Changing the I/O call behind either member means changing
    // its row.
    for (const FailCase c : {FailCase{Op::Enter, false}, FailCase{Op::Output, false}, FailCase{Op::Read, true},
                             FailCase{Op::Output, true}}) {
        SCOPED_TRACE(static_cast<int>(c.op));
        probe->fail(c.op, io::NVLIO_E_FAILED, u"Injected I/O failure");
        // The same probe serves all four cases, so its count keeps growing. Taking it before the
        // call lets the check below ask for exactly one more clear.
        const int clears = probe->calls(Op::Clear);
        Variant trace = Variant::i4(7);
        const HRESULT hr = c.all ? core->GetAllTraces(VARIANT_FALSE, &trace) : core->GetTrace(2, VARIANT_FALSE, &trace);
        EXPECT_EQ(hr, io::NVLIO_E_FAILED);
        EXPECT_EQ(take_error().description.utf8(), std::string(kQueryFailed) + "\nInjected I/O failure");
        EXPECT_EQ(probe->calls(Op::Clear), clears + 1);
        EXPECT_EQ(trace.vt(), VT_I4);
    }
}

}  // namespace
}  // namespace zeta::server
