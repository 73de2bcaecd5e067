// `zeta trace`: one trace or all three, with the x axis from the analyzer's settings,
// as a table, CSV or JSON, to standard output or a file.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apps/zeta/cli.h"
#include "apps/zeta/output_format.h"
#include "apps/zeta/progress.h"
#include "platform/automation/variant.h"

namespace zeta::cli {

namespace {

using automation::ComPtr;
using automation::SafeArray;
using automation::Variant;
using automation::VARIANT_FALSE;
using automation::VARIANT_TRUE;

// Both the upper bound of --trace and the required size of the second dimension of the
// GetAllTraces array.
constexpr int kTraceCount = 3;
// The fetch gets one sweep plus this margin, as the spreadsheet transfer does.
constexpr double kFetchMarginSeconds = 2.0;

// output_given tells an explicit empty --output, which is refused, from an option that was left
// out, which means standard output.
struct TraceArgs {
    int trace = 1;
    bool all = false;
    bool new_sweep = false;
    std::string format;
    std::string output;
    bool output_given = false;
};

// Read before the fetch, because its sweep time sets the I/O timeout. The first failing call
// throws, so a partly filled result is not returned.
TraceSettings read_settings(server::IZetaEZ& ez) {
    TraceSettings s;
    check(ez.get_StartFrequency(&s.start_frequency), "reading the start frequency");
    check(ez.get_StopFrequency(&s.stop_frequency), "reading the stop frequency");
    check(ez.get_CenterFrequency(&s.center_frequency), "reading the center frequency");
    check(ez.get_SpanFrequency(&s.span_frequency), "reading the span");
    check(ez.get_SweepTime(&s.sweep_time), "reading the sweep time");
    check(ez.GetSweepNumPoints(&s.sweep_points), "reading the number of sweep points");
    automation::Bstr units;
    check(ez.get_UnitsOfMeasure(&units), "reading the units");
    s.units = units.utf8();
    return s;
}

// The caller passes 1 to 3, so the narrowing to 16 bits loses nothing.
std::string trace_mode(server::IZetaEZ& ez, int number) {
    automation::Bstr mode;
    check(ez.get_TraceMode(static_cast<std::int16_t>(number), &mode),
          "reading the mode of trace " + std::to_string(number));
    return mode.utf8();
}

// Names the type that did arrive, so the message tells a wrong element type from an unexpected
// empty value.
[[noreturn]] void bad_shape(const Variant& v, std::string_view expected) {
    throw CliError(kExitFailure, "the server returned " + automation::vartype_name(v.vt()) + " where " +
                                     std::string(expected) + " was expected");
}

// GetTrace: a one-dimensional array of 4-byte reals.
std::vector<float> one_trace(const Variant& v) {
    const SafeArray* a = v.as_array();
    // The type must match exactly before the elements are read as floats. The null test stands
    // before dims(), which would otherwise be called through a null pointer.
    if (v.vt() != (automation::VT_ARRAY | automation::VT_R4) || !a || a->dims() != 1)
        bad_shape(v, "a one-dimensional array of 4-byte reals");
    const auto data = a->data<float>();
    return std::vector<float>(data.begin(), data.end());
}

// GetAllTraces: points by 3, the point index varying fastest.
std::vector<std::vector<float>> all_traces(const Variant& v) {
    const SafeArray* a = v.as_array();
    // Dimensions are counted from 1 here: the first holds the points and the second the traces.
    if (v.vt() != (automation::VT_ARRAY | automation::VT_R4) || !a || a->dims() != 2 ||
        a->count(2) != static_cast<std::uint32_t>(kTraceCount))
        bad_shape(v, "an array of 4-byte reals of points by 3");
    const auto data = a->data<float>();
    const std::size_t points = a->count(1);
    std::vector<std::vector<float>> traces(kTraceCount);
    // Each trace is one contiguous run. With 401 points, trace 1 takes elements 0 to 400, trace 2
    // takes 401 to 801 and trace 3 takes 802 to 1202.
    for (std::size_t t = 0; t < traces.size(); ++t)
        traces[t].assign(data.begin() + static_cast<std::ptrdiff_t>(t * points),
                         data.begin() + static_cast<std::ptrdiff_t>((t + 1) * points));
    return traces;
}

/// Raises the I/O timeout of the server to cover one sweep and the transfer for the
/// life of the object, when it is shorter; puts the old value back at the end.
class FetchTimeout {
public:
    FetchTimeout(server::IUtilities& utilities, double sweep_time) : utilities_(utilities) {
        std::int32_t current = 0;
        check(utilities_.get_Timeout(&current), "reading the I/O timeout");
        // Seconds become milliseconds: a sweep of 5 s asks for 7000 ms, which replaces a timeout
        // of 5000 but leaves one of 10000 as it is.
        const double wanted = std::round((sweep_time + kFetchMarginSeconds) * 1000.0);
        if (!(wanted > current)) return;  // also leaves a NaN sweep time alone
        // Converting a double beyond the 32-bit range to an integer is undefined, so a very long
        // sweep time is held at the largest value first.
        const double capped = std::min(wanted, static_cast<double>(std::numeric_limits<std::int32_t>::max()));
        check(utilities_.put_Timeout(static_cast<std::int32_t>(capped)), "raising the I/O timeout");
        // Recorded only once the new value has been accepted, so the destructor restores nothing
        // that was not changed.
        old_ = current;
        raised_ = true;
    }
    ~FetchTimeout() {
        // Also runs when the fetch throws. The result is ignored, because a destructor must not
        // throw while an exception is on its way.
        if (raised_) utilities_.put_Timeout(old_);
    }
    // A copy would put the old timeout back a second time, possibly while the other object still
    // needs the raised one.
    FetchTimeout(const FetchTimeout&) = delete;
    FetchTimeout& operator=(const FetchTimeout&) = delete;

private:
    // Only a reference: the caller's pointer must outlive this object, as it does in run_trace.
    server::IUtilities& utilities_;
    std::int32_t old_ = 0;
    bool raised_ = false;
};

// The order is --format, then --json, then the file's extension, then a table. So "--json -o
// t.csv" writes JSON into t.csv, while "--format csv" wins over both.
TraceFormat choose_format(const TraceArgs& args, const Options& options) {
    if (!args.format.empty()) {
        if (auto f = parse_trace_format(args.format)) return *f;
        throw CliError(kExitUsage, "unknown format '" + args.format + "': use table, csv or json");
    }
    if (options.json) return TraceFormat::json;
    // A file named for a format gets that format.
    const std::string ext = std::filesystem::path(args.output).extension().string();
    // Only all-lowercase and all-uppercase extensions count; "t.Csv" falls through to the table.
    // So do "-" and an empty name, which have no extension.
    if (ext == ".csv" || ext == ".CSV") return TraceFormat::csv;
    if (ext == ".json" || ext == ".JSON") return TraceFormat::json;
    return TraceFormat::table;
}

void run_trace(Context& ctx, const TraceArgs& args) {
    if (args.trace < 1 || args.trace > kTraceCount)
        throw CliError(kExitUsage, "--trace takes a trace number from 1 to 3, not " + std::to_string(args.trace));
    // Without this an empty name would pass for no name at all, and the traces would go to
    // standard output.
    if (args.output_given && args.output.empty()) throw CliError(kExitUsage, "--output needs a file name");
    const TraceFormat format = choose_format(args, ctx.options);

    // A bad output path shows before the instrument is asked for anything.
    std::unique_ptr<AtomicFile> file;
    // For "-" or no name, file stays null, and that is what later selects standard output.
    if (!args.output.empty() && args.output != "-") {
        try {
            file = std::make_unique<AtomicFile>(args.output);
        } catch (const std::runtime_error& e) {
            throw CliError(kExitFailure, e.what());
        }
    }

    ComPtr<server::IZetaEZ> ez = ctx.ez();
    ComPtr<server::IUtilities> utilities = ctx.utilities();
    TraceSet set;
    set.settings = read_settings(*ez);
    {
        // The block limits the raised timeout to the fetch. At its end the progress line goes
        // first and then the old timeout returns, so the modes below are read under the user's own
        // setting.
        FetchTimeout timeout(*utilities, set.settings.sweep_time);
        // Shown only on a terminal, and not with --log, whose lines go to the same stream.
        Progress progress(ctx.err(), ctx.err_is_terminal() && !ctx.options.log,
                          args.new_sweep ? "sweeping and reading traces" : "reading traces");
        const automation::VARIANT_BOOL sweep = args.new_sweep ? VARIANT_TRUE : VARIANT_FALSE;
        Variant value;
        if (args.all) {
            check(ez->GetAllTraces(sweep, &value), "reading the traces");
            std::vector<std::vector<float>> traces = all_traces(value);
            // Index 0 becomes trace number 1. The mode is left empty here and filled in after the
            // fetch.
            for (int t = 0; t < kTraceCount; ++t)
                set.traces.push_back({t + 1, {}, std::move(traces[static_cast<std::size_t>(t)])});
        } else {
            check(ez->GetTrace(static_cast<std::int16_t>(args.trace), sweep, &value),
                  "reading trace " + std::to_string(args.trace));
            set.traces.push_back({args.trace, {}, one_trace(value)});
        }
    }
    for (Trace& t : set.traces) t.mode = trace_mode(*ez, t.number);

    // The whole text is built in memory first, so a failure while formatting leaves nothing half
    // written in either destination.
    std::ostringstream text;
    write_traces(text, set, format);
    if (file) {
        try {
            // The commit follows the write, so an exception from the stream skips it.
            file->stream() << text.str();
            file->commit();
        } catch (const std::runtime_error& e) {
            throw CliError(kExitFailure, e.what());
        }
        return;
    }
    // The flush comes before the test because a write error on buffered output, such as a full
    // disk, may not show until then.
    ctx.out() << text.str() << std::flush;
    if (!ctx.out()) throw CliError(kExitFailure, "cannot write the traces to standard output");
}

}  // namespace

void add_trace_command(CLI::App& app, Context& ctx) {
    auto args = std::make_shared<TraceArgs>();
    CLI::App* cmd = app.add_subcommand("trace", "Read traces with their frequency or time axis");
    cmd->footer(
        "The x axis runs from the start to the stop frequency (Hz), or from 0 to the sweep time (s) in zero span.\n"
        "Without --format: JSON with --json, else the format a file named *.csv or *.json implies, else a table.\n"
        "\n"
        "Examples:\n"
        "  zeta --simulate trace\n"
        "  zeta -a TCPIP0::192.168.1.20::inst0::INSTR trace --all --new-sweep -o traces.csv");
    CLI::Option* trace = cmd->add_option("-t,--trace", args->trace, "Trace number, 1 to 3 (default 1)");
    CLI::Option* all = cmd->add_flag("--all", args->all, "All three traces");
    // The parser refuses the two only when both are given; the default trace number of 1 does not
    // clash with --all.
    trace->excludes(all);
    cmd->add_flag("--new-sweep", args->new_sweep, "Take a new sweep first and wait for it to end");
    cmd->add_option("--format", args->format, "Output format: table, csv or json");
    CLI::Option* output = cmd->add_option("-o,--output", args->output, "Write to FILE ('-' or none: standard output)")
                              ->option_text("FILE");
    cmd->callback([&ctx, args, output] {
        // The count is known only after parsing, so it is taken here in the callback; the option
        // object belongs to the app and is still alive then.
        args->output_given = output->count() > 0;
        run_trace(ctx, *args);
    });
}

}  // namespace zeta::cli
