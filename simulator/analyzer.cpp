/*
 * Simulates a spectrum analyzer: coupled settings, sweeps timed against a clock, traces, status
 * registers and a screen image. No sweep runs by itself: advance() compares the clock with epoch_
 * and notes ended sweeps as owed, and settle_sweeps() synthesises them later. Whatever changes a
 * setting that shapes a sweep must therefore settle first, then store its value, call
 * axis_changed() if the frequency axis or point count moved, and let couple() recompute the
 * automatic values and restart the sweep. Traces are held in dBm and converted to the chosen unit
 * only when read.
 */
#include "simulator/analyzer.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace zeta::sim::detail {

namespace {

constexpr double kMinSpan = 100;
constexpr double kMinPoints = 101;
constexpr double kMaxPoints = 8192;
constexpr double kMaxVbw = 3e6;
constexpr double kMinVbw = 1;
// Automatic coupling stops at 3 MHz, so the 5 MHz filter is reached only by setting it explicitly.
constexpr double kMaxAutoRbw = 3e6;
// Fastest local oscillator sweep: a full 3 GHz span takes about 75 ms.
constexpr double kMaxSweepRate = 4e10;
constexpr double kZeroSpanSweepTime = 0.02;
// Sweeps folded into the traces at most per catch-up; more only repeat the noise.
constexpr std::uint64_t kMaxCatchUp = 8;
// Ended sweeps left to synthesise before the analyzer catches up without being asked.
constexpr std::uint64_t kMaxOwed = 64;
// Stands for zero power, whose logarithm would be minus infinity.
constexpr double kFloorDbm = -400;

// dBm to dBmV, dBuV and dBuA in a 50 ohm system.
constexpr double kDbmvOffset = 46.98970004336019;
// 0 dBm is 1 mW, which across 50 ohm is sqrt(0.05) = 0.2236 V: 20*log10(223.6) = 46.99 dBmV, and
// 60 dB more when counted in microvolts.
constexpr double kDbuvOffset = 106.98970004336019;
// 1 mW in 50 ohm drives sqrt(0.001 / 50) = 4.472 mA, and 20*log10(4472) = 73.01.
constexpr double kDbuaOffset = 73.01029995663981;

// The 1-3-10 sequence from 1 Hz to 3 MHz, with 5 MHz at the top for the widest filter.
const std::vector<double>& bandwidth_steps() {
    static const std::vector<double> steps = [] {
        std::vector<double> v;
        // Powers of ten up to 1e6 are exact in a double, so the comparison reliably takes in the
        // last decade.
        for (double decade = 1; decade <= 1e6; decade *= 10) {
            v.push_back(decade);
            v.push_back(3 * decade);
        }
        v.push_back(5e6);
        return v;
    }();
    return steps;
}

// Distance is measured as a ratio, to suit steps that grow by factors: 2 kHz is a factor 2 from 1
// kHz but only 1.5 from 3 kHz, so it becomes 3 kHz. If no step lies within lo..hi, or hz is 0, the
// result is lo, which need not be a step itself.
double nearest_step(double hz, double lo, double hi) {
    double best = lo;
    double best_distance = INFINITY;
    for (double step : bandwidth_steps()) {
        if (step < lo || step > hi) continue;
        const double d = std::fabs(std::log(hz / step));
        if (d < best_distance) {
            best_distance = d;
            best = step;
        }
    }
    return best;
}

// Brings v into lo..hi; false when it was outside by more than rounding noise.
bool clip(double& v, double lo, double hi) {
    // Every comparison with NaN is false, so without this test it would pass as a value in range.
    if (std::isnan(v)) {
        v = lo;
        return false;
    }
    // The slack is relative to the limits: with an upper limit of 3 GHz, an excess of up to 0.003
    // Hz is pulled back and still counts as in range.
    const double slack = 1e-12 * std::max(std::fabs(lo), std::fabs(hi));
    if (v < lo && v >= lo - slack) v = lo;
    if (v > hi && v <= hi + slack) v = hi;
    if (v < lo) {
        v = lo;
        return false;
    }
    if (v > hi) {
        v = hi;
        return false;
    }
    return true;
}

// A negative or non-finite scale becomes 0, which makes sweeps take no time; advance() has its own
// branch for that.
double sane_time_scale(double scale) { return std::isfinite(scale) && scale > 0 ? std::min(scale, 1e3) : 0.0; }

// The month must be 1 to 12, as it indexes the array; set_date() tests it before calling.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

std::string_view unit_text(AmplitudeUnit unit) {
    switch (unit) {
        case AmplitudeUnit::dbm: return "dBm";
        case AmplitudeUnit::dbmv: return "dBmV";
        case AmplitudeUnit::dbuv: return "dBuV";
        case AmplitudeUnit::dbua: return "dBuA";
        case AmplitudeUnit::volt: return "V";
        case AmplitudeUnit::watt: return "W";
        case AmplitudeUnit::ampere: return "A";
    }
    return "dBm";
}

std::string_view mode_text(TraceMode mode) {
    switch (mode) {
        case TraceMode::write: return "WRIT";
        case TraceMode::max_hold: return "MAXH";
        case TraceMode::min_hold: return "MINH";
        case TraceMode::view: return "VIEW";
        case TraceMode::blank: return "BLAN";
    }
    return "WRIT";
}

}  // namespace

double dbm_to_unit(double dbm, AmplitudeUnit unit) {
    const double watts = 1e-3 * std::pow(10.0, dbm / 10);
    switch (unit) {
        case AmplitudeUnit::dbm: return dbm;
        case AmplitudeUnit::dbmv: return dbm + kDbmvOffset;
        case AmplitudeUnit::dbuv: return dbm + kDbuvOffset;
        case AmplitudeUnit::dbua: return dbm + kDbuaOffset;
        case AmplitudeUnit::volt: return std::sqrt(watts * 50);
        case AmplitudeUnit::watt: return watts;
        case AmplitudeUnit::ampere: return std::sqrt(watts / 50);
    }
    return dbm;
}

double unit_to_dbm(double value, AmplitudeUnit unit) {
    // Zero, negative and NaN powers all fail the w > 0 test and land on the floor. Only the linear
    // units pass through here; the logarithmic ones are returned without a limit.
    auto from_watts = [](double w) { return w > 0 ? std::max(kFloorDbm, 10 * std::log10(w / 1e-3)) : kFloorDbm; };
    switch (unit) {
        case AmplitudeUnit::dbm: return value;
        case AmplitudeUnit::dbmv: return value - kDbmvOffset;
        case AmplitudeUnit::dbuv: return value - kDbuvOffset;
        case AmplitudeUnit::dbua: return value - kDbuaOffset;
        case AmplitudeUnit::volt: return from_watts(value * value / 50);
        case AmplitudeUnit::watt: return from_watts(value);
        case AmplitudeUnit::ampere: return from_watts(value * value * 50);
    }
    return value;
}

// The first initialiser moves config away, so the later ones read config_, which must be declared
// before them in the class.
Analyzer::Analyzer(InstrumentConfig config)
    : config_(std::move(config)),
      facts_(model_facts(config_.model)),
      sweep_points_(firmware_has_sweep_points(config_.firmware)),
      synth_(config_.seed) {
    facts_.name = config_.model;  // the facts must not point into a temporary
    config_.time_scale = sane_time_scale(config_.time_scale);
    preset(true);
}

// ---- settings ------------------------------------------------------------------------

void Analyzer::preset(bool continuous) {
    // Brings the owed count to zero; sweeps from before the preset would otherwise be folded into
    // the fresh traces later.
    settle_sweeps();
    s_ = Settings{};
    // A range that reaches below 0 Hz is shown from 0 Hz upwards.
    const double start = std::max(0.0, min_frequency());
    s_.center_hz = (start + max_frequency()) / 2;
    s_.span_hz = max_frequency() - start;
    s_.points = facts_.default_points;
    s_.continuous = continuous;
    start_stop_entry_ = false;
    trace_format = TraceFormat::ascii;
    byte_swapped = false;
    default_drive = 'C';
    // Coupling, reseeding and clearing must all precede apply_one_sweep(): it reads the coupled
    // settings, and an empty trace takes the sweep whatever its mode.
    couple();
    synth_.reseed(config_.seed);
    for (auto& t : traces_) t.clear();
    axis_changed();
    // The instrument has been sweeping: every trace holds one sweep from the start.
    apply_one_sweep();
    epoch_ = Clock::now();
    sweeps_done_ = 0;
    single_active_ = false;
    op_end_.reset();
    opc_armed_ = false;
}

// Sends the numeric values through the setters, so that settings taken from elsewhere are clipped
// to what this model can do.
void Analyzer::apply_settings(const Settings& in) {
    settle_sweeps();
    s_.unit = in.unit;
    s_.log_scale = in.log_scale;
    s_.modes = in.modes;
    s_.personality = in.personality;
    s_.display_enabled = in.display_enabled;
    s_.title = in.title;
    set_span(in.span_hz);
    set_center(in.center_hz);
    // set_center() may have shrunk the span to fit. Asking again gives the span priority and moves
    // the centre instead: in a range of 0 to 3 GHz, a 1 GHz span at 2.9 GHz first shrinks to 200
    // MHz, then ends as 1 GHz around 2.5 GHz.
    if (s_.span_hz != in.span_hz) set_span(in.span_hz);
    set_reference_level(in.reference_level_dbm);
    set_attenuation(in.attenuation_db);
    set_rbw(in.rbw_hz);
    set_vbw(in.vbw_hz);
    set_sweep_time(in.sweep_time_s);
    // The setters above switched the automatic flags off, so the flags can only be restored after
    // them; the couple() below then acts on them.
    s_.attenuation_auto = in.attenuation_auto;
    s_.rbw_auto = in.rbw_auto;
    s_.vbw_auto = in.vbw_auto;
    s_.sweep_time_auto = in.sweep_time_auto;
    if (sweep_points_) set_points(in.points);
    set_pdiv(in.pdiv_db);
    set_continuous(in.continuous);
    couple();
    axis_changed();
}

double Analyzer::bandwidth_step(double hz, int direction) {
    // The factor 1e-9 keeps a value that equals a step but for rounding from getting that same
    // step as its neighbour. From 3 kHz, up gives 10 kHz and down gives 1 kHz; at either end of
    // the sequence the end step is returned.
    const auto& steps = bandwidth_steps();
    if (direction > 0) {
        for (double s : steps)
            if (s > hz * (1 + 1e-9)) return s;
        return steps.back();
    }
    for (auto it = steps.rbegin(); it != steps.rend(); ++it)
        if (*it < hz * (1 - 1e-9)) return *it;
    return steps.front();
}

double Analyzer::auto_rbw() const {
    // Zero span offers nothing to derive a filter from, so the current one stays. Otherwise a
    // hundredth of the span is aimed at: 1 MHz gives 10 kHz.
    if (s_.span_hz <= 0) return s_.rbw_hz;
    return nearest_step(s_.span_hz / 100, min_rbw(), std::min(kMaxAutoRbw, max_rbw()));
}

double Analyzer::auto_sweep_time() const {
    double t = kZeroSpanSweepTime;
    if (s_.span_hz > 0) {
        // The filters need time to settle: a 1 MHz span with both bandwidths at 10 kHz takes 2.5 *
        // 1e6 / 1e8 = 25 ms. On wide spans the oscillator's rate limit is the longer of the two.
        const double settle = 2.5 * s_.span_hz / (s_.rbw_hz * std::min(s_.rbw_hz, s_.vbw_hz));
        t = std::max(settle, s_.span_hz / kMaxSweepRate);
    }
    return std::clamp(t, min_sweep_time(), max_sweep_time());
}

void Analyzer::couple() {
    // The order carries the coupling: the video bandwidth follows the new resolution bandwidth,
    // and the sweep time depends on both.
    if (s_.rbw_auto) s_.rbw_hz = auto_rbw();
    if (s_.vbw_auto) s_.vbw_hz = std::clamp(s_.rbw_hz, kMinVbw, kMaxVbw);
    if (s_.attenuation_auto) {
        // Keep the mixer at -10 dBm or below for a signal at the reference level.
        const double att = std::ceil((s_.reference_level_dbm + 10) / 5) * 5;
        // A reference level of 3 dBm gives ceil(13 / 5) * 5 = 15 dB; -20 dBm gives -10, raised to
        // 10 dB. The inner min() keeps the lower bound from exceeding the upper one, which
        // std::clamp requires.
        s_.attenuation_db = std::clamp(att, std::min(10.0, max_attenuation()), max_attenuation());
    }
    if (s_.sweep_time_auto) s_.sweep_time_s = auto_sweep_time();
    // A change of settings starts the sweep again.
    const auto now = Clock::now();
    epoch_ = now;
    sweeps_done_ = 0;
    // A pending operation now ends with the restarted sweep, timed with the new sweep time.
    if (op_end_) op_end_ = now + sweep_duration();
}

// Traces remember the axis_ value they were swept under; a mismatch tells apply_one_sweep() that a
// hold cannot be continued point by point.
void Analyzer::axis_changed() { ++axis_; }

bool Analyzer::set_center(double hz) {
    settle_sweeps();
    const bool ok = clip(hz, min_frequency(), max_frequency());
    start_stop_entry_ = false;
    s_.center_hz = hz;
    if (s_.span_hz > 0) {
        // Near the ends of the range the span shrinks so that it still fits.
        const double half = std::min({s_.span_hz / 2, hz - min_frequency(), max_frequency() - hz});
        // In a range from 0 Hz, a centre of 10 MHz cuts a 100 MHz span to 20 MHz. A centre right
        // at the edge would leave no span, so the minimum applies and the next two lines move the
        // centre inwards.
        s_.span_hz = std::max(2 * half, kMinSpan);
        if (start_hz() < min_frequency()) s_.center_hz = min_frequency() + s_.span_hz / 2;
        if (stop_hz() > max_frequency()) s_.center_hz = max_frequency() - s_.span_hz / 2;
    }
    axis_changed();
    couple();
    return ok;
}

bool Analyzer::set_span(double hz) {
    settle_sweeps();
    bool ok = true;
    start_stop_entry_ = false;
    const double full = max_frequency() - min_frequency();
    // Exactly 0 is valid and means zero span, while 50 Hz is raised to 100 Hz and reported as out
    // of range.
    if (std::isnan(hz) || hz < 0) {
        hz = 0;
        ok = false;
    } else if (hz > 0 && hz < kMinSpan) {
        hz = kMinSpan;
        ok = false;
    } else if (hz > full) {
        hz = full;
        ok = false;
    }
    s_.span_hz = hz;
    // Unlike set_center(), this keeps the span asked for and shifts the centre until it fits.
    if (start_hz() < min_frequency()) s_.center_hz = min_frequency() + hz / 2;
    if (stop_hz() > max_frequency()) s_.center_hz = max_frequency() - hz / 2;
    axis_changed();
    couple();
    return ok;
}

bool Analyzer::set_start(double hz) {
    settle_sweeps();
    const bool ok = clip(hz, min_frequency(), max_frequency());
    start_stop_entry_ = true;
    double stop = stop_hz();
    // A start at or above the old stop pushes the stop to 100 Hz beyond it. Only at the top of the
    // range, where the stop cannot move, does the start give way.
    if (stop - hz < kMinSpan) stop = std::min(hz + kMinSpan, max_frequency());
    if (stop - hz < kMinSpan) hz = stop - kMinSpan;
    s_.center_hz = (hz + stop) / 2;
    s_.span_hz = stop - hz;
    axis_changed();
    couple();
    return ok;
}

bool Analyzer::set_stop(double hz) {
    settle_sweeps();
    const bool ok = clip(hz, min_frequency(), max_frequency());
    start_stop_entry_ = true;
    double start = start_hz();
    // The mirror of set_start(): the start is pushed down first, and the stop yields only at the
    // bottom of the range.
    if (hz - start < kMinSpan) start = std::max(hz - kMinSpan, min_frequency());
    if (hz - start < kMinSpan) hz = start + kMinSpan;
    s_.center_hz = (start + hz) / 2;
    s_.span_hz = hz - start;
    axis_changed();
    couple();
    return ok;
}

bool Analyzer::set_attenuation(double db) {
    settle_sweeps();
    const bool ok = clip(db, 0, max_attenuation());
    s_.attenuation_db = std::round(db);
    // Must be off before couple() runs, or the value just entered would be replaced by the
    // computed one.
    s_.attenuation_auto = false;
    couple();
    return ok;
}

void Analyzer::set_attenuation_auto(bool on) {
    settle_sweeps();
    s_.attenuation_auto = on;
    couple();
}

bool Analyzer::set_reference_level(double dbm) {
    settle_sweeps();
    const bool ok = clip(dbm, min_reference_level(), max_reference_level());
    s_.reference_level_dbm = dbm;
    couple();
    return ok;
}

bool Analyzer::set_rbw(double hz) {
    settle_sweeps();
    const bool ok = clip(hz, min_rbw(), max_rbw());
    // The result reports only the range check, not the rounding: where the limits allow it, 2 kHz
    // is stored as 3 kHz and still returns true.
    s_.rbw_hz = nearest_step(hz, min_rbw(), max_rbw());
    s_.rbw_auto = false;
    couple();
    return ok;
}

void Analyzer::set_rbw_auto(bool on) {
    settle_sweeps();
    // Switching on lets couple() replace the value at once; switching off keeps the last computed
    // one.
    s_.rbw_auto = on;
    couple();
}

bool Analyzer::set_vbw(double hz) {
    settle_sweeps();
    const bool ok = clip(hz, kMinVbw, kMaxVbw);
    s_.vbw_hz = nearest_step(hz, kMinVbw, kMaxVbw);
    s_.vbw_auto = false;
    couple();
    return ok;
}

void Analyzer::set_vbw_auto(bool on) {
    settle_sweeps();
    s_.vbw_auto = on;
    couple();
}

bool Analyzer::set_sweep_time(double s) {
    settle_sweeps();
    const bool ok = clip(s, min_sweep_time(), max_sweep_time());
    // A time too short for the bandwidths is accepted as entered; screen() marks it MEAS UNCAL.
    s_.sweep_time_s = s;
    s_.sweep_time_auto = false;
    couple();
    return ok;
}

void Analyzer::set_sweep_time_auto(bool on) {
    settle_sweeps();
    s_.sweep_time_auto = on;
    couple();
}

bool Analyzer::set_points(double points) {
    settle_sweeps();
    // Clipping comes before the conversion, so NaN and huge values never reach lround().
    const bool ok = clip(points, kMinPoints, kMaxPoints);
    const auto n = static_cast<std::uint32_t>(std::lround(points));
    if (n != s_.points) {
        // The traces take the new length at once (stretched until the next sweep),
        // so a trace read back always has as many points as the sweep.
        for (auto& t : traces_) {
            if (t.empty()) continue;
            std::vector<float> resized(n);
            // Each new point copies the old point at the same relative position. Since i < n, the
            // index stays below the old size: going from 101 to 201 points, i = 200 reads 20200 /
            // 201 = 100, the last one.
            for (std::size_t i = 0; i < n; ++i) resized[i] = t[i * t.size() / n];
            t = std::move(resized);
        }
    }
    s_.points = n;
    axis_changed();
    couple();
    return ok;
}

// The scale affects only the display, so the running sweep is not restarted.
bool Analyzer::set_pdiv(double db) {
    settle_sweeps();
    const bool ok = clip(db, 0.1, 20);
    s_.pdiv_db = db;
    return ok;
}

void Analyzer::set_trace_mode(std::size_t trace, TraceMode mode) {
    settle_sweeps();
    // Selecting the hold mode already in force keeps what it has gathered.
    const TraceMode old = s_.modes[trace];
    s_.modes[trace] = mode;
    // A hold starts afresh with the next sweep.
    if ((mode == TraceMode::max_hold || mode == TraceMode::min_hold) && mode != old) trace_axis_[trace] = 0;
}

void Analyzer::set_continuous(bool on) {
    settle_sweeps();
    // Repeating the current mode must not disturb a sweep under way.
    if (on == s_.continuous) return;
    s_.continuous = on;
    epoch_ = Clock::now();
    sweeps_done_ = 0;
    // Leaving continuous mode starts no single sweep; that takes start_sweep().
    single_active_ = false;
}

// ---- sweeps --------------------------------------------------------------------------

Clock::duration Analyzer::sweep_duration() const {
    // Only the waiting is scaled: at a scale of 0.5 a 20 ms sweep ends after 10 ms, while the
    // synthesiser still gets 20 ms.
    const double seconds = s_.sweep_time_s * config_.time_scale;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

SweepSettings Analyzer::sweep_settings() const {
    SweepSettings ss;
    ss.start_hz = start_hz();
    ss.stop_hz = stop_hz();
    ss.rbw_hz = s_.rbw_hz;
    ss.vbw_hz = s_.vbw_hz;
    ss.reference_level_dbm = s_.reference_level_dbm;
    ss.attenuation_db = s_.attenuation_db;
    ss.points = s_.points;
    ss.sweep_time_s = s_.sweep_time_s;
    return ss;
}

void Analyzer::apply_one_sweep() {
    const std::vector<float> sweep = synth_.sweep(sweep_settings());
    for (std::size_t t = 0; t < traces_.size(); ++t) {
        auto& data = traces_[t];
        // Held data from another axis or of another length has no matching points, so the hold
        // restarts from this sweep.
        const bool stale = trace_axis_[t] != axis_ || data.size() != sweep.size();
        switch (s_.modes[t]) {
            case TraceMode::write:
                data = sweep;
                break;
            case TraceMode::max_hold:
            case TraceMode::min_hold:
                if (stale) data = sweep;
                else combine_hold(data, sweep, s_.modes[t] == TraceMode::max_hold ? Hold::max : Hold::min);
                break;
            // The continue below leaves the whole loop pass, so a frozen trace also keeps the axis
            // mark it was taken under.
            case TraceMode::view:
            case TraceMode::blank:
                // Frozen or hidden traces keep their data; one never swept gets this sweep.
                if (!data.empty()) continue;
                data = sweep;
                break;
        }
        trace_axis_[t] = axis_;
    }
}

void Analyzer::owe_sweeps(std::uint64_t n) {
    owed_sweeps_ += n;
    // Bounds the work left for a later reader: with at most 8 added at a time, the count cannot
    // pass 71.
    if (owed_sweeps_ >= kMaxOwed) settle_sweeps();
}

void Analyzer::settle_sweeps() {
    // In order, with the settings they ended under: nothing that changes those
    // runs while sweeps are owed.
    for (; owed_sweeps_ > 0; --owed_sweeps_) apply_one_sweep();
}

void Analyzer::advance() {
    const auto now = Clock::now();
    const auto duration = sweep_duration();
    if (s_.continuous) {
        // A zero duration cannot be divided by, so each call counts as one ended sweep.
        if (duration <= Clock::duration::zero()) {
            owe_sweeps(1);
        } else {
            const auto completed = static_cast<std::uint64_t>((now - epoch_) / duration);
            if (completed > sweeps_done_) {
                // With 20 ms sweeps, 250 ms after epoch_ 12 have completed; if 2 were done, 10 are
                // new, of which 8 are owed. sweeps_done_ still becomes 12, so the skipped ones are
                // not made up later.
                owe_sweeps(std::min(completed - sweeps_done_, kMaxCatchUp));
                sweeps_done_ = completed;
            }
        }
    } else if (single_active_ && now >= epoch_ + duration) {
        owe_sweeps(1);
        single_active_ = false;
    }
    // Checked after the sweeps, so that by the time esr_opc is set the sweep it reports is already
    // counted.
    if (op_end_ && now >= *op_end_) {
        op_end_.reset();
        if (opc_armed_) {
            esr |= esr_opc;
            opc_armed_ = false;
        }
    }
}

void Analyzer::start_sweep() {
    // Sweeps that ended before this moment are counted against the old epoch_, which is lost two
    // steps later.
    advance();
    settle_sweeps();
    const auto now = Clock::now();
    epoch_ = now;
    sweeps_done_ = 0;
    if (!s_.continuous) single_active_ = true;
    op_end_ = now + sweep_duration();
}

void Analyzer::abort_sweep() {
    single_active_ = false;
    epoch_ = Clock::now();
    sweeps_done_ = 0;
    // Moving the end to the present makes the advance() below complete the operation, so an armed
    // esr_opc is set right away.
    if (op_end_) op_end_ = Clock::now();
    advance();
    settle_sweeps();
}

void Analyzer::arm_opc() {
    // An operation whose time has run out must be closed first, or the bit would be armed for
    // something already over.
    advance();
    if (op_end_) opc_armed_ = true;
    else esr |= esr_opc;
}

std::vector<double> Analyzer::trace_values(std::size_t trace) const {
    settle_owed();
    const auto& data = traces_[trace];
    std::vector<double> out(data.size());
    // Converting on each read means a change of unit needs no new sweep.
    for (std::size_t i = 0; i < data.size(); ++i) out[i] = dbm_to_unit(data[i], s_.unit);
    return out;
}

void Analyzer::load_trace(std::size_t trace, const std::vector<double>& values) {
    settle_sweeps();
    auto& data = traces_[trace];
    data.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        data[i] = static_cast<float>(std::clamp(unit_to_dbm(values[i], s_.unit), kFloorDbm, 400.0));
    trace_axis_[trace] = axis_;
    // A loaded trace would be overwritten by the next sweep unless it is frozen.
    s_.modes[trace] = TraceMode::view;
}

// ---- status --------------------------------------------------------------------------

void Analyzer::error(int number) { error(number, std::string(scpi_error_text(number))); }

void Analyzer::error(int number, std::string text) {
    errors.push(number, std::move(text));
    // The queue and the event register are fed together, so an error shows up whichever of the two
    // a client polls.
    esr |= esr_bit_for_error(number);
}

std::uint8_t Analyzer::status_bits(bool mav) const {
    std::uint8_t stb = 0;
    if (!errors.empty()) stb |= stb_eav;
    if (mav) stb |= stb_mav;
    // Events count towards the summary only where ese enables their bit.
    if (esr & ese) stb |= stb_esb;
    return stb;
}

std::string Analyzer::block(std::string_view data) const {
    std::size_t announced = data.size();
    // The corrupt form announces more bytes than follow, and a count that is no
    // multiple of any element size.
    if (faults.malformed_blocks) announced += 3;
    const std::string length = std::to_string(announced);
    // The header is a hash sign, the number of digits in the length, then the length: 404 bytes
    // are announced as #3404.
    std::string out = "#" + std::to_string(length.size()) + length;
    out.append(data);
    return out;
}

// ---- clock ---------------------------------------------------------------------------

std::array<int, 6> Analyzer::clock_now() const {
    // The clock is the host's time plus an offset, so it keeps running with nothing to tick it.
    const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(clock_offset_s_);
    std::tm tm{};
    localtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

namespace {

std::optional<std::int64_t> offset_for(const std::array<int, 6>& c) {
    std::tm tm{};
    tm.tm_year = c[0] - 1900;
    tm.tm_mon = c[1] - 1;
    tm.tm_mday = c[2];
    tm.tm_hour = c[3];
    tm.tm_min = c[4];
    tm.tm_sec = c[5];
    // A negative value lets mktime() work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    const std::time_t wanted = std::mktime(&tm);
    if (wanted == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(wanted) - static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

bool Analyzer::set_date(int year, int month, int day) {
    // mktime() would silently turn 30 February into a day in March, so impossible dates are
    // refused here.
    if (year < 1980 || year > 2099 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
        return false;
    auto c = clock_now();
    c[0] = year;
    c[1] = month;
    c[2] = day;
    const auto offset = offset_for(c);
    // On failure the old offset remains and the clock is unchanged.
    if (!offset) return false;
    clock_offset_s_ = *offset;
    return true;
}

bool Analyzer::set_time(int hour, int minute, int second) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return false;
    // Starts from the current reading so that the date is kept while the time of day is replaced.
    auto c = clock_now();
    c[3] = hour;
    c[4] = minute;
    c[5] = second;
    const auto offset = offset_for(c);
    if (!offset) return false;
    clock_offset_s_ = *offset;
    return true;
}

// ---- screen --------------------------------------------------------------------------

ScreenContents Analyzer::screen() const {
    ScreenContents sc;
    sc.title = s_.title;
    sc.reference_level = dbm_to_unit(s_.reference_level_dbm, s_.unit);
    sc.amplitude_unit = std::string(unit_text(s_.unit));
    sc.log_scale = s_.log_scale;
    sc.scale_per_division = s_.pdiv_db;
    sc.attenuation_db = s_.attenuation_db;
    sc.start_hz = start_hz();
    sc.stop_hz = stop_hz();
    sc.frequency_annotation =
        start_stop_entry_ && s_.span_hz > 0 ? FrequencyAnnotation::start_stop : FrequencyAnnotation::center_span;
    sc.rbw_hz = s_.rbw_hz;
    sc.vbw_hz = s_.vbw_hz;
    sc.sweep_time_s = s_.sweep_time_s;
    for (std::size_t t = 0; t < 3; ++t) {
        auto& st = sc.traces[t];
        const auto values = trace_values(t);
        st.values.assign(values.begin(), values.end());
        // A hidden trace still delivers its values; only the flag tells the display to leave it
        // out.
        st.visible = s_.modes[t] != TraceMode::blank && s_.display_enabled;
        st.mode = std::string(mode_text(s_.modes[t]));
    }
    // The factor 0.999 tolerates rounding in a manual time equal to the automatic one. With 25 ms
    // needed, 20 ms raises the warning, which takes precedence over SGL.
    if (!s_.sweep_time_auto && s_.span_hz > 0 && s_.sweep_time_s < auto_sweep_time() * 0.999) sc.status = "MEAS UNCAL";
    else if (!s_.continuous) sc.status = "SGL";
    return sc;
}

}  // namespace zeta::sim::detail
