// Output of the data commands of `zeta`: traces with their x axis as an aligned table,
// CSV or JSON, and files that appear whole or not at all.
//
// Numbers are written with std::to_chars, never through a stream or the C library, so
// the process locale cannot change a decimal point. CSV and JSON carry the shortest
// text that reads back as the same value: trace values as 4-byte reals (the analyzer's
// own precision), the x axis as doubles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zeta::cli {

/// How `zeta trace` writes its traces.
enum class TraceFormat { table, csv, json };

/// "table", "csv" or "json" (exactly, lower case); nullopt for anything else.
std::optional<TraceFormat> parse_trace_format(std::string_view name);

/// The analyzer settings a trace set was measured with. Frequencies in Hz, sweep
/// time in s; units as the analyzer's UnitsOfMeasure reports them ("DBM").
struct TraceSettings {
    double start_frequency = 0;
    double stop_frequency = 0;
    double center_frequency = 0;
    double span_frequency = 0;
    double sweep_time = 0;
    std::int32_t sweep_points = 0;
    std::string units;
};

/// One trace: its number (1 to 3), its display mode (may be empty) and its points.
struct Trace {
    int number = 0;
    std::string mode;
    std::vector<float> values;
};

/// Traces of one read, with the settings that give their x axis.
struct TraceSet {
    TraceSettings settings;
    std::vector<Trace> traces;
};

/// The x axis of a trace set: frequency from start to stop, or time from 0 to the
/// sweep time in zero span (start equal to stop, or a span of 0).
struct XAxis {
    bool zero_span = false;
    std::string name;  ///< "Frequency" or "Time"
    std::string unit;  ///< "Hz" or "s"
    std::vector<double> values;
};

/// x(i) = x0 + i*(x1 - x0)/(points - 1) for i below points - 1, and exactly x1 for
/// the last point (a single point is x1).
XAxis make_x_axis(const TraceSettings& settings, std::size_t points);

/// The most points any trace of the set holds (the row count of the output).
std::size_t point_count(const TraceSet& set);

/// The unit symbol for an analyzer unit name ("DBM" -> "dBm", "DBUV" -> "dBuV",
/// "V" -> "V"), compared without regard to case; an unknown name is returned as given.
std::string unit_symbol(std::string_view analyzer_units);

/// Shortest text that reads back as the same value: plain digits for magnitudes from
/// 1e-05 up to (not including) 1e+15 ("-45.3", "3100000000", "0.00001"), an exponent
/// beyond ("1e+15", "1.5e-38"); "nan", "inf" and "-inf" for the non-finite values.
std::string format_shortest(double value);
std::string format_shortest(float value);

/// A string as a JSON string literal, quotes included.
std::string json_quote(std::string_view text);

/// Writes the trace set in the format: a header row with units and one row per point
/// (table, CSV), or one JSON object with the settings, the x axis and the traces.
/// A trace shorter than the others leaves its cells empty (null in JSON).
void write_traces(std::ostream& out, const TraceSet& set, TraceFormat format);

/// A text for the terminal: control characters (C0, DEL, and C1 as UTF-8) shown as
/// escapes ("\n", "\r", "\t", else "\x1b" or "\u009b"), so that user text and what an
/// instrument sends cannot move the cursor or change the terminal. Messages of the
/// program are one line each; every other byte stays as it is.
std::string shown_text(std::string_view text);

/// Removes the temporary files of every AtomicFile not yet committed; for the program's
/// own signal handling, which ends the program right after. Takes no lock and allocates
/// nothing.
void remove_pending_temporary_files() noexcept;

/// A file written under a temporary name in its target's directory and renamed over
/// the target by commit(), so that a failure never leaves half a file or destroys an
/// existing one. The temporary name keeps the target's extension (a writer that picks
/// a format by extension sees the right one). Not committed, the temporary file is
/// removed by the destructor. A symbolic link is followed (the file it names is
/// replaced); a target that exists but is no regular file (/dev/null, a FIFO) is
/// written in place, as temp_path(). An interrupt (SIGINT, SIGTERM, SIGHUP, when the
/// program has no handler of its own for it) removes the temporary file before the
/// program ends. Where the file system allows, the temporary file has no name at all
/// (O_TMPFILE) until commit() links it in, so that even a killed program leaves
/// nothing behind; temp_path() is then its /proc/self/fd name. A writer that needs a
/// real name with the target's extension (one that makes files beside it) asks for
/// TempFile::named. Failures throw std::runtime_error with a readable text.
class AtomicFile {
public:
    enum class TempFile { unnamed_where_possible, named };
    explicit AtomicFile(std::filesystem::path target, TempFile kind = TempFile::unnamed_where_possible);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    const std::filesystem::path& target() const noexcept { return target_; }
    /// The temporary file (created empty, mode 0666 less the umask).
    /// Whether the temporary file is unnamed (O_TMPFILE).
    bool unnamed() const noexcept { return unnamed_fd_ >= 0; }
    const std::filesystem::path& temp_path() const noexcept { return temp_; }
    /// A stream onto the temporary file, opened on first use (binary, truncating).
    std::ostream& stream();
    /// Flushes and closes the stream and renames the temporary file over the target.
    void commit();

private:
    std::filesystem::path target_;
    std::filesystem::path temp_;
    std::ofstream stream_;
    bool direct_ = false;
    bool committed_ = false;
    int unnamed_fd_ = -1;
    int pending_slot_ = -1;
};

}  // namespace zeta::cli
