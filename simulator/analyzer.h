// The simulated analyzer's model: its settings with the couplings of a swept
// analyzer, the sweep clock, three traces, the status registers and error queue,
// the memory drives and the instrument clock. Not thread-safe: the instrument
// holds its lock around every call. Internal to the simulator.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "simulator/instrument.h"
#include "simulator/memory_drive.h"
#include "simulator/models.h"
#include "simulator/scpi_error.h"
#include "simulator/screen_metafile.h"
#include "simulator/spectrum.h"

namespace zeta::sim::detail {

using Clock = std::chrono::steady_clock;

enum class AmplitudeUnit : std::uint8_t { dbm, dbmv, dbuv, dbua, volt, watt, ampere };
enum class TraceMode : std::uint8_t { write, max_hold, min_hold, view, blank };
enum class TraceFormat : std::uint8_t { ascii, real32, real64, int32 };

/// Everything a saved state holds.
struct Settings {
    double center_hz = 0;
    double span_hz = 0;
    double attenuation_db = 10;
    bool attenuation_auto = true;
    double reference_level_dbm = 0;
    double rbw_hz = 3e6;
    bool rbw_auto = true;
    double vbw_hz = 3e6;
    bool vbw_auto = true;
    double sweep_time_s = 0.1;
    bool sweep_time_auto = true;
    std::uint32_t points = 401;
    AmplitudeUnit unit = AmplitudeUnit::dbm;
    bool log_scale = true;
    double pdiv_db = 10;
    std::array<TraceMode, 3> modes{TraceMode::write, TraceMode::blank, TraceMode::blank};
    bool continuous = true;
    std::string personality = "SAN";
    bool display_enabled = true;
    std::string title;
};

/// Converts between dBm and the other amplitude units (50 ohm system).
double dbm_to_unit(double dbm, AmplitudeUnit unit);
double unit_to_dbm(double value, AmplitudeUnit unit);

class Analyzer {
public:
    explicit Analyzer(InstrumentConfig config);

    const InstrumentConfig& config() const { return config_; }
    const ModelFacts& facts() const { return facts_; }
    bool has_sweep_points_command() const { return sweep_points_; }
    Faults faults;  ///< the faults that commands apply (corrupt screen, malformed blocks)

    // ---- limits ------------------------------------------------------------------
    double min_frequency() const { return facts_.min_frequency_hz; }
    double max_frequency() const { return facts_.max_frequency_hz; }
    double min_rbw() const { return config_.options.empty() ? 1e3 : 10.0; }
    double max_rbw() const { return 5e6; }
    double min_sweep_time() const { return config_.options.empty() ? 0.005 : 2e-5; }
    double max_sweep_time() const { return 2000; }
    double max_attenuation() const { return facts_.max_attenuation_db; }
    double min_reference_level() const { return -327.6; }
    double max_reference_level() const { return facts_.max_reference_level_dbm; }

    // ---- settings ----------------------------------------------------------------
    const Settings& settings() const { return s_; }
    double start_hz() const { return s_.center_hz - s_.span_hz / 2; }
    double stop_hz() const { return s_.center_hz + s_.span_hz / 2; }

    /// Each setter brings its value into range, applies it with the couplings, and
    /// returns false when the value had to be clipped (the caller reports -222).
    bool set_center(double hz);
    bool set_span(double hz);
    bool set_start(double hz);
    bool set_stop(double hz);
    bool set_attenuation(double db);
    void set_attenuation_auto(bool on);
    bool set_reference_level(double dbm);
    bool set_rbw(double hz);
    void set_rbw_auto(bool on);
    bool set_vbw(double hz);
    void set_vbw_auto(bool on);
    bool set_sweep_time(double s);
    void set_sweep_time_auto(bool on);
    bool set_points(double points);
    void set_unit(AmplitudeUnit unit) { s_.unit = unit; }
    void set_log_scale(bool log) { s_.log_scale = log; }
    bool set_pdiv(double db);
    void set_trace_mode(std::size_t trace, TraceMode mode);
    void set_continuous(bool on);
    void set_personality(std::string name) { s_.personality = std::move(name); }
    void set_display_enabled(bool on) { s_.display_enabled = on; }
    void set_title(std::string title) { s_.title = std::move(title); }

    /// The next or previous step of the 1-3-10 bandwidth sequence.
    static double bandwidth_step(double hz, int direction);
    double auto_rbw() const;
    double auto_sweep_time() const;

    /// Front-panel preset (continuous sweep) or *RST (single sweep); neither touches
    /// the drives, the clock, the error queue or the status enable registers.
    void preset(bool continuous);
    /// Applies a saved state; values outside this model's limits are brought in.
    void apply_settings(const Settings& settings);

    // ---- sweeps and traces ---------------------------------------------------------
    /// Brings sweeps, traces and pending operations up to the present moment. The
    /// spectra of sweeps that ended are synthesised when they are next needed (a
    /// trace read, a settings change through execute_message or the members below):
    /// the traces are the same, only the work moves.
    void advance();
    /// Synthesises the sweeps that have ended and are not yet in the traces. Due
    /// before anything that changes what a sweep synthesises (settings, trace
    /// modes, signals) outside the members that do it themselves.
    void settle_sweeps();
    /// Starts a sweep now (:INIT:IMM, *TRG); it is a pending operation until it ends.
    void start_sweep();
    void abort_sweep();
    /// When the last pending operation ends; nothing when none is pending.
    std::optional<Clock::time_point> pending_until() const { return op_end_; }
    /// Ends pending operations at once (device clear).
    void cancel_pending() { op_end_.reset(); opc_armed_ = false; }
    /// Arms *OPC: the OPC bit is set when pending operations end (at once when none).
    void arm_opc();
    /// *CLS: an armed *OPC is forgotten; the operations go on.
    void disarm_opc() { opc_armed_ = false; }
    Clock::duration sweep_duration() const;

    /// A trace in dBm (empty until it has been swept).
    const std::vector<float>& trace_dbm(std::size_t trace) const {
        settle_owed();
        return traces_[trace];
    }
    /// A trace in the present amplitude unit.
    std::vector<double> trace_values(std::size_t trace) const;
    /// Replaces a trace's contents (values in the present unit).
    void load_trace(std::size_t trace, const std::vector<double>& values);
    void set_signals(std::vector<Signal> signals) {
        settle_sweeps();
        synth_.set_signals(std::move(signals));
    }
    /// The settings of the next sweep, as the synthesiser takes them.
    SweepSettings sweep_settings() const;

    // ---- status ------------------------------------------------------------------
    ErrorQueue errors;
    std::uint8_t esr = esr_pon;
    std::uint8_t ese = 0;
    std::uint8_t sre = 0;
    void error(int number);
    void error(int number, std::string text);
    /// The status byte without RQS/MSS; mav tells whether an answer is readable.
    std::uint8_t status_bits(bool mav) const;

    // ---- data format -------------------------------------------------------------
    TraceFormat trace_format = TraceFormat::ascii;
    bool byte_swapped = false;
    /// An IEEE 488.2 definite-length block around data (a corrupt header while the
    /// malformed_blocks fault is on).
    std::string block(std::string_view data) const;

    // ---- memory and clock --------------------------------------------------------
    MemoryDrives drives;
    char default_drive = 'C';
    /// Instrument clock as local broken-down time: year, month, day, hour, minute, second.
    std::array<int, 6> clock_now() const;
    /// False when the values do not form a valid date or time.
    bool set_date(int year, int month, int day);
    bool set_time(int hour, int minute, int second);

    /// What the screen shows now.
    ScreenContents screen() const;

private:
    void couple();
    void axis_changed();
    void apply_one_sweep();
    /// settle_sweeps for the readers of the traces, which are const to their callers.
    void settle_owed() const { if (owed_sweeps_) const_cast<Analyzer*>(this)->settle_sweeps(); }
    /// Counts n ended sweeps; past a bound they are synthesised at once, so that a
    /// long time without a trace read leaves no long catch-up for the next one.
    void owe_sweeps(std::uint64_t n);

    InstrumentConfig config_;
    ModelFacts facts_;
    bool sweep_points_;
    Settings s_;
    SpectrumSynthesizer synth_;

    // Sweep clock. Continuous: sweeps run back to back from epoch_; single: one
    // sweep from epoch_ while single_active_.
    Clock::time_point epoch_;
    std::uint64_t sweeps_done_ = 0;
    bool single_active_ = false;
    std::optional<Clock::time_point> op_end_;
    bool opc_armed_ = false;

    std::uint64_t owed_sweeps_ = 0;  // ended sweeps not yet synthesised into the traces
    std::array<std::vector<float>, 3> traces_;
    std::array<std::uint64_t, 3> trace_axis_{};  // axis generation a trace's data belongs to
    std::uint64_t axis_ = 1;

    std::int64_t clock_offset_s_ = 0;
    bool start_stop_entry_ = false;  // the screen annotates start/stop after they were entered
};

}  // namespace zeta::sim::detail
