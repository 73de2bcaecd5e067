#include "simulator/spectrum.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace zeta::sim {

namespace {

// Noise power density at the input mixer with 10 dB of attenuation, the reference
// point of noise_floor_dbm(); every further dB of attenuation raises the floor by a dB.
constexpr double density_dbm_per_hz = -150.0;
constexpr double reference_attenuation_db = 10.0;

// Log-detected noise: 10 log10 of an exponentially distributed power averages
// 2.51 dB below the power and spreads by 5.57 dB (the familiar Rayleigh figures).
constexpr double log_rayleigh_mean_db = -2.5068;
constexpr double log_rayleigh_sigma_db = 5.5711;

// The resolution filter is a four-pole synchronously tuned filter, close to a
// Gaussian near its peak: |H(df)|^2 = 1 / (1 + a (2 df / RBW)^2)^4, where a makes
// the response 3 dB down at df = RBW / 2.
const double filter_a = std::pow(2.0, 0.25) - 1.0;

// Local oscillator phase noise, -95 dBc/Hz at 10 kHz offset falling 20 dB per decade.
constexpr double phase_noise_ref_offset_hz = 1e4;
const double phase_noise_ref_density = std::pow(10.0, -9.5);

// A contribution this far below the noise floor changes nothing visible; signals
// are evaluated only where they matter, which keeps wide sweeps cheap.
constexpr double negligible_below_floor = 1e-2;

double db_to_lin(double db) { return std::exp(db * (std::numbers::ln10 / 10.0)); }

double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

// Signal power in mW, with levels kept where the arithmetic stays finite.
double signal_mw(const Signal& sig) { return db_to_lin(std::clamp(sig.level_dbm, -300.0, 100.0)); }

SweepSettings sanitized(const SweepSettings& in) {
    const SweepSettings defaults;
    SweepSettings s = in;
    s.start_hz = finite_or(in.start_hz, defaults.start_hz);
    s.stop_hz = finite_or(in.stop_hz, defaults.stop_hz);
    s.rbw_hz = std::max(1.0, finite_or(in.rbw_hz, defaults.rbw_hz));
    s.vbw_hz = std::max(1.0, finite_or(in.vbw_hz, defaults.vbw_hz));
    s.attenuation_db = std::clamp(finite_or(in.attenuation_db, defaults.attenuation_db), -50.0, 200.0);
    s.sweep_time_s = std::max(0.0, finite_or(in.sweep_time_s, defaults.sweep_time_s));
    return s;
}

// xoshiro256** seeded through splitmix64, as its authors recommend.
std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// The state lives in the generator while a sweep runs (in registers, not behind a
// pointer) and goes back to the synthesiser afterwards.
struct Rng {
    std::uint64_t s[4];
    std::uint64_t next() {
        const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
        const std::uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
    /// Uniform in the open interval (0, 1), so that logarithms of u and of -ln u exist.
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }
};

// Natural logarithm of a positive normal number to about 1e-9: the exponent from
// the bits, the mantissa (scaled into [0.71, 1.41]) through the atanh series. Four
// times faster than std::log, which dominates the noise when it is drawn per point.
double fast_ln(double x) {
    auto bits = std::bit_cast<std::uint64_t>(x);
    int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
    bits = (bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull;
    double m = std::bit_cast<double>(bits);
    if (m > std::numbers::sqrt2) {
        m *= 0.5;
        ++exponent;
    }
    const double t = (m - 1.0) / (m + 1.0);
    const double t2 = t * t;
    const double series = 1.0 + t2 * (1.0 / 3 + t2 * (1.0 / 5 + t2 * (1.0 / 7 + t2 * (1.0 / 9))));
    return exponent * std::numbers::ln2 + 2.0 * t * series;
}

constexpr double db_per_neper_power = 10.0 / std::numbers::ln10;  // 10 log10(x) = this * ln(x)

// One log-detected noise sample, 10 log10(E) with E exponentially distributed, by
// inverting its distribution: 10 log10(-ln u) for uniform u. The middle of the
// range comes from a table with linear interpolation (error below 1e-3 dB); the
// steep tails, about 2 % of the draws, are computed.
class LogRayleigh {
public:
    static constexpr int size = 4096;
    static constexpr int computed_low = 16;   // u below 16 / size
    static constexpr int computed_high = 64;  // u above 1 - 64 / size

    static const LogRayleigh& instance() {
        static const LogRayleigh table;
        return table;
    }

    double sample(Rng& rng) const {
        const double u = rng.uniform();
        const double pos = u * size;
        const int j = static_cast<int>(pos);
        if (j < computed_low || j >= size - computed_high) return exact(u);
        const double frac = pos - j;
        return table_[j] + frac * (table_[j + 1] - table_[j]);
    }

private:
    LogRayleigh() {
        for (int j = computed_low; j <= size - computed_high; ++j) {
            table_[j] = static_cast<float>(exact(static_cast<double>(j) / size));
        }
    }
    static double exact(double u) { return db_per_neper_power * fast_ln(-fast_ln(u)); }

    float table_[size + 1] = {};
};

// The noise part of one point as a zero-mean deviation in dB. The video filter
// averages about RBW / VBW independent log-detected samples, so the spread shrinks
// with the square root of that count; for a few samples the log-Rayleigh shape
// shows (deep downward spikes), for many an approximately normal spread remains.
class NoiseSource {
public:
    NoiseSource(Rng& rng, double rbw_hz, double vbw_hz) : rng_(rng), log_rayleigh_(LogRayleigh::instance()) {
        const double n = rbw_hz / vbw_hz;
        if (n < 3.5) {
            samples_ = static_cast<int>(std::clamp(std::lround(n), 1L, 3L));
        } else {
            samples_ = 0;
            sigma_ = log_rayleigh_sigma_db / std::sqrt(n);
        }
    }

    double next_db() {
        if (samples_ == 0) {
            // Irwin-Hall sum of four 16-bit uniforms from one draw: mean 2, variance
            // 1/3, close enough to normal for a trace.
            const std::uint64_t r = rng_.next();
            const auto sum16 = (r & 0xFFFF) + ((r >> 16) & 0xFFFF) + ((r >> 32) & 0xFFFF) + (r >> 48);
            const double sum = (static_cast<double>(sum16) + 2.0) * 0x1.0p-16;
            return (sum - 2.0) * std::numbers::sqrt3 * sigma_;
        }
        double total = 0.0;
        for (int i = 0; i < samples_; ++i) {
            total += log_rayleigh_.sample(rng_);
        }
        return total / samples_ - log_rayleigh_mean_db;
    }

private:
    Rng& rng_;
    const LogRayleigh& log_rayleigh_;
    int samples_ = 1;
    double sigma_ = 0.0;
};

// Power (mW) a signal of power p_mw puts through the resolution filter tuned df away.
double filter_response(double p_mw, double df, double rbw) {
    const double x = 2.0 * df / rbw;
    const double d = 1.0 + filter_a * x * x;
    const double d2 = d * d;
    return p_mw / (d2 * d2);
}

// Phase noise of the analyzer's oscillators around a signal, integrated over the
// resolution bandwidth; inside the filter's passband the filter response dominates.
double phase_noise(double p_mw, double df, double rbw) {
    const double offset = std::max(std::abs(df), rbw);
    const double ratio = phase_noise_ref_offset_hz / offset;
    return p_mw * phase_noise_ref_density * ratio * ratio * rbw;
}

// How far from a signal its filter skirt and phase noise stay above the floor.
double signal_reach_hz(double p_mw, double floor_mw, double rbw) {
    const double ratio = p_mw / (negligible_below_floor * floor_mw);
    if (ratio <= 1.0) return 0.0;
    const double filter_x = std::sqrt((std::pow(ratio, 0.25) - 1.0) / filter_a);
    const double filter_reach = 0.5 * rbw * filter_x;
    // p * density * (ref / df)^2 * rbw = negligible * floor
    const double pn_reach = phase_noise_ref_offset_hz * std::sqrt(ratio * phase_noise_ref_density * rbw);
    return std::max(filter_reach, pn_reach);
}

// The envelope power factor of a modulated signal as a peak detector sees it over
// each point's interval of the sweep, [(i - 1/2) dt, (i + 1/2) dt]. Successive
// intervals share their edges, so each edge's phase is worked out once.
class Envelope {
public:
    Envelope(const Signal& sig, double phase, double dt)
        : kind_(sig.modulation),
          rate_(std::max(0.0, finite_or(sig.rate_hz, 0.0))),
          depth_(std::clamp(finite_or(sig.depth, 0.0), 0.0, 1.0)),
          duty_(std::clamp(finite_or(sig.duty, 0.0), 0.0, 1.0)),
          phase_(phase),
          span_(rate_ * dt),
          dt_(dt) {
        edge(0, cycles_, cos_);
    }

    /// The factor of point i; call with i = 0, 1, 2, ... in turn.
    double next(std::size_t i) {
        double end_cycles;
        double end_cos;
        edge(i + 1, end_cycles, end_cos);
        double factor = 1.0;
        if (kind_ == Modulation::am) {
            // The interval passes a crest when it crosses a whole cycle.
            const bool crest = span_ >= 1.0 || std::floor(cycles_) != std::floor(end_cycles);
            const double env = 1.0 + depth_ * (crest ? 1.0 : std::max(cos_, end_cos));
            factor = env * env;
        } else if (kind_ == Modulation::pulse) {
            const double pos = cycles_ - std::floor(cycles_);
            factor = duty_ > 0.0 && (span_ >= 1.0 || pos < duty_ || pos + span_ >= 1.0) ? 1.0 : 0.0;
        }
        cycles_ = end_cycles;
        cos_ = end_cos;
        return factor;
    }

private:
    void edge(std::size_t k, double& cycles, double& cos) const {
        cycles = rate_ * (static_cast<double>(k) - 0.5) * dt_ + phase_;
        cos = kind_ == Modulation::am ? std::cos(2.0 * std::numbers::pi * (cycles - std::floor(cycles))) : 0.0;
    }

    Modulation kind_;
    double rate_, depth_, duty_, phase_, span_, dt_;
    double cycles_ = 0.0;
    double cos_ = 0.0;
};

}  // namespace

SweepSettings SweepSettings::centered(double center_hz, double span_hz) {
    SweepSettings s;
    s.start_hz = center_hz - 0.5 * span_hz;
    s.stop_hz = center_hz + 0.5 * span_hz;
    if (span_hz == 0.0) s.stop_hz = s.start_hz = center_hz;
    return s;
}

double noise_floor_dbm(const SweepSettings& settings) {
    const SweepSettings s = sanitized(settings);
    return density_dbm_per_hz + 10.0 * std::log10(s.rbw_hz) + (s.attenuation_db - reference_attenuation_db);
}

double point_position(const SweepSettings& settings, std::size_t index) {
    const SweepSettings s = sanitized(settings);
    const std::size_t n = std::min(s.points, max_sweep_points);
    const double fraction = n > 1 ? static_cast<double>(index) / static_cast<double>(n - 1) : 0.5;
    if (s.zero_span()) return fraction * s.sweep_time_s;
    return s.start_hz + fraction * (s.stop_hz - s.start_hz);
}

std::vector<Signal> default_signals() {
    return {
        {50e6, -20.0, Modulation::none, 1e3, 0.5, 0.1},    // calibrator
        {100e6, -52.0, Modulation::none, 1e3, 0.5, 0.1},   // its harmonics
        {150e6, -61.0, Modulation::none, 1e3, 0.5, 0.1},
        {200e6, -70.0, Modulation::none, 1e3, 0.5, 0.1},
        {123.4e6, -88.0, Modulation::none, 1e3, 0.5, 0.1}, // a spur
        {0.0, -15.0, Modulation::none, 1e3, 0.5, 0.1},     // local oscillator feedthrough
    };
}

SpectrumSynthesizer::SpectrumSynthesizer(std::uint64_t seed) : signals_(default_signals()), state_{} {
    reseed(seed);
}

void SpectrumSynthesizer::reseed(std::uint64_t seed) {
    std::uint64_t x = seed;
    for (auto& word : state_) word = splitmix64(x);
}

std::vector<float> SpectrumSynthesizer::sweep(const SweepSettings& settings) {
    std::vector<float> out(std::min(settings.points, max_sweep_points));
    sweep_into(settings, out);
    return out;
}

void SpectrumSynthesizer::sweep_into(const SweepSettings& settings, std::span<float> out) {
    if (out.empty()) return;
    const SweepSettings s = sanitized(settings);
    const std::size_t n = out.size();
    Rng rng{{state_[0], state_[1], state_[2], state_[3]}};
    const double floor_db = noise_floor_dbm(s);
    const double floor_mw = db_to_lin(floor_db);

    // Signal power per point, accumulated only where a signal reaches.
    std::vector<double> signal_power;
    const auto add = [&](std::size_t i, double mw) {
        if (signal_power.empty()) signal_power.assign(n, 0.0);
        signal_power[i] += mw;
    };

    if (s.zero_span()) {
        const double dt = n > 1 ? s.sweep_time_s / static_cast<double>(n - 1) : s.sweep_time_s;
        for (const Signal& sig : signals_) {
            if (!std::isfinite(sig.frequency_hz) || !std::isfinite(sig.level_dbm)) continue;
            const double p = signal_mw(sig);
            const double df = sig.frequency_hz - s.start_hz;
            const double mw = filter_response(p, df, s.rbw_hz) + phase_noise(p, df, s.rbw_hz);
            if (4.0 * mw < negligible_below_floor * floor_mw) continue;  // even at the AM crest
            // Free-running trigger: the modulation starts at a random phase each sweep.
            const double phase = rng.uniform();
            Envelope envelope(sig, phase, dt);
            for (std::size_t i = 0; i < n; ++i) {
                const double factor = envelope.next(i);
                if (factor > 0.0) add(i, mw * factor);
            }
        }
    } else {
        const double span = s.stop_hz - s.start_hz;
        const double bin = n > 1 ? span / static_cast<double>(n - 1) : span;
        const double half_bucket = 0.5 * std::abs(bin);
        for (const Signal& sig : signals_) {
            if (!std::isfinite(sig.frequency_hz) || !std::isfinite(sig.level_dbm)) continue;
            const double p = signal_mw(sig);
            const double signal_reach = signal_reach_hz(p, floor_mw, s.rbw_hz);
            if (signal_reach <= 0.0) continue;  // too weak to show anywhere
            const double reach = signal_reach + half_bucket;
            std::size_t first = 0;
            std::size_t last = n - 1;
            if (n > 1) {
                // Indices whose position lies within reach of the signal.
                double a = (sig.frequency_hz - reach - s.start_hz) / bin;
                double b = (sig.frequency_hz + reach - s.start_hz) / bin;
                if (a > b) std::swap(a, b);
                if (b < 0.0 || a > static_cast<double>(n - 1)) continue;
                first = static_cast<std::size_t>(std::max(0.0, std::ceil(a)));
                last = static_cast<std::size_t>(std::min(static_cast<double>(n - 1), std::floor(b)));
            }
            for (std::size_t i = first; i <= last; ++i) {
                // A peak detector sees the signal from the point's whole bucket, so the
                // offset is the distance to the nearest frequency the bucket covers.
                const double centre = n > 1 ? s.start_hz + bin * static_cast<double>(i) : s.center_hz();
                const double df = std::max(0.0, std::abs(sig.frequency_hz - centre) - half_bucket);
                add(i, filter_response(p, df, s.rbw_hz) + phase_noise(p, df, s.rbw_hz));
            }
        }
    }

    NoiseSource noise(rng, s.rbw_hz, s.vbw_hz);
    for (std::size_t i = 0; i < n; ++i) {
        const double dev = noise.next_db();
        if (signal_power.empty() || signal_power[i] == 0.0) {
            out[i] = static_cast<float>(floor_db + dev);
        } else {
            out[i] = static_cast<float>(db_per_neper_power * fast_ln(signal_power[i] + floor_mw * db_to_lin(dev)));
        }
    }
    std::copy(std::begin(rng.s), std::end(rng.s), std::begin(state_));
}

void combine_hold(std::vector<float>& held, std::span<const float> sweep, Hold mode) {
    if (held.size() != sweep.size()) {
        held.assign(sweep.begin(), sweep.end());
        return;
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
        held[i] = mode == Hold::max ? std::max(held[i], sweep[i]) : std::min(held[i], sweep[i]);
    }
}

}  // namespace zeta::sim
