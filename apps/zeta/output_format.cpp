// Trace formatters and the atomic file of `zeta`'s data commands.
#include "apps/zeta/output_format.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

namespace zeta::cli {

namespace {

struct UnitRow {
    std::string_view analyzer;
    std::string_view symbol;
};

// ASCII symbols: "u" stands for micro so that every terminal and CSV reader shows them.
constexpr UnitRow kUnits[] = {
    {"DBM", "dBm"},    {"DBMV", "dBmV"},     {"DBUV", "dBuV"}, {"V", "V"},     {"W", "W"},
    {"DBUVM", "dBuV/m"}, {"UVM", "uV/m"},    {"DBPT", "dBpT"}, {"PT", "pT"},   {"DBG", "dBG"},
    {"GAUS", "G"},     {"DBUAM", "dBuA/m"}, {"UAM", "uA/m"},
};

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

template <class T>
std::string to_text(T value, std::chars_format fmt, int precision) {
    std::array<char, 400> buf;  // enough for any double in fixed form with the precisions used here
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, fmt, precision);
    if (r.ec != std::errc()) return format_shortest(static_cast<double>(value));
    return std::string(buf.data(), r.ptr);
}

// Plain digits for the magnitudes people read that way (frequencies in Hz, levels,
// times down to 10 us), exponents only beyond; both the shortest that reads back.
template <class T>
std::string shortest(T value) {
    std::array<char, 64> buf;
    const T magnitude = std::fabs(value);
    const bool plain = magnitude == 0 || (magnitude >= T(1e-5) && magnitude < T(1e15));
    const auto r = plain ? std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed)
                         : std::to_chars(buf.data(), buf.data() + buf.size(), value);
    return std::string(buf.data(), r.ptr);
}

// Logarithmic units read well with two decimals; linear ones (volts, watts, tesla)
// span many decades and get four significant digits in scientific form.
bool is_log_unit(std::string_view analyzer_units) {
    const std::string_view u = trimmed(analyzer_units);
    return u.size() >= 2 && (u[0] == 'D' || u[0] == 'd') && (u[1] == 'B' || u[1] == 'b');
}

std::string table_value(float v, bool log_unit) {
    if (!std::isfinite(v)) return format_shortest(v);
    return log_unit ? to_text(v, std::chars_format::fixed, 2) : to_text(v, std::chars_format::scientific, 4);
}

// Enough decimals in the table's x column that neighbouring points differ: one digit
// below the step's first significant digit.
int x_decimals(const XAxis& axis) {
    if (axis.values.size() < 2) return axis.zero_span ? 6 : 0;
    const double step = std::fabs(axis.values[1] - axis.values[0]);
    if (!(step > 0) || !std::isfinite(step)) return axis.zero_span ? 6 : 0;
    const int d = static_cast<int>(std::ceil(-std::log10(step))) + 1;
    return std::clamp(d, 0, 12);
}

std::string header_of(const XAxis& axis) { return axis.name + " (" + axis.unit + ")"; }

std::string header_of(const Trace& trace, const std::string& unit) {
    return "Trace" + std::to_string(trace.number) + " (" + unit + ")";
}

// RFC 4180 quoting, only where a field needs it.
std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string q = "\"";
    for (char c : text) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + '"';
}

// JSON has no NaN or infinity; and readers take "-0" for the integer 0, so a negative
// zero is written as a real.
template <class T>
std::string json_number(T v) {
    if (!std::isfinite(v)) return "null";
    if (v == 0 && std::signbit(v)) return "-0.0";
    return format_shortest(v);
}

void write_table(std::ostream& out, const TraceSet& set, const XAxis& axis, std::size_t rows) {
    const std::string unit = unit_symbol(set.settings.units);
    const bool log_unit = is_log_unit(set.settings.units);
    const int decimals = x_decimals(axis);
    const std::size_t columns = set.traces.size() + 1;

    std::vector<std::vector<std::string>> cells(rows + 1, std::vector<std::string>(columns));
    cells[0][0] = header_of(axis);
    for (std::size_t t = 0; t < set.traces.size(); ++t) cells[0][t + 1] = header_of(set.traces[t], unit);
    for (std::size_t i = 0; i < rows; ++i) {
        cells[i + 1][0] = to_text(axis.values[i], std::chars_format::fixed, decimals);
        for (std::size_t t = 0; t < set.traces.size(); ++t) {
            const auto& values = set.traces[t].values;
            if (i < values.size()) cells[i + 1][t + 1] = table_value(values[i], log_unit);
        }
    }
    std::vector<std::size_t> width(columns, 0);
    for (const auto& row : cells)
        for (std::size_t c = 0; c < columns; ++c) width[c] = std::max(width[c], row[c].size());

    std::string line;
    for (const auto& row : cells) {
        line.clear();
        for (std::size_t c = 0; c < columns; ++c) {
            if (c > 0) line += "  ";
            line.append(width[c] - row[c].size(), ' ');
            line += row[c];
        }
        // Empty cells at the end of a row would only leave trailing blanks.
        while (!line.empty() && line.back() == ' ') line.pop_back();
        line += '\n';
        out << line;
    }
}

void write_csv(std::ostream& out, const TraceSet& set, const XAxis& axis, std::size_t rows) {
    const std::string unit = unit_symbol(set.settings.units);
    std::string line = csv_field(header_of(axis));
    for (const Trace& t : set.traces) line += "," + csv_field(header_of(t, unit));
    out << line << '\n';
    for (std::size_t i = 0; i < rows; ++i) {
        line = format_shortest(axis.values[i]);
        for (const Trace& t : set.traces) {
            line += ',';
            if (i < t.values.size()) line += format_shortest(t.values[i]);
        }
        line += '\n';
        out << line;
    }
}

template <class T>
void json_array(std::ostream& out, const std::vector<T>& values, std::size_t rows) {
    std::string text = "[";
    for (std::size_t i = 0; i < rows; ++i) {
        if (i > 0) text += ", ";
        text += i < values.size() ? json_number(values[i]) : "null";
    }
    text += ']';
    out << text;
}

void write_json(std::ostream& out, const TraceSet& set, const XAxis& axis, std::size_t rows) {
    const TraceSettings& s = set.settings;
    out << "{\n  \"settings\": {\n";
    out << "    \"StartFrequency\": " << json_number(s.start_frequency) << ",\n";
    out << "    \"StopFrequency\": " << json_number(s.stop_frequency) << ",\n";
    out << "    \"CenterFrequency\": " << json_number(s.center_frequency) << ",\n";
    out << "    \"SpanFrequency\": " << json_number(s.span_frequency) << ",\n";
    out << "    \"SweepTime\": " << json_number(s.sweep_time) << ",\n";
    out << "    \"SweepNumPoints\": " << std::to_string(s.sweep_points) << ",\n";
    out << "    \"UnitsOfMeasure\": " << json_quote(s.units) << "\n  },\n";
    out << "  \"x_axis\": {\n";
    out << "    \"name\": " << json_quote(axis.name) << ",\n";
    out << "    \"unit\": " << json_quote(axis.unit) << ",\n";
    out << "    \"zero_span\": " << (axis.zero_span ? "true" : "false") << ",\n";
    out << "    \"values\": ";
    json_array(out, axis.values, rows);
    out << "\n  },\n";
    out << "  \"unit\": " << json_quote(unit_symbol(s.units)) << ",\n";
    out << "  \"traces\": [";
    for (std::size_t t = 0; t < set.traces.size(); ++t) {
        const Trace& trace = set.traces[t];
        out << (t > 0 ? ",\n" : "\n");
        out << "    {\"trace\": " << std::to_string(trace.number) << ", \"mode\": " << json_quote(trace.mode)
            << ", \"values\": ";
        json_array(out, trace.values, rows);
        out << '}';
    }
    out << (set.traces.empty() ? "]\n" : "\n  ]\n") << "}\n";
}

std::string errno_text(int err) { return std::system_category().message(err); }

// Temporary files of the AtomicFiles alive, for the signal handler to remove when
// an interrupt ends the program before they are committed. Fixed storage, so that
// the handler reads it without allocating or locking.
struct PendingFile {
    std::atomic<bool> used{false};
    char path[PATH_MAX];
};
constexpr int kMaxPending = 8;
PendingFile g_pending[kMaxPending];
std::mutex g_pending_mutex;  // between threads that register; never taken by the handler

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

void unlink_pending() noexcept {
    for (PendingFile& f : g_pending)
        if (f.used.load(std::memory_order_acquire)) ::unlink(f.path);
}

extern "C" void remove_pending_and_reraise(int sig) {
    unlink_pending();
    // SA_RESETHAND put the default action back: the program ends as the signal says.
    ::raise(sig);
}

// Installed once, and only for signals nobody else handles.
void install_cleanup_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : kCleanupSignals) {
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
            struct sigaction sa {};
            sa.sa_handler = remove_pending_and_reraise;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESETHAND;
            ::sigaction(sig, &sa, nullptr);
        }
    });
}

int register_pending(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.size() >= PATH_MAX) return -1;
    install_cleanup_handlers();
    std::lock_guard lock(g_pending_mutex);
    for (int i = 0; i < kMaxPending; ++i) {
        PendingFile& f = g_pending[i];
        if (f.used.load(std::memory_order_relaxed)) continue;
        std::memcpy(f.path, text.c_str(), text.size() + 1);
        f.used.store(true, std::memory_order_release);
        return i;
    }
    return -1;  // more files at once than slots: those are not removed on a signal
}

void unregister_pending(int slot) {
    if (slot < 0) return;
    std::lock_guard lock(g_pending_mutex);
    g_pending[slot].used.store(false, std::memory_order_release);
}

}  // namespace

void remove_pending_temporary_files() noexcept { unlink_pending(); }

std::optional<TraceFormat> parse_trace_format(std::string_view name) {
    if (name == "table") return TraceFormat::table;
    if (name == "csv") return TraceFormat::csv;
    if (name == "json") return TraceFormat::json;
    return std::nullopt;
}

XAxis make_x_axis(const TraceSettings& settings, std::size_t points) {
    XAxis axis;
    axis.zero_span = settings.start_frequency == settings.stop_frequency || settings.span_frequency == 0;
    axis.name = axis.zero_span ? "Time" : "Frequency";
    axis.unit = axis.zero_span ? "s" : "Hz";
    const double x0 = axis.zero_span ? 0.0 : settings.start_frequency;
    const double x1 = axis.zero_span ? settings.sweep_time : settings.stop_frequency;
    axis.values.resize(points);
    if (points == 0) return axis;
    const double d = points > 1 ? (x1 - x0) / static_cast<double>(points - 1) : 0.0;
    for (std::size_t i = 0; i + 1 < points; ++i) axis.values[i] = x0 + static_cast<double>(i) * d;
    axis.values[points - 1] = x1;
    return axis;
}

std::size_t point_count(const TraceSet& set) {
    std::size_t n = 0;
    for (const Trace& t : set.traces) n = std::max(n, t.values.size());
    return n;
}

std::string unit_symbol(std::string_view analyzer_units) {
    const std::string_view u = trimmed(analyzer_units);
    for (const UnitRow& row : kUnits)
        if (iequal(u, row.analyzer)) return std::string(row.symbol);
    return std::string(u);
}

std::string format_shortest(double value) { return shortest(value); }
std::string format_shortest(float value) { return shortest(value); }

std::string json_quote(std::string_view text) {
    std::string q = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': q += "\\\""; break;
            case '\\': q += "\\\\"; break;
            case '\n': q += "\\n"; break;
            case '\r': q += "\\r"; break;
            case '\t': q += "\\t"; break;
            default:
                if (u < 0x20) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    q += "\\u00";
                    q += kHex[u >> 4];
                    q += kHex[u & 0xF];
                } else {
                    q += c;  // UTF-8 passes through; JSON text is UTF-8
                }
        }
    }
    return q + '"';
}

void write_traces(std::ostream& out, const TraceSet& set, TraceFormat format) {
    const std::size_t rows = point_count(set);
    const XAxis axis = make_x_axis(set.settings, rows);
    switch (format) {
        case TraceFormat::table: write_table(out, set, axis, rows); break;
        case TraceFormat::csv: write_csv(out, set, axis, rows); break;
        case TraceFormat::json: write_json(out, set, axis, rows); break;
    }
}

std::string shown_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            const auto c1 = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += kHex[c1 >> 4];
            out += kHex[c1 & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// ---- AtomicFile ----

namespace {

// A name of our own beside the target (so that rename stays on one file system):
// ".<stem>.tmp-<8 random characters><extension>", the extension last.
std::filesystem::path temporary_name(const std::filesystem::path& dir, const std::filesystem::path& target,
                                     std::mt19937_64& rng) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = "." + target.stem().string() + ".tmp-";
    for (int i = 0; i < 8; ++i) name += kChars[rng() % (sizeof kChars - 1)];
    name += target.extension().string();
    return dir / name;
}

std::mt19937_64 seeded_rng() {
    std::random_device rd;
    return std::mt19937_64((static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ static_cast<std::uint64_t>(getpid()));
}

}  // namespace

AtomicFile::AtomicFile(std::filesystem::path target, TempFile kind) : target_(std::move(target)) {
    if (target_.empty()) throw std::runtime_error("no output file name given");
    if (!target_.has_filename()) throw std::runtime_error("'" + target_.string() + "' names a directory, not a file");
    std::error_code ec;
    if (std::filesystem::is_directory(target_, ec))
        throw std::runtime_error("'" + target_.string() + "' is a directory");
    // A link is followed, so that the file it names is replaced and the link stays.
    if (std::filesystem::is_symlink(target_, ec)) {
        std::filesystem::path resolved = std::filesystem::canonical(target_, ec);
        if (!ec) target_ = std::move(resolved);
    }
    // A device, pipe or socket (/dev/null, a FIFO) is written in place: a rename would
    // put a plain file where it was.
    struct stat existing {};
    if (::stat(target_.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        temp_ = target_;
        direct_ = true;
        return;
    }
    const std::filesystem::path dir = target_.has_parent_path() ? target_.parent_path() : std::filesystem::path(".");

    // A file replaced keeps its permissions.
    struct stat replaced {};
    const bool replacing = ::stat(target_.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);

    // Unnamed first: nothing to remove whatever ends the program. Its /proc name must
    // open again for the stream and for commit's link.
    if (kind == TempFile::unnamed_where_possible) {
        const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            const std::filesystem::path proc = "/proc/self/fd/" + std::to_string(fd);
            if (::access(proc.c_str(), W_OK) == 0) {
                if (replacing) ::fchmod(fd, replaced.st_mode & 07777);
                unnamed_fd_ = fd;
                temp_ = proc;
                return;
            }
            ::close(fd);
        }
    }

    // Else a name of our own, created exclusively.
    std::mt19937_64 rng = seeded_rng();
    int last_error = 0;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::filesystem::path candidate = temporary_name(dir, target_, rng);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            last_error = errno;
            if (last_error == EEXIST) continue;
            break;
        }
        if (replacing) ::fchmod(fd, replaced.st_mode & 07777);
        ::close(fd);
        temp_ = candidate;
        pending_slot_ = register_pending(temp_);
        return;
    }
    throw std::runtime_error("cannot create a file in '" + dir.string() + "': " + errno_text(last_error));
}

AtomicFile::~AtomicFile() {
    if (stream_.is_open()) stream_.close();
    unregister_pending(pending_slot_);
    if (unnamed_fd_ >= 0) {
        ::close(unnamed_fd_);  // an unnamed file not linked in goes with its last descriptor
        return;
    }
    if (!committed_ && !direct_ && !temp_.empty()) ::unlink(temp_.c_str());
}

std::ostream& AtomicFile::stream() {
    if (!stream_.is_open()) {
        stream_.open(temp_, std::ios::binary | std::ios::trunc);
        if (!stream_) throw std::runtime_error("cannot open '" + temp_.string() + "' for writing");
    }
    return stream_;
}

void AtomicFile::commit() {
    if (committed_) return;
    if (stream_.is_open()) {
        stream_.flush();
        const bool good = static_cast<bool>(stream_);
        stream_.close();
        if (!good || stream_.fail()) throw std::runtime_error("cannot write '" + target_.string() + "'");
    }
    if (direct_) {
        committed_ = true;
        return;
    }
    if (unnamed_fd_ >= 0) {
        ::fsync(unnamed_fd_);
        // Linked in under the target's name when there is none yet; else under a
        // temporary name that is renamed over the target at once.
        if (::linkat(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            int err = errno;
            if (err == EEXIST) {
                const std::filesystem::path dir =
                    target_.has_parent_path() ? target_.parent_path() : std::filesystem::path(".");
                std::mt19937_64 rng = seeded_rng();
                for (int attempt = 0; attempt < 64; ++attempt) {
                    const std::filesystem::path name = temporary_name(dir, target_, rng);
                    if (::linkat(AT_FDCWD, temp_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                        err = errno;
                        if (err == EEXIST) continue;
                        break;
                    }
                    err = ::rename(name.c_str(), target_.c_str()) == 0 ? 0 : errno;
                    if (err) ::unlink(name.c_str());
                    break;
                }
            }
            if (err) throw std::runtime_error("cannot write '" + target_.string() + "': " + errno_text(err));
        }
        ::close(unnamed_fd_);
        unnamed_fd_ = -1;
        committed_ = true;
        return;
    }
    // The data reach the disk before the name does, so a crash cannot leave an
    // empty file under the target's name.
    const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        throw std::runtime_error("cannot write '" + target_.string() + "': " + errno_text(err));
    }
    committed_ = true;
    unregister_pending(pending_slot_);
    pending_slot_ = -1;
}

}  // namespace zeta::cli
