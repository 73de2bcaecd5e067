/*
 * Sweeps a synthesized spectrum under many settings and checks the traces, in dBm, against known
 * levels, widths and counts. A test builds a synthesizer, replaces its signal list or keeps the
 * built-in one, fills a SweepSettings and examines the returned floats, one per point. Noise is
 * judged by mean and spread over a long trace, while carriers are judged at their peak or at a
 * computed index. A synthesizer carries its noise state from one sweep to the next, so the order
 * of sweeps matters wherever two traces are compared.
 */
#include "simulator/spectrum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace zeta::sim {
namespace {

struct Stats {
    double mean;
    double sigma;
};

// Takes one pass, using mean of squares minus square of mean for the variance. Rounding can push
// that difference slightly below zero on a nearly flat trace, and the clamp keeps the square root
// from returning NaN. An empty vector divides zero by zero, so callers pass at least one point.
Stats stats(const std::vector<float>& v) {
    double sum = 0.0;
    double sq = 0.0;
    for (const float x : v) {
        sum += x;
        sq += static_cast<double>(x) * x;
    }
    const double mean = sum / static_cast<double>(v.size());
    return {mean, std::sqrt(std::max(0.0, sq / static_cast<double>(v.size()) - mean * mean))};
}

// These settings do not remove signals; callers clear them with set_signals({}) first. With 20001
// points, independent samples spreading by 5.6 dB have a mean that wanders by only about 0.04 dB,
// well inside the 0.2 dB tolerance used on it.
SweepSettings noise_only(double rbw, double vbw, double attenuation) {
    SweepSettings s = SweepSettings::centered(1.5e9, 100e6);
    s.rbw_hz = rbw;
    s.vbw_hz = vbw;
    s.attenuation_db = attenuation;
    s.points = 20001;
    return s;
}

// Rounds to the nearest point of a frequency sweep. From 0 to 250 MHz with 2501 points the spacing
// is 100 kHz, so 123.4 MHz gives index 1234. The span must not be zero, and hz must lie within it,
// because a negative result would wrap in the unsigned cast.
std::size_t index_of(const SweepSettings& s, double hz) {
    const double fraction = (hz - s.start_hz) / (s.stop_hz - s.start_hz);
    return static_cast<std::size_t>(std::lround(fraction * static_cast<double>(s.points - 1)));
}

TEST(Spectrum, NoiseFloorFollowsResolutionBandwidthAndAttenuation) {
    struct Case {
        double rbw;
        double attenuation;
        double expected_dbm;
    };
    // The floor moves 10 dB per decade of RBW and dB for dB with attenuation. Starting from -90
    // dBm at 1 MHz and 10 dB, 300 Hz takes off 35.23 dB and 30 dB of attenuation adds 20, giving
    // -105.23.
    const Case cases[] = {
        {1e6, 10, -90.0}, {100e3, 10, -100.0}, {10e3, 10, -110.0}, {3e6, 10, -85.23},
        {1e6, 20, -80.0}, {1e6, 0, -100.0},    {300, 30, -105.23},
    };
    SpectrumSynthesizer synth(3);
    synth.set_signals({});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rbw " << c.rbw << " atten " << c.attenuation);
        const SweepSettings s = noise_only(c.rbw, c.rbw, c.attenuation);
        EXPECT_NEAR(noise_floor_dbm(s), c.expected_dbm, 0.01);
        // Away from signals the trace averages to the floor.
        EXPECT_NEAR(stats(synth.sweep(s)).mean, c.expected_dbm, 0.2);
    }
}

TEST(Spectrum, VideoBandwidthNarrowsTheNoiseButKeepsItsLevel) {
    SpectrumSynthesizer synth(5);
    synth.set_signals({});
    // Log-detected noise spreads by about 5.6 dB; averaging RBW / VBW samples shrinks that by their root.
    const struct {
        double vbw;
        double sigma;
    } cases[] = {{3e6, 5.57}, {1e6, 5.57}, {100e3, 1.76}, {1e3, 0.176}};
    // At 100 kHz the ratio is 10, so 5.57 / sqrt(10) = 1.76; at 1 kHz it is 1000, giving 0.176. A
    // VBW at or above the RBW averages nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vbw);
        const Stats st = stats(synth.sweep(noise_only(1e6, c.vbw, 10)));
        EXPECT_NEAR(st.mean, -90.0, 0.2);
        EXPECT_NEAR(st.sigma, c.sigma, 0.12 * c.sigma);
    }
}

TEST(Spectrum, CarrierShowsAtItsFrequencyAndLevel) {
    struct Case {
        double center, span;
        std::size_t points;
        double rbw;
        double frequency, level;
    };
    const Case cases[] = {
        {50e6, 1e6, 1001, 10e3, 50e6, -20.0},
        {1.5e9, 3e9, 401, 1e6, 1.234567e9, -35.0},  // far between points: the peak detector still sees it
        {1.5e9, 3e9, 10001, 3e6, 2.9e9, -60.0},
        {100e6, 10e3, 2, 1e3, 100.004e6, -10.0},
        {10e6, 1e6, 601, 30e3, 10.1e6, -75.0},      // 35 dB above a -110 dBm floor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "carrier " << c.frequency << " Hz, " << c.points << " points");
        SpectrumSynthesizer synth(11);
        synth.set_signals({{c.frequency, c.level}});
        SweepSettings s = SweepSettings::centered(c.center, c.span);
        s.points = c.points;
        s.rbw_hz = c.rbw;
        s.vbw_hz = c.rbw / 10;
        const std::vector<float> v = synth.sweep(s);
        ASSERT_EQ(v.size(), c.points);
        const auto peak = static_cast<std::size_t>(std::max_element(v.begin(), v.end()) - v.begin());
        // Needs at least two points. In the two-point case the points sit at 99.995 and 100.005
        // MHz, so the bin is 10 kHz and the 100.004 MHz carrier must peak at the second one.
        const double bin = (s.stop_hz - s.start_hz) / static_cast<double>(c.points - 1);
        // Within the point's bucket, or where the filter top is flatter than the noise.
        EXPECT_LE(std::abs(point_position(s, peak) - c.frequency), 0.5 * bin + 0.2 * c.rbw);
        EXPECT_NEAR(v[peak], c.level, 1.0);
    }
}

TEST(Spectrum, ResolutionFilterIsThreeDecibelsDownAtHalfTheBandwidth) {
    for (const double rbw : {1e3, 100e3, 3e6}) {
        SCOPED_TRACE(rbw);
        SpectrumSynthesizer synth(2);
        synth.set_signals({{1e9, -10.0}});
        SweepSettings s = SweepSettings::centered(1e9, 4 * rbw);
        s.points = 4001;
        s.rbw_hz = rbw;
        s.vbw_hz = rbw / 100;
        const std::vector<float> v = synth.sweep(s);
        // Half power is 3.01 dB below the -10 dBm carrier. Points are rbw / 1000 apart, so about
        // 1000 of them should pass, and the 2% tolerance allows 20 either way. The narrow VBW
        // keeps noise from blurring the threshold.
        const auto above = std::count_if(v.begin(), v.end(), [](float x) { return x >= -13.01f; });
        const double width = static_cast<double>(above) * (s.stop_hz - s.start_hz) / static_cast<double>(s.points - 1);
        EXPECT_NEAR(width, rbw, 0.02 * rbw);
        // A skirt, not a wall: 60 dB down within about twelve bandwidths, not within one.
        EXPECT_LT(v.front(), -20.0f);
        EXPECT_GT(v.front(), -60.0f);
    }
}

TEST(Spectrum, ZeroSpanShowsTheCarrierLevelOverTime) {
    SpectrumSynthesizer synth(4);
    synth.set_signals({{50e6, -20.0}});
    SweepSettings s = SweepSettings::centered(50e6, 0);
    ASSERT_TRUE(s.zero_span());
    s.rbw_hz = 1e6;
    s.vbw_hz = 100e3;
    s.points = 601;
    s.sweep_time_s = 0.01;
    const Stats on = stats(synth.sweep(s));
    EXPECT_NEAR(on.mean, -20.0, 0.5);
    EXPECT_LT(on.sigma, 0.2);
    // In zero span a point's position is a time in seconds, so the last of 601 points lies at the
    // full sweep time.
    EXPECT_DOUBLE_EQ(point_position(s, 600), 0.01);

    // Thirty bandwidths away only the floor remains.
    s.start_hz = s.stop_hz = 80e6;
    EXPECT_NEAR(stats(synth.sweep(s)).mean, noise_floor_dbm(s), 0.5);
}

TEST(Spectrum, ZeroSpanShowsModulation) {
    SweepSettings s = SweepSettings::centered(200e6, 0);
    s.rbw_hz = 3e6;
    s.vbw_hz = 3e6;
    s.points = 10001;
    s.sweep_time_s = 0.02;

    SpectrumSynthesizer synth(8);
    synth.set_signals({{200e6, -10.0, Modulation::am, 500.0, 0.5}});
    const std::vector<float> am = synth.sweep(s);
    const auto [lo, hi] = std::minmax_element(am.begin(), am.end());
    // Envelope 1 +- 0.5: crest +3.5 dB, trough -6.0 dB around the carrier.
    EXPECT_NEAR(*hi, -10.0 + 20 * std::log10(1.5), 0.3);
    EXPECT_NEAR(*lo, -10.0 + 20 * std::log10(0.5), 0.3);
    // Ten periods in 20 ms: the trace crosses the carrier level twenty times.
    int crossings = 0;
    // Counts changes of side between neighbours, so a sample exactly at the level counts as above.
    // The tolerance of one covers a crossing at either end of the trace.
    for (std::size_t i = 1; i < am.size(); ++i) crossings += (am[i - 1] < -10.0f) != (am[i] < -10.0f);
    EXPECT_NEAR(crossings, 20, 1);

    synth.set_signals({{200e6, -10.0, Modulation::pulse, 1e3, 0.5, 0.25}});
    const std::vector<float> pulse = synth.sweep(s);
    const auto on = std::count_if(pulse.begin(), pulse.end(), [](float x) { return x > -11.0f; });
    EXPECT_NEAR(static_cast<double>(on) / static_cast<double>(pulse.size()), 0.25, 0.01);
    const auto off = std::count_if(pulse.begin(), pulse.end(), [&](float x) { return x < noise_floor_dbm(s) + 20; });
    // No sample may fall between the two thresholds: the pulse is either fully on or down near the
    // floor.
    EXPECT_EQ(on + off, static_cast<long>(pulse.size()));
}

TEST(Spectrum, SameSeedSameSweeps) {
    SweepSettings s = SweepSettings::centered(100e6, 200e6);
    s.points = 1001;
    SpectrumSynthesizer a(42);
    SpectrumSynthesizer b(42);
    SpectrumSynthesizer c(43);
    const std::vector<float> a1 = a.sweep(s);
    EXPECT_EQ(a1, b.sweep(s));
    EXPECT_NE(a1, c.sweep(s));
    const std::vector<float> a2 = a.sweep(s);
    EXPECT_NE(a1, a2) << "successive sweeps have new noise";
    // b has swept as often as a at each comparison; an extra sweep on either would break the
    // match.
    EXPECT_EQ(a2, b.sweep(s));
    a.reseed(42);
    EXPECT_EQ(a.sweep(s), a1);
}

TEST(Spectrum, PointCounts) {
    SpectrumSynthesizer synth;
    SweepSettings s = SweepSettings::centered(50e6, 10e6);
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{40001},
                                max_sweep_points}) {
        s.points = n;
        EXPECT_EQ(synth.sweep(s).size(), n);
    }
    // An oversized count is clamped to max_sweep_points, not refused.
    s.points = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(synth.sweep(s).size(), max_sweep_points);

    // One point lies at the center and sees the calibrator there.
    s.points = 1;
    EXPECT_DOUBLE_EQ(point_position(s, 0), 50e6);
    EXPECT_NEAR(synth.sweep(s)[0], -20.0, 1.0);

    std::vector<float> buffer(7, 1.0f);
    // The buffer's length sets the point count here, since s.points is still 1. The 1.0 fill would
    // fail the check in any element left unwritten.
    synth.sweep_into(s, buffer);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](float x) { return x < -10.0f; }));
    synth.sweep_into(s, {});
}

TEST(Spectrum, UnusableSettingsGiveFiniteSweeps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    SpectrumSynthesizer synth;
    synth.set_signals(
        {{nan, -10.0}, {1e6, inf}, {2e6, -1e300}, {3e6, 1e300}, {4e6, -20, Modulation::pulse, -5, nan, 2}});
    const SweepSettings bad[] = {
        {nan, inf, 0.0, -1.0, nan, nan, 101, -1.0},
        {1e9, 1e6, 1e6, 1e6, 0, 10, 101, 0.05},  // stop below start
        {0, 0, 1e-9, 1e-9, 0, 1e9, 17, inf},
        {1e6, 1e6, 1e6, 1e6, 0, 10, 101, 0.0},   // zero span of no duration
    };
    for (const SweepSettings& s : bad) {
        for (const float x : synth.sweep(s)) ASSERT_TRUE(std::isfinite(x));
        EXPECT_TRUE(std::isfinite(noise_floor_dbm(s)));
    }
}

TEST(Spectrum, DefaultSignalsLookLikeABench) {
    SpectrumSynthesizer synth(9);
    SweepSettings s = SweepSettings::centered(125e6, 250e6);
    s.points = 2501;
    s.rbw_hz = 100e3;
    s.vbw_hz = 10e3;
    const std::vector<float> v = synth.sweep(s);
    const struct {
        double hz;
        double dbm;
    } expected[] = {{0, -15}, {50e6, -20}, {100e6, -52}, {150e6, -61}, {200e6, -70}, {123.4e6, -88}};
    // No set_signals call precedes this, so these are the built-in signals.
    for (const auto& e : expected) EXPECT_NEAR(v[index_of(s, e.hz)], e.dbm, 1.0) << e.hz;
    EXPECT_NEAR(v[index_of(s, 175e6)], -100.0, 2.0) << "floor between the signals";
}

TEST(Spectrum, HoldKeepsExtremes) {
    std::vector<float> held;
    // An empty trace takes the first sweep as it is, as does one whose length differs.
    combine_hold(held, std::vector<float>{1, 5, 3}, Hold::max);
    EXPECT_EQ(held, (std::vector<float>{1, 5, 3}));
    combine_hold(held, std::vector<float>{2, 4, 3}, Hold::max);
    EXPECT_EQ(held, (std::vector<float>{2, 5, 3}));
    combine_hold(held, std::vector<float>{0, 9, -1}, Hold::min);
    EXPECT_EQ(held, (std::vector<float>{0, 5, -1}));
    combine_hold(held, std::vector<float>{7, 7}, Hold::min);  // the point count changed
    EXPECT_EQ(held, (std::vector<float>{7, 7}));

    // Max hold over many sweeps lifts the floor, min hold lowers it.
    SpectrumSynthesizer synth(1);
    synth.set_signals({});
    const SweepSettings s = noise_only(1e6, 1e6, 10);
    std::vector<float> hi;
    std::vector<float> lo;
    // Both holds see the same sweeps, and they drift apart only because successive sweeps differ.
    for (int i = 0; i < 10; ++i) {
        const std::vector<float> v = synth.sweep(s);
        combine_hold(hi, v, Hold::max);
        combine_hold(lo, v, Hold::min);
    }
    EXPECT_GT(stats(hi).mean, -90.0 + 5.0);
    EXPECT_LT(stats(lo).mean, -90.0 - 5.0);
}

}  // namespace
}  // namespace zeta::sim
