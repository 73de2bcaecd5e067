// Measurement settings of the core against a simulated analyzer: range checks at both
// ends of every limit, the span rule, the limits that options change, range checking
// off, sweep points by firmware, the instrument clock, the gets, and failing
// primitives (the member returns the failure and leaves its out value alone).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "analyzer_server/zeta_core.h"
#include "platform/automation/convert.h"
#include "platform/automation/date.h"
#include "platform/automation/error_info.h"
#include "platform/io_library/response.h"
#include "tests/analyzer_server/sim_fixture.h"

namespace zeta::server {
namespace {

using namespace automation;
using testing::ProbeIO;
using testing::take_error;
using Op = ProbeIO::Op;

constexpr double kInf = std::numeric_limits<double>::infinity();

std::string utf8(std::u16string_view s) { return utf16_to_utf8(s); }
// The closest double under v, so a limit is tested without any gap: below(100) is about
// 99.99999999999999, and below(0) is the smallest negative subnormal, not zero.
double below(double v) { return std::nextafter(v, -kInf); }
// The closest double over v. A limit that accepts v and refuses above(v) includes its end point
// and nothing beyond it.
double above(double v) { return std::nextafter(v, kInf); }

using Put = HRESULT (CZetaCore::*)(double);
using GetDouble = HRESULT (CZetaCore::*)(double*);

// One writable setting: its setter, the command text that must go before the number, and the help
// context reported when a value is refused. The keyword ends in a space because the number is
// appended directly.
struct Writable {
    const char* name;
    Put put;
    const char* keyword;
    std::uint32_t help;
};

// The rows are named objects because the cases point to them, and the model test below recognises
// the span by its address. A copy of kSpan would not compare equal there.
const Writable kStart{"StartFrequency", &CZetaCore::put_StartFrequency, "SENS:FREQ:STAR ", 24};
const Writable kStop{"StopFrequency", &CZetaCore::put_StopFrequency, "SENS:FREQ:STOP ", 25};
const Writable kCenter{"CenterFrequency", &CZetaCore::put_CenterFrequency, "SENS:FREQ:CENT ", 26};
const Writable kSpan{"SpanFrequency", &CZetaCore::put_SpanFrequency, "SENS:FREQ:SPAN ", 27};
const Writable kAttenuation{"InputAttenuation", &CZetaCore::put_InputAttenuation, "SENS:POW:RF:ATT ", 28};
const Writable kReference{"ReferenceLevel", &CZetaCore::put_ReferenceLevel, "DISP:WIND:TRAC:Y:RLEV ", 29};
const Writable kSweepTime{"SweepTime", &CZetaCore::put_SweepTime, "SENS:SWE:TIME ", 30};
const Writable kVideo{"VideoBandwidth", &CZetaCore::put_VideoBandwidth, "SENS:BAND:VID ", 31};
const Writable kResolution{"ResolutionBandwidth", &CZetaCore::put_ResolutionBandwidth, "SENS:BAND:RES ", 32};

// One value for one setting and whether the server must take it. The setting is held by pointer,
// so it must outlive the case; the rows above have static storage.
struct Case {
    const Writable* setting;
    double value;
    bool accepted;
};

std::string describe(const Case& c) { return std::string(c.setting->name) + " = " + format_r8_utf8(c.value); }

class SettingsTest : public testing::SimCoreTest {
protected:
    // An accepted value reaches the instrument as keyword + number, alone; a rejected
    // one fails with the not-legal report and the row's help context, sending nothing.
    void check(const Case& c) {
        // The helper runs for hundreds of cases, so the trace is what tells which setting and
        // value failed.
        SCOPED_TRACE(describe(c));
        // Clears what earlier cases sent, so that the comparison also catches an extra command
        // sent next to the expected one.
        clear_sent();
        // Calls the setter through its member pointer; the inner parentheses reach the object
        // behind the smart pointer first.
        const HRESULT hr = ((*core).*(c.setting->put))(c.value);
        if (c.accepted) {
            ASSERT_EQ(hr, S_OK) << take_error().description.utf8();
            // The expected number is built with the library's own formatter, so this checks that
            // the value arrives unchanged: a span of 100 must give "SENS:FREQ:SPAN 100" and no
            // second message.
            EXPECT_EQ(sent(), std::vector<std::string>{c.setting->keyword + format_r8_utf8(c.value)});
        } else {
            // ASSERT leaves only this helper, so the remaining cases of a list still run after a
            // failure.
            ASSERT_EQ(hr, E_FAIL);
            const ErrorFields e = take_error();
            EXPECT_EQ(e.description.utf8(), utf8(CZetaCore::kMsgNotLegal));
            // The description is the same for every setting, so the help context is what shows
            // which one was refused.
            EXPECT_EQ(e.help_context, c.setting->help);
            EXPECT_EQ(e.help_file.utf8(), "ZetaServer.hlp");
            EXPECT_TRUE(sent().empty());
        }
    }
    void check_all(const std::vector<Case>& cases) {
        for (const Case& c : cases) check(c);
    }
};

// ---- range checks ----

TEST_F(SettingsTest, LimitsOfAModelWithoutOptionsIncludeTheirEndPoints) {
    connect(sim::config_for_model("K2601B"));
    // Each end point is paired with a value beyond it, in most pairs the very next double. That
    // catches both a strict comparison in place of an inclusive one and a limit that is slightly
    // off. The video bandwidth is checked here too, though the model table has no column for it.
    check_all({
        {&kStart, -80e6, true},        {&kStart, below(-80e6), false},  {&kStart, 1.58e9, true},
        {&kStart, above(1.58e9), false}, {&kStop, -80e6, true},         {&kStop, below(-80e6), false},
        {&kStop, 1.58e9, true},        {&kStop, 1.6e9, false},          {&kCenter, -80e6, true},
        {&kCenter, -81e6, false},      {&kCenter, 1.58e9, true},        {&kCenter, above(1.58e9), false},
        {&kAttenuation, 0, true},      {&kAttenuation, below(0), false}, {&kAttenuation, 60, true},
        {&kAttenuation, above(60), false}, {&kReference, -327.6, true}, {&kReference, below(-327.6), false},
        {&kReference, 50, true},       {&kReference, above(50), false}, {&kSweepTime, 0.005, true},
        {&kSweepTime, below(0.005), false}, {&kSweepTime, 2000, true},  {&kSweepTime, above(2000), false},
        {&kVideo, 1, true},            {&kVideo, below(1), false},      {&kVideo, 3e6, true},
        {&kVideo, above(3e6), false},  {&kResolution, 1000, true},      {&kResolution, below(1000), false},
        {&kResolution, 5e6, true},     {&kResolution, above(5e6), false},
    });
}

// Every row of the model table, every limit at both ends, against the table as the
// analyzer's documentation gives it: a wrong figure in any row is caught.
struct ModelRow {
    // Kept apart from the server's own ModelLimits on purpose: the expected figures must not be
    // read from the table under test.
    const char* model;
    double min_frequency, max_frequency, min_attenuation, max_attenuation, min_rbw, max_rbw, min_sweep, max_sweep,
        min_reference, max_reference;
};
// The order matters as well as the figures. Rows are compared by position with the server's table,
// and a model's position is also what find_model returns, so a new model has to be added here at
// the same place.
constexpr ModelRow kModelTable[] = {
    {"K2601B", -80e6, 1.58e9, 0, 60, 1000, 5e6, 0.005, 2000, -327.6, 50},
    {"K2602B", -80e6, 3.1e9, 0, 75, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {"K2604B", -80e6, 6.78e9, 0, 75, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {"K2605B", -80e6, 13.3e9, 0, 75, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {"K2607B", -80e6, 27e9, 0, 65, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {"K2801A", -80e6, 1.58e9, 0, 60, 1000, 5e6, 0.005, 2000, -327.6, 50},
    {"K2802A", -80e6, 3.1e9, 0, 75, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {"K2803A", -80e6, 6.78e9, 0, 75, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {"K2804A", -80e6, 13.3e9, 0, 75, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {"K2805A", -80e6, 27e9, 0, 65, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {"K2603B", -80e6, 3.1e9, 0, 75, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {"K2608B", -80e6, 27e9, 0, 65, 1000, 5e6, 0.005, 2000, -327.6, 55},
    {"K2611B", -80e6, 1.58e9, 0, 60, 1000, 5e6, 0.005, 2000, -327.6, 50},
    {"K3040A", 3, 26.5e9, 0, 70, 1000, 5e6, 0.005, 2000, -327.6, 55},
};

TEST(ModelTable, EveryRowHoldsTheDocumentedLimitsInOrder) {
    const auto rows = supported_models();
    // Must stop the test on a mismatch, since the loop indexes both tables with the same i.
    ASSERT_EQ(rows.size(), std::size(kModelTable));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ModelRow& want = kModelTable[i];
        const ModelLimits& got = rows[i];
        SCOPED_TRACE(want.model);
        EXPECT_EQ(utf8(got.name), want.model);
        // Looking a row's name up must lead back to that row. A duplicate name would give the
        // index of one of the two rows and fail for the other.
        EXPECT_EQ(find_model(got.name), static_cast<std::int16_t>(i));
        // Exact equality is right for these doubles: both sides come from written constants, with
        // no arithmetic between them.
        EXPECT_EQ(got.min_frequency, want.min_frequency);
        EXPECT_EQ(got.max_frequency, want.max_frequency);
        EXPECT_EQ(got.min_attenuation, want.min_attenuation);
        EXPECT_EQ(got.max_attenuation, want.max_attenuation);
        EXPECT_EQ(got.min_resolution_bandwidth, want.min_rbw);
        EXPECT_EQ(got.max_resolution_bandwidth, want.max_rbw);
        EXPECT_EQ(got.min_sweep_time, want.min_sweep);
        EXPECT_EQ(got.max_sweep_time, want.max_sweep);
        EXPECT_EQ(got.min_reference_level, want.min_reference);
        EXPECT_EQ(got.max_reference_level, want.max_reference);
    }
}

// The same rows through the server: each model's analyzer takes every limit's end
// points and refuses the next value past each.
TEST_F(SettingsTest, EveryModelsLimitsHoldAtBothEnds) {
    for (const ModelRow& row : kModelTable) {
        SCOPED_TRACE(row.model);
        // Connecting is what selects the limits, so every row needs its own simulated analyzer and
        // a new connection.
        connect(sim::config_for_model(row.model));
        // The span has no columns of its own: its lower end is the fixed 100 and its upper end the
        // model's maximum frequency, for example 1.58e9 for a K2601B.
        const struct {
            const Writable* setting;
            double min, max;
        } limits[] = {
            {&kStart, row.min_frequency, row.max_frequency},   {&kStop, row.min_frequency, row.max_frequency},
            {&kCenter, row.min_frequency, row.max_frequency},  {&kAttenuation, row.min_attenuation, row.max_attenuation},
            {&kResolution, row.min_rbw, row.max_rbw},         {&kSweepTime, row.min_sweep, row.max_sweep},
            {&kReference, row.min_reference, row.max_reference}, {&kSpan, 100, row.max_frequency},
        };
        for (const auto& l : limits) {
            check({l.setting, l.min, true});
            check({l.setting, below(l.min), l.setting == &kSpan && below(l.min) == 0});
            check({l.setting, l.max, true});
            check({l.setting, above(l.max), false});
        }
        // Ends the connection before the next model's analyzer is connected, so no limits or
        // messages carry over between rows.
        core->Close();
    }
}

TEST_F(SettingsTest, LimitsFollowTheConnectedModel) {
    // A higher frequency range, a lower limit of 3 Hz, another attenuator and
    // reference level range.
    connect(sim::config_for_model("K3040A"));
    // The values are chosen so that the limits of another model would give the wrong result: -80e6
    // is legal for every other row of the table but not here, and a centre of 1.58e9 + 1 lies just
    // past the K2601B's range. The video bandwidth ends at 3e6 as before, since it does not depend
    // on the model.
    check_all({
        {&kStart, 3, true},           {&kStart, below(3), false},       {&kStart, -80e6, false},
        {&kStop, 26.5e9, true},       {&kStop, above(26.5e9), false},   {&kCenter, 1.58e9 + 1, true},
        {&kAttenuation, 70, true},    {&kAttenuation, above(70), false}, {&kReference, 55, true},
        {&kReference, above(55), false}, {&kSpan, 26.5e9, true},        {&kSpan, above(26.5e9), false},
        {&kVideo, 3e6, true},         {&kVideo, above(3e6), false},
    });
}

TEST_F(SettingsTest, SpanIsZeroOrFromOneHundredHertzToTheMaximumFrequency) {
    connect(sim::config_for_model("K2601B"));
    // The legal spans are a single point and a range: 0 is accepted, everything between 0 and 100
    // is refused, and 100 up to the maximum frequency is accepted. Negative zero compares equal to
    // zero and passes, while -100 shows that the check does not use the magnitude.
    check_all({
        {&kSpan, 0, true},
        {&kSpan, -0.0, true},
        {&kSpan, 50, false},
        {&kSpan, below(100), false},
        {&kSpan, 100, true},
        {&kSpan, 1.58e9, true},
        {&kSpan, above(1.58e9), false},
        {&kSpan, -100, false},
        {&kSpan, -kInf, false},
        {&kSpan, kInf, false},
    });
}

TEST_F(SettingsTest, AnyReportedOptionLowersTheMinimumBandwidthAndSweepTime) {
    // The firmware and the option list are part of the simulated identity, so the option has to be
    // given before connecting.
    connect(sim::config_for_model("K2602B", "A.03.05", {"NBW"}));
    // Without this check a simulator that reported no option would make the lower limits below
    // fail for the wrong reason.
    ASSERT_NE(core->option_set(), 0u);
    // The K2602B's lower limits drop from 1000 to 10 for the resolution bandwidth and from 0.005
    // to 0.00002 for the sweep time. The upper limits of 5e6 and 2000 stay, as the refused values
    // just past them show.
    check_all({
        {&kResolution, 10, true},
        {&kResolution, below(10), false},
        {&kResolution, 100, true},
        {&kResolution, 5e6, true},
        {&kResolution, above(5e6), false},
        {&kSweepTime, 0.00002, true},
        {&kSweepTime, below(0.00002), false},
        {&kSweepTime, 2000, true},
        {&kSweepTime, above(2000), false},
        // Options change nothing else.
        {&kVideo, below(1), false},
        {&kAttenuation, above(75), false},
    });
}

TEST_F(SettingsTest, OptionsOutsideTheTableLeaveTheTableLimits) {
    connect(sim::config_for_model("K2602B", "A.03.05", {"XYZ"}));
    // The analyzer does report an option, but one the server does not know, so no bit is set and
    // the relaxed limits must not apply.
    ASSERT_EQ(core->option_set(), 0u);
    // 100 and 0.004 would both be legal with a known option; here they lie under the table's 1000
    // and 0.005.
    check_all({{&kResolution, 100, false}, {&kResolution, 1000, true}, {&kSweepTime, 0.004, false}});
}

TEST_F(SettingsTest, ANumberThatIsNoNumberFailsEveryCheckButTheSpans) {
    connect(sim::config_for_model("K2601B"));
    // Every ordered comparison with NaN is false. A check that asks whether a value lies inside
    // the range therefore refuses it, while one that asks whether it lies outside lets it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Writable* w : {&kStart, &kStop, &kCenter, &kAttenuation, &kReference, &kSweepTime, &kVideo,
                              &kResolution})
        check({w, nan, false});
    // The span fails only a value known to be too small or too large.
    clear_sent();
    EXPECT_EQ(core->put_SpanFrequency(nan), S_OK);
    // The value goes out as the text "NaN", so what becomes of it is left to the instrument.
    EXPECT_EQ(sent(), std::vector<std::string>{"SENS:FREQ:SPAN NaN"});
}

TEST_F(SettingsTest, RangeCheckingOffSendsEveryValueUnchanged) {
    connect(sim::config_for_model("K2601B"));
    // Set after connecting: the switch acts on the checks of later calls and needs no new
    // connection.
    ASSERT_EQ(core->put_RangeChecking(VARIANT_FALSE), S_OK);
    // Each value is one that the K2601B's limits or the fixed ones would refuse, such as a span of
    // 50 inside the gap between 0 and 100.
    check_all({
        {&kSpan, 50, true},
        {&kStart, -1e9, true},
        {&kVideo, 1e7, true},
        {&kResolution, 1, true},
        {&kAttenuation, 100, true},
    });
    // The trace number is not a range check: it fails all the same.
    Bstr mode(u"untouched");
    EXPECT_EQ(core->get_TraceMode(0, &mode), E_FAIL);
    EXPECT_EQ(take_error().help_context, 35u);
    // The out value must survive a refused call, so a caller's variable is not cleared on failure.
    EXPECT_EQ(mode, u"untouched");

    ASSERT_EQ(core->put_RangeChecking(VARIANT_TRUE), S_OK);
    // The same span of 50 that was accepted a moment ago is refused again, so the switch works in
    // both directions on one connection.
    check({&kSpan, 50, false});
}

TEST_F(SettingsTest, AnUnsupportedModelHasNoTableLimitsButTheFixedOnes) {
    connect(sim::config_for_model("K9999Z"));
    // A null model is the normal state for an analyzer that is not in the table. The connection
    // itself succeeds, and code that uses the model's limits has to allow for the null.
    ASSERT_EQ(core->connected_model(), nullptr);
    // Limits that come from the table fall away, so a start of -1e12 and a span of 1e15 are sent.
    // The fixed ones remain: the span's lower end of 100 and the video bandwidth's upper end of
    // 3e6.
    check_all({
        {&kStart, -1e12, true},
        {&kResolution, 0.5, true},
        {&kSpan, 1e15, true},
        {&kSpan, 50, false},
        {&kVideo, above(3e6), false},
    });
}

// ---- not connected ----

TEST_F(SettingsTest, EveryMemberNeedsAConnectionAndSendsNothingWithout) {
    // Adds an analyzer without connecting to it, so its message list can show that none of the
    // members reached it.
    add_instrument();
    // The out values start with recognisable contents. They are checked once after the loop, which
    // covers all the members that share them.
    double number = 7;
    Bstr text(u"untouched");
    std::int32_t points = 7;
    NvlZeta_SweepMode mode = NvlZeta_SweepMode_Continuous;
    Variant when = Variant::i4(7);
    // The calls are lambdas because the members differ in signature. They capture by reference, so
    // each writes to the very variables checked at the end.
    const std::vector<std::pair<const char*, std::function<HRESULT()>>> members = {
        {"put_StartFrequency", [&] { return core->put_StartFrequency(1e9); }},
        {"get_StartFrequency", [&] { return core->get_StartFrequency(&number); }},
        {"put_SpanFrequency", [&] { return core->put_SpanFrequency(0); }},
        {"get_ResolutionBandwidth", [&] { return core->get_ResolutionBandwidth(&number); }},
        {"get_ScalePerDivision", [&] { return core->get_ScalePerDivision(&number); }},
        {"get_UnitsOfMeasure", [&] { return core->get_UnitsOfMeasure(&text); }},
        {"get_ScaleType", [&] { return core->get_ScaleType(&text); }},
        {"get_InstrumentConfiguration", [&] { return core->get_InstrumentConfiguration(&text); }},
        {"get_TraceMode", [&] { return core->get_TraceMode(1, &text); }},
        {"get_TraceMode(9)", [&] { return core->get_TraceMode(9, &text); }},
        {"get_SweepMode", [&] { return core->get_SweepMode(&mode); }},
        {"GetSweepNumPoints", [&] { return core->GetSweepNumPoints(&points); }},
        {"GetInstrumentDateTime", [&] { return core->GetInstrumentDateTime(&when); }},
    };
    for (const auto& [name, call] : members) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(), E_FAIL);
        const ErrorFields e = take_error();
        EXPECT_EQ(e.description.utf8(), utf8(CZetaCore::kMsgNotConnected));
        // Context 0 for every row, also for trace number 9. With a connection that number would
        // give context 35, so the connection is tested before the argument.
        EXPECT_EQ(e.help_context, 0u);
    }
    EXPECT_EQ(number, 7);
    EXPECT_EQ(text, u"untouched");
    EXPECT_EQ(points, 7);
    EXPECT_EQ(mode, NvlZeta_SweepMode_Continuous);
    // A Variant could be cleared on entry, which would show as a changed type, so the type is what
    // is checked.
    EXPECT_EQ(when.vt(), VT_I4);
    EXPECT_TRUE(sent().empty());
}

// ---- gets ----

TEST_F(SettingsTest, GetsReadWhatTheInstrumentHolds) {
    connect(sim::config_for_model("K2602B"));
    ASSERT_EQ(core->put_ReferenceLevel(-20), S_OK);
    ASSERT_EQ(core->put_InputAttenuation(30), S_OK);
    ASSERT_EQ(core->put_SweepTime(0.5), S_OK);
    ASSERT_EQ(core->put_VideoBandwidth(1000), S_OK);
    ASSERT_EQ(core->put_ResolutionBandwidth(30000), S_OK);
    // Start and stop are not set anywhere in this test. The instrument derives them from centre
    // and span: 1e9 minus half of 2e6 is 999e6, and plus half is 1001e6.
    ASSERT_EQ(core->put_CenterFrequency(1e9), S_OK);
    ASSERT_EQ(core->put_SpanFrequency(2e6), S_OK);

    // The scale per division was not set either; 10 is what the simulated analyzer starts with.
    const std::vector<std::pair<GetDouble, double>> doubles = {
        {&CZetaCore::get_ReferenceLevel, -20},     {&CZetaCore::get_InputAttenuation, 30},
        {&CZetaCore::get_SweepTime, 0.5},          {&CZetaCore::get_VideoBandwidth, 1000},
        {&CZetaCore::get_ResolutionBandwidth, 30000}, {&CZetaCore::get_CenterFrequency, 1e9},
        {&CZetaCore::get_SpanFrequency, 2e6},      {&CZetaCore::get_StartFrequency, 999e6},
        {&CZetaCore::get_StopFrequency, 1001e6},   {&CZetaCore::get_ScalePerDivision, 10},
    };
    for (const auto& [get, expected] : doubles) {
        // Reset for each get, so a member that returned S_OK without writing could not pass on the
        // previous value.
        double value = 0;
        ASSERT_EQ(((*core).*get)(&value), S_OK) << take_error().description.utf8();
        EXPECT_DOUBLE_EQ(value, expected);
    }

    clear_sent();
    Bstr text;
    ASSERT_EQ(core->get_UnitsOfMeasure(&text), S_OK);
    EXPECT_EQ(text, u"DBM");
    ASSERT_EQ(core->get_ScaleType(&text), S_OK);
    EXPECT_EQ(text, u"LOG");
    ASSERT_EQ(core->get_InstrumentConfiguration(&text), S_OK);
    EXPECT_EQ(text, u"SAN");
    // The queries are compared letter by letter, including the leading colon that the units query
    // does not have and the other two do.
    EXPECT_EQ(sent(), (std::vector<std::string>{"UNIT:POW?", ":DISP:WIND:TRAC:Y:SPAC?", ":CONF?"}));
}

TEST_F(SettingsTest, TraceModeOfEachTraceAndOnlyOfTraceOneToThree) {
    connect();
    // Traces 2 and 3 get modes of their own while trace 1 keeps WRIT, so each of the three answers
    // differs and a query for the wrong trace would show.
    ASSERT_EQ(core->Output(Variant(u":TRAC2:MODE MAXH;:TRAC3:MODE VIEW")), S_OK);
    clear_sent();
    const char16_t* expected[] = {u"WRIT", u"MAXH", u"VIEW"};
    for (std::int16_t t = 1; t <= 3; ++t) {
        Bstr mode;
        ASSERT_EQ(core->get_TraceMode(t, &mode), S_OK) << take_error().description.utf8();
        EXPECT_EQ(mode, expected[t - 1]);
    }
    EXPECT_EQ(sent(), (std::vector<std::string>{":TRAC1:MODE?", ":TRAC2:MODE?", ":TRAC3:MODE?"}));

    // The nearest numbers outside 1 to 3 on either side, a negative one, and the largest the
    // argument type can hold.
    for (std::int16_t t : {std::int16_t{0}, std::int16_t{4}, std::int16_t{-1}, std::int16_t{32767}}) {
        SCOPED_TRACE(t);
        Bstr mode(u"untouched");
        EXPECT_EQ(core->get_TraceMode(t, &mode), E_FAIL);
        const ErrorFields e = take_error();
        EXPECT_EQ(e.description.utf8(), utf8(CZetaCore::kMsgNotLegal));
        EXPECT_EQ(e.help_context, 35u);
        EXPECT_EQ(mode, u"untouched");
    }
    // Still the three queries from the loop above: the four refused numbers were rejected before
    // anything was sent.
    EXPECT_EQ(sent().size(), 3u);
}

TEST_F(SettingsTest, SweepModeIsContinuousOnlyForAnAnswerOfOne) {
    connect();
    // Starts from the opposite of the first expected answer, so the call has to write the value to
    // pass. The second half starts from Continuous for the same reason.
    NvlZeta_SweepMode mode = NvlZeta_SweepMode_Single;
    ASSERT_EQ(core->Output(Variant(u":INIT:CONT ON")), S_OK);
    ASSERT_EQ(core->get_SweepMode(&mode), S_OK);
    EXPECT_EQ(mode, NvlZeta_SweepMode_Continuous);
    ASSERT_EQ(core->Output(Variant(u":INIT:CONT OFF")), S_OK);
    ASSERT_EQ(core->get_SweepMode(&mode), S_OK);
    EXPECT_EQ(mode, NvlZeta_SweepMode_Single);
    EXPECT_EQ(last_sent(), ":INIT:CONT?");
}

// ---- sweep points ----

TEST_F(SettingsTest, SweepPointsAreAskedOnlyOfFirmwareAfterA0303) {
    struct PointsCase {
        const char* model;
        const char* firmware;
        bool asks;
        std::int32_t fixed;  ///< the answer when the instrument is not asked
    };
    // The firmware text is compared character by character, not as numbers. "A.03.03.1" extends
    // A.03.03 and so comes after it, "A.03.1" is later because 1 follows 0, and lower-case
    // "a.03.00" is later because small letters follow capitals. "A.03.0" is a mere beginning of
    // A.03.03 and comes before it. When not asked, the K3040A answers 601 and the others 401.
    const PointsCase cases[] = {
        {"K3040A", "A.03.03", false, 601}, {"K2602B", "A.03.03", false, 401}, {"K2601B", "A.02.99", false, 401},
        {"K3040A", "A.03.04", true, 0},    {"K2602B", "A.03.03.1", true, 0},  {"K2602B", "B.01.00", true, 0},
        {"K2602B", "A.03.1", true, 0},     {"K2602B", "A.03.0", false, 401},  {"K2602B", "a.03.00", true, 0},
    };
    for (const PointsCase& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.firmware);
        connect(sim::config_for_model(c.model, c.firmware));
        if (c.asks) {
            // 1001 differs from both fixed answers, so a member that did not ask the instrument
            // could not return it by chance.
            ASSERT_EQ(core->Output(Variant(u":SWE:POIN 1001")), S_OK) << take_error().description.utf8();
            clear_sent();
        }
        std::int32_t points = 0;
        ASSERT_EQ(core->GetSweepNumPoints(&points), S_OK) << take_error().description.utf8();
        if (c.asks) {
            EXPECT_EQ(points, 1001);
            EXPECT_EQ(sent(), std::vector<std::string>{":SWEEP:POINTS?"});
        } else {
            EXPECT_EQ(points, c.fixed);
            // For older firmware the number has to come from the server alone, without a query to
            // the instrument.
            EXPECT_TRUE(sent().empty());
        }
    }
}

// ---- the instrument's clock ----

TEST_F(SettingsTest, DateAndTimeComeBackAsOneAutomationDate) {
    connect();
    ASSERT_EQ(core->Output(Variant(u":SYST:DATE 2000,12,20;:SYST:TIME 16,15,38")), S_OK);
    clear_sent();
    Variant when;
    ASSERT_EQ(core->GetInstrumentDateTime(&when), S_OK) << take_error().description.utf8();
    ASSERT_EQ(when.vt(), VT_DATE);
    DATE expected = 0;
    // The expected date is built from the same six parts that were sent. The time becomes the
    // fraction of a day: 16:15:38 is 58538 seconds, or about 0.6775.
    ASSERT_EQ(date_from_parts(DateParts{2000, 12, 20, 16, 15, 38}, &expected), S_OK);
    // The instrument's clock runs on between the two settings and the reads.
    EXPECT_GE(when.as_date(), expected);
    // Automation dates count in days, so 3.0 / 86400 allows the clock three seconds to run on.
    EXPECT_LT(when.as_date(), expected + 3.0 / 86400);
    // The date is asked for first and the time second, in two separate queries.
    EXPECT_EQ(sent(), (std::vector<std::string>{":SYST:DATE?", ":SYST:TIME?"}));
}

// An I/O object with scripted answers: Read answers the last command sent with the
// text given for it; a command without an answer times out on the read.
class ScriptedIO final : public Object<ScriptedIO, DispatchImpl<io::IIO>> {
public:
    // The answers are keyed by the exact command text. They are not used up: the same command gets
    // the same answer each time it is sent.
    explicit ScriptedIO(std::map<std::u16string, std::string> answers) : answers_(std::move(answers)) {}
    // Every command in order of sending. Read depends on it, since the last entry selects the
    // answer.
    std::vector<std::u16string> outputs;

    HRESULT get_ComponentManufacturer(Bstr* v) override { return text(v, u"Tests"); }
    HRESULT get_ComponentDescription(Bstr* v) override { return text(v, u"Scripted I/O"); }
    HRESULT get_ComponentVersion(Bstr* v) override { return text(v, u"1.0"); }
    HRESULT get_ComponentProgID(Bstr* v) override { return text(v, u"Tests.ScriptedIO.1"); }
    HRESULT put_LogInterface(VARIANT_BOOL) override { return S_OK; }
    HRESULT get_LogInterface(VARIANT_BOOL* v) override { return v ? (*v = VARIANT_FALSE, S_OK) : E_POINTER; }
    HRESULT get_InstanceName(Bstr* v) override { return text(v, u"scripted"); }
    HRESULT put_InstanceName(const Bstr&) override { return S_OK; }
    HRESULT CheckAddress(const Bstr&, VARIANT_BOOL* v) override { return v ? (*v = VARIANT_TRUE, S_OK) : E_POINTER; }
    HRESULT Clear() override { return S_OK; }
    HRESULT Connect(const Variant&) override { return S_OK; }
    HRESULT get_Address(Bstr* v) override { return text(v, u"SCRIPT::1"); }
    // Members that the clock test has no use for return E_NOTIMPL, so a change that began to use
    // one would fail openly instead of getting a made-up result.
    HRESULT Unused105() override { return E_NOTIMPL; }
    HRESULT Unused106() override { return E_NOTIMPL; }
    HRESULT Enter(Variant*, const Bstr&) override { return E_NOTIMPL; }
    HRESULT Find(const Bstr&, std::int32_t*, SafeArray*) override { return E_NOTIMPL; }
    HRESULT get_Initializer(io::IInitialize**) override { return E_NOTIMPL; }
    HRESULT get_InterfaceType(Bstr* v) override { return text(v, u"SIM"); }
    HRESULT Output(const Variant& data) override {
        // Anything other than a string is recorded as an empty entry, which keeps one entry for
        // each call.
        outputs.push_back(data.vt() == VT_BSTR ? data.as_bstr().str() : std::u16string());
        return S_OK;
    }
    HRESULT Read(io::IResponse** response) override {
        if (!response) return E_POINTER;
        // Guards the case of a read before any output, where back() on an empty vector would be
        // undefined.
        auto it = outputs.empty() ? answers_.end() : answers_.find(outputs.back());
        // Failing with error information, not just a code, lets the core build its usual report on
        // top of it.
        if (it == answers_.end()) return report_error(io::NVLIO_E_TIMEOUT, io::IIO::iid, u"ScriptedIO", u"Timeout");
        *response = io::make_response(it->second).detach();
        return S_OK;
    }
    HRESULT get_BufferSize(std::int32_t* v) override { return v ? (*v = 1024, S_OK) : E_POINTER; }
    HRESULT put_BufferSize(std::int32_t) override { return S_OK; }
    HRESULT ReadBytes(std::int32_t*, SafeArray*) override { return E_NOTIMPL; }
    HRESULT get_ReadTerminator(std::int16_t* v) override { return v ? (*v = 10, S_OK) : E_POINTER; }
    HRESULT put_ReadTerminator(std::int16_t) override { return S_OK; }
    HRESULT Query(const Variant&, Variant*) override { return E_NOTIMPL; }
    // A fixed 5000 whatever put_Timeout was given; nothing here waits, so the value has no effect
    // on the answers.
    HRESULT get_Timeout(std::int32_t* v) override { return v ? (*v = 5000, S_OK) : E_POINTER; }
    HRESULT put_Timeout(std::int32_t) override { return S_OK; }
    HRESULT get_Writer(io::IWrite**) override { return E_NOTIMPL; }
    HRESULT WriteBytes(std::int32_t, SafeArray*) override { return E_NOTIMPL; }
    HRESULT get_WriteTerminator(std::int16_t* v) override { return v ? (*v = 10, S_OK) : E_POINTER; }
    HRESULT put_WriteTerminator(std::int16_t) override { return S_OK; }

private:
    // Shared by the string properties, so each of them handles a null out pointer in the same way.
    static HRESULT text(Bstr* out, std::u16string_view value) {
        if (!out) return E_POINTER;
        *out = Bstr(value);
        return S_OK;
    }
    std::map<std::u16string, std::string> answers_;
};

TEST_F(SettingsTest, DateOrTimeAnswersWithoutThreeFieldsFailTheRead) {
    struct ClockCase {
        const char* date;
        const char* time;
        const char* detail;  ///< the lower-level text after the member's message
    };
    // The first two cases have too few and too many fields, once in each answer, and the message
    // names the query at fault. In the third both answers have three fields, so it gets past the
    // count and fails when 30 February is converted.
    const ClockCase cases[] = {
        {"2000,12\n", "16,15,38\n", "The answer to \":SYST:DATE?\" has 2 fields instead of 3"},
        {"2000,12,20\n", "16,15,38,1\n", "The answer to \":SYST:TIME?\" has 4 fields instead of 3"},
        {"2000,2,30\n", "16,15,38\n", "The instrument's date and time \"2/30/2000 16:15:38\" is not a valid date"},
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.detail);
        // The identity and option queries need answers too: without an entry in the map their
        // reads would time out before the clock is ever asked.
        auto io = make_object<ScriptedIO>(std::map<std::u16string, std::string>{
            {u"*IDN?", "Norvale Technologies,K2602B,US1,A.03.05\n"},
            {u":SYST:OPT?", "\"\"\n"},
            {u":SYST:DATE?", c.date},
            {u":SYST:TIME?", c.time},
        });
        // Replaces the fixture's core in each round, so every case starts with a new object and
        // its own scripted answers.
        core = make_object<CZetaCore>();
        ASSERT_EQ(core->put_IO(static_cast<io::IIO*>(io.get())), S_OK) << take_error().description.utf8();
        Variant when = Variant::i4(7);
        // The expected code depends on where the case fails: a wrong number of fields gives
        // E_FAIL, while an impossible date passes on the conversion's DISP_E_TYPEMISMATCH. The
        // case is recognised by "valid date" in its expected text, so a new case must keep to that
        // wording.
        EXPECT_EQ(core->GetInstrumentDateTime(&when), std::string_view(c.detail).find("valid date") == std::string::npos
                                                          ? E_FAIL
                                                          : DISP_E_TYPEMISMATCH);
        const ErrorFields e = take_error();
        // The member's own message comes first and the lower-level detail follows on a new line.
        EXPECT_EQ(e.description.utf8(), std::string("IZetaEZ::GetInstrumentDateTime method failed\n") + c.detail);
        EXPECT_EQ(e.help_context, 0u);
        EXPECT_EQ(when.vt(), VT_I4);
    }
}

// ---- failing primitives ----

TEST_F(SettingsTest, AFailingSendIsReturnedWithItsErrorInformation) {
    ComPtr<ProbeIO> probe = connect_probed(sim::config_for_model("K2602B"));
    ASSERT_TRUE(probe);
    probe->fail(Op::Output, io::NVLIO_E_FAILED, u"Bus error");
    // Connecting may have cleared the device already, so the count is taken now and compared as a
    // difference.
    const int clears = probe->calls(Op::Clear);
    // The code of the I/O object comes back unchanged and is not turned into the general E_FAIL.
    EXPECT_EQ(core->put_CenterFrequency(1e9), io::NVLIO_E_FAILED);
    const ErrorFields e = take_error();
    EXPECT_EQ(e.description.utf8(), "CZetaCore::SendWithNoArg() method failed\nBus error");
    // The primitive's report sent the device clear.
    EXPECT_EQ(probe->calls(Op::Clear), clears + 1);
    EXPECT_TRUE(sent().empty());
}

TEST_F(SettingsTest, AFailingQueryLeavesTheOutValueAndReturnsTheFailure) {
    // This firmware is later than A.03.03, which the sweep points need: with an older one
    // GetSweepNumPoints would answer by itself and never meet the injected failure.
    ComPtr<ProbeIO> probe = connect_probed(sim::config_for_model("K2602B", "A.03.05"));
    ASSERT_TRUE(probe);
    // A get together with the primitive it is built on. The primitive's name appears in the error
    // text, so the table also fixes which one each member uses.
    struct Get {
        const char* name;
        std::function<HRESULT()> call;
        const char* primitive;
    };
    double number = 7;
    Bstr text(u"untouched");
    std::int32_t points = 7;
    NvlZeta_SweepMode mode = NvlZeta_SweepMode_Continuous;
    // The primitive follows the type of the result: numbers with a fraction, text, or whole
    // numbers. The sweep mode counts among the last, because its answer is read as a number before
    // it becomes a mode.
    const Get gets[] = {
        {"StartFrequency", [&] { return core->get_StartFrequency(&number); }, "QueryForDoubleResult"},
        {"SpanFrequency", [&] { return core->get_SpanFrequency(&number); }, "QueryForDoubleResult"},
        {"ScalePerDivision", [&] { return core->get_ScalePerDivision(&number); }, "QueryForDoubleResult"},
        {"UnitsOfMeasure", [&] { return core->get_UnitsOfMeasure(&text); }, "QueryForBstrResult"},
        {"TraceMode", [&] { return core->get_TraceMode(2, &text); }, "QueryForBstrResult"},
        {"InstrumentConfiguration", [&] { return core->get_InstrumentConfiguration(&text); }, "QueryForBstrResult"},
        {"SweepMode", [&] { return core->get_SweepMode(&mode); }, "QueryForLongResult"},
        {"GetSweepNumPoints", [&] { return core->GetSweepNumPoints(&points); }, "QueryForLongResult"},
    };
    for (const Get& g : gets) {
        SCOPED_TRACE(g.name);
        // Set again in every round, since an injected failure is used up by the read it hits.
        probe->fail(Op::Read, io::NVLIO_E_FAILED, u"Injected read failure");
        EXPECT_EQ(g.call(), io::NVLIO_E_FAILED);
        EXPECT_EQ(take_error().description.utf8(),
                  std::string("CZetaCore::") + g.primitive + "() method failed\nInjected read failure");
    }
    // Checked after all the gets, so one look covers every member that writes to the same
    // variable.
    EXPECT_EQ(number, 7);
    EXPECT_EQ(text, u"untouched");
    EXPECT_EQ(points, 7);
    EXPECT_EQ(mode, NvlZeta_SweepMode_Continuous);

    // The date read reports under its own message.
    probe->fail(Op::Read, io::NVLIO_E_FAILED, u"Injected read failure");
    Variant when = Variant::i4(7);
    EXPECT_EQ(core->GetInstrumentDateTime(&when), io::NVLIO_E_FAILED);
    // Unlike the gets above, the text names the public member and not a primitive, although the
    // failing call is the same read.
    EXPECT_EQ(take_error().description.utf8(), "IZetaEZ::GetInstrumentDateTime method failed\nInjected read failure");
    EXPECT_EQ(when.vt(), VT_I4);
}

TEST_F(SettingsTest, AnInstrumentThatNeverAnswersTimesOutAndLeavesTheValue) {
    connect();
    // Shortens the wait from the usual 5000, so the test does not sit through the full timeout.
    ASSERT_EQ(core->io()->put_Timeout(100), S_OK);
    sim::Faults faults;
    faults.never_answer = true;
    instrument().set_faults(faults);
    double span = 7;
    EXPECT_EQ(core->get_SpanFrequency(&span), io::NVLIO_E_TIMEOUT);
    const ErrorFields e = take_error();
    // Only the first 48 characters are compared, exactly the length of the primitive's message
    // with its line break. The text after it comes from the I/O layer and is not fixed here.
    EXPECT_EQ(e.description.view().substr(0, 48), u"CZetaCore::QueryForDoubleResult() method failed\n");
    EXPECT_EQ(span, 7);

    // The instrument is usable again once it answers.
    instrument().set_faults({});
    EXPECT_EQ(core->get_SpanFrequency(&span), S_OK) << take_error().description.utf8();
    // The value had to stay 7 through the timeout; now it must change, which shows that the
    // earlier check was not passing merely because the instrument holds a 7.
    EXPECT_NE(span, 7);
}

}  // namespace
}  // namespace zeta::server
