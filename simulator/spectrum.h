// Synthesised sweeps of the simulated analyzer: a noise floor that follows the
// resolution bandwidth and the input attenuation, CW signals drawn through the
// resolution filter, and amplitude against time in zero span.
//
// One sweep is a vector of amplitudes in dBm, one per sweep point. Point i of a
// frequency sweep lies at start + (stop - start) * i / (points - 1) (a single point
// lies at the center); point i of a zero-span sweep lies at the time
// sweep_time * i / (points - 1) after the trigger.
//
// The generator is deterministic: equal seeds and equal calls give equal sweeps.
// Not thread-safe; one synthesiser per instrument, used under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace zeta::sim {

/// How a signal's amplitude changes over time (seen in zero span).
enum class Modulation {
    none,   ///< a CW carrier
    am,     ///< amplitude modulation: envelope 1 + depth * cos(2 pi rate t)
    pulse,  ///< on for duty * period at the start of every period of 1 / rate, off otherwise
};

/// One signal at the analyzer's input.
struct Signal {
    double frequency_hz = 50e6;
    double level_dbm = -20.0;      ///< carrier power (AM: the unmodulated carrier; pulse: power while on)
    Modulation modulation = Modulation::none;
    double rate_hz = 1e3;          ///< AM rate or pulse repetition frequency
    double depth = 0.5;            ///< AM depth, 0 to 1
    double duty = 0.1;             ///< pulse duty cycle, 0 to 1
};

/// The settings one sweep is taken with.
///
/// A frequency sweep runs from start_hz to stop_hz; equal start and stop mean zero
/// span at that frequency (see zero_span()). Out-of-range values are brought into
/// range rather than refused: bandwidths below 1 Hz count as 1 Hz, a negative sweep
/// time as 0, non-finite numbers as their defaults.
struct SweepSettings {
    double start_hz = 0.0;
    double stop_hz = 3e9;
    double rbw_hz = 1e6;              ///< resolution bandwidth (3 dB width of the resolution filter)
    double vbw_hz = 1e6;              ///< video bandwidth
    double reference_level_dbm = 0.0; ///< top of the display (no effect on the spectrum itself)
    double attenuation_db = 10.0;     ///< input attenuation
    std::size_t points = 401;
    double sweep_time_s = 0.05;

    /// Settings for a sweep centred on center_hz with the given span (0 = zero span).
    static SweepSettings centered(double center_hz, double span_hz);
    bool zero_span() const { return start_hz == stop_hz; }
    double center_hz() const { return 0.5 * (start_hz + stop_hz); }
    double span_hz() const { return stop_hz - start_hz; }
};

/// Most points one sweep produces; larger point counts are cut to this.
inline constexpr std::size_t max_sweep_points = 1u << 20;

/// The mean displayed noise level in dBm for these settings (what the trace averages
/// to away from signals): -150 dBm/Hz + 10 log10(RBW) + (attenuation - 10 dB).
double noise_floor_dbm(const SweepSettings& settings);

/// The x value of a point: frequency in Hz, or time in s after the trigger in zero span.
double point_position(const SweepSettings& settings, std::size_t index);

/// A bench-like input: the 50 MHz calibrator at -20 dBm, its harmonics at 100, 150
/// and 200 MHz (-52, -61, -70 dBm), a weak spur at 123.4 MHz (-88 dBm) and the local
/// oscillator feedthrough at 0 Hz (-15 dBm).
std::vector<Signal> default_signals();

/// Makes sweeps from a signal list and a seeded noise generator.
class SpectrumSynthesizer {
public:
    /// Starts with default_signals().
    explicit SpectrumSynthesizer(std::uint64_t seed = 1);

    void set_signals(std::vector<Signal> signals) { signals_ = std::move(signals); }
    const std::vector<Signal>& signals() const { return signals_; }

    /// Restarts the noise generator: the following sweeps repeat those made after
    /// construction with this seed.
    void reseed(std::uint64_t seed);

    /// One new sweep of min(settings.points, max_sweep_points) amplitudes in dBm.
    /// Every call advances the generator, so successive sweeps differ in their noise.
    std::vector<float> sweep(const SweepSettings& settings);
    /// The same into a buffer of the caller's: out.size() points are made (the
    /// settings' point count is ignored; an empty span makes nothing).
    void sweep_into(const SweepSettings& settings, std::span<float> out);

private:
    std::vector<Signal> signals_;
    std::uint64_t state_[4];
};

/// Trace modes that keep the extreme of every sweep.
enum class Hold { max, min };

/// Folds a new sweep into a held trace: each point keeps the larger (max) or
/// smaller (min) value. A held trace of another length (empty at the start, or
/// after the point count changed) is replaced by the sweep.
void combine_hold(std::vector<float>& held, std::span<const float> sweep, Hold mode);

}  // namespace zeta::sim
