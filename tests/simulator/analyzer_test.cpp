// The analyzer model's wiring: its settings reach the synthesised sweeps and the
// screen it draws.
#include "simulator/analyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "simulator/screen_metafile.h"

namespace zeta::sim::detail {
namespace {

// Zero time_scale lets a started sweep complete on the next advance(), so sweep_once() needs no
// loop or wait and the tests do not depend on the wall clock.
InstrumentConfig instant() {
    InstrumentConfig c;
    c.time_scale = 0;
    return c;
}

// Starts a fresh sweep, completes it with one advance() and hands back trace 0 by value, so
// callers may reorder the result. It relies on a config like instant()'s.
std::vector<float> sweep_once(Analyzer& a) {
    a.start_sweep();
    a.advance();
    return a.trace_dbm(0);
}

TEST(SimAnalyzer, SweepsShowTheCalibratorWhereItIs) {
    Analyzer a(instant());
    a.preset(false);
    a.set_start(0);
    a.set_stop(200e6);
    const auto trace = sweep_once(a);
    ASSERT_EQ(trace.size(), 401u);
    // Ignore the local oscillator feedthrough at 0 Hz.
    const auto peak = std::max_element(trace.begin() + 20, trace.end());
    // The index counts from the first point, not from where the search began. 401 points make 400
    // steps of 500 kHz over 0 to 200 MHz, so 50 MHz sits at index 100 and the 1 MHz tolerance is
    // two points.
    const auto index = static_cast<std::size_t>(peak - trace.begin());
    EXPECT_NEAR(a.start_hz() + index * (a.stop_hz() - a.start_hz()) / 400, 50e6, 1e6);
    EXPECT_NEAR(*peak, -20, 3);
}

TEST(SimAnalyzer, ZeroSpanShowsTheLevelAtTheCenterOverTime) {
    Analyzer a(instant());
    a.preset(false);
    a.set_center(50e6);
    a.set_span(0);
    a.set_rbw(1e6);
    EXPECT_EQ(a.start_hz(), a.stop_hz());
    const auto trace = sweep_once(a);
    // The 0.0 start value makes accumulate add in double; an integer zero would truncate at every
    // step.
    const double mean = std::accumulate(trace.begin(), trace.end(), 0.0) / static_cast<double>(trace.size());
    EXPECT_NEAR(mean, -20, 3);
}

TEST(SimAnalyzer, NarrowerResolutionBandwidthLowersTheNoise) {
    Analyzer a(instant());
    a.preset(false);
    a.set_center(1.5e9);
    a.set_span(10e6);
    // Each call runs a new sweep at the current bandwidth. nth_element reorders its input, which
    // is why it works on a local copy.
    auto median = [&] {
        auto t = sweep_once(a);
        std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
        return t[t.size() / 2];
    };
    a.set_rbw(1e6);
    const float wide = median();
    a.set_rbw(10e3);
    const float narrow = median();
    // Noise power is proportional to bandwidth: 10*log10(1 MHz / 10 kHz) = 20 dB.
    EXPECT_NEAR(wide - narrow, 20, 3);
}

TEST(SimAnalyzer, ScreenFollowsTheSettings) {
    Analyzer a(instant());
    a.preset(true);
    ScreenContents sc = a.screen();
    EXPECT_TRUE(sc.traces[0].visible);
    EXPECT_FALSE(sc.traces[1].visible);
    EXPECT_EQ(sc.traces[0].mode, "WRIT");
    EXPECT_EQ(sc.traces[0].values.size(), 401u);
    EXPECT_EQ(sc.frequency_annotation, FrequencyAnnotation::center_span);
    EXPECT_EQ(sc.status, "");

    a.set_title("Bench 7");
    a.set_unit(AmplitudeUnit::dbuv);
    a.set_trace_mode(1, TraceMode::max_hold);
    a.set_start(10e6);
    a.set_stop(20e6);
    a.set_continuous(false);
    // sc is a snapshot, so the changed settings show only after the screen is fetched again.
    sc = a.screen();
    EXPECT_EQ(sc.title, "Bench 7");
    EXPECT_EQ(sc.amplitude_unit, "dBuV");
    // The level itself has not moved: 0 dBm is the same power as 106.99 dBuV in 50 ohms.
    EXPECT_NEAR(sc.reference_level, 106.99, 0.01);
    EXPECT_TRUE(sc.traces[1].visible);
    EXPECT_EQ(sc.traces[1].mode, "MAXH");
    EXPECT_EQ(sc.frequency_annotation, FrequencyAnnotation::start_stop);
    EXPECT_EQ(sc.status, "SGL");
    const auto texts = screen_annotations(sc);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Bench 7"), texts.end());

    // A sweep faster than the bandwidths allow is flagged.
    a.set_rbw(1e3);
    // The sweep is still single here, so the uncalibrated flag takes the place of "SGL".
    a.set_sweep_time(a.min_sweep_time());
    EXPECT_EQ(a.screen().status, "MEAS UNCAL");
}

TEST(SimAnalyzer, UnitsConvertBothWays) {
    for (auto unit : {AmplitudeUnit::dbm, AmplitudeUnit::dbmv, AmplitudeUnit::dbuv, AmplitudeUnit::dbua,
                      AmplitudeUnit::volt, AmplitudeUnit::watt, AmplitudeUnit::ampere})
        for (double dbm : {-120.0, -47.5, 0.0, 13.0})
            EXPECT_NEAR(unit_to_dbm(dbm_to_unit(dbm, unit), unit), dbm, 1e-9) << static_cast<int>(unit);
    // 1 mW in 50 ohms is sqrt(0.001 * 50) = 0.2236 V, or 223607 uV, and 20*log10 of that gives the
    // 106.99 dBuV below.
    EXPECT_NEAR(dbm_to_unit(0, AmplitudeUnit::volt), 0.2236068, 1e-6);
    EXPECT_NEAR(dbm_to_unit(0, AmplitudeUnit::dbuv), 106.9897, 1e-4);
    // Zero power has no finite logarithm, so the conversion answers with a floor of -400 dBm.
    EXPECT_EQ(unit_to_dbm(0, AmplitudeUnit::watt), -400);
}

}  // namespace
}  // namespace zeta::sim::detail
