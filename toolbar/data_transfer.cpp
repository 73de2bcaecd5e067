/*
 * Copies one measurement from the analyzer server into a new worksheet of the host's active
 * workbook and, when asked, draws a chart of it. The transfer runs in one pass: sheet, x column,
 * one column per visible trace, then a column of annotations, with a running column number that
 * tells each stage where to write. Settings live in the object and go to and from a property bag;
 * the transfer also updates some of them, such as the start row and the frequencies. The small
 * helpers above the transfer work out sheet names, unit texts and x values without touching the
 * host.
 */
#include "toolbar/data_transfer.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"

namespace zeta::toolbar {

using namespace automation;

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Excel refuses a worksheet name longer than 31 characters, so every candidate name is cut to this
// length, suffix included.
constexpr std::size_t kMaxSheetName = 31;

// Folds ASCII letters only, independent of locale; the bytes of multi-byte UTF-8 characters pass
// through unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A string of nothing but blanks becomes empty, since find_first_not_of then finds no position to
// cut from.
std::string trim_upper(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    const auto e = s.find_last_not_of(" \t\r\n");
    s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Property-bag keys share one prefix.
std::u16string key(std::string_view name) { return utf8_to_utf16(std::string("DataConnectionProp") + std::string(name)); }

// Takes the getter as a member pointer so that one helper serves all plain double readings; the
// HRESULT goes through check before the value is handed on.
double read_double(HRESULT (server::IZetaEZ::*getter)(double*), server::IZetaEZ* ez) {
    double v = 0;
    check((ez->*getter)(&v));
    return v;
}

// Callers pass the getter call and the string it fills in the same argument list. That works
// because b is a reference, read only inside the body after the call has run; taken by value, it
// could be copied while still empty.
std::string bstr_of(HRESULT hr, const Bstr& b) {
    check(hr);
    return b.utf8();
}

// Sets characters [position, position + 1) of a cell (or title) in the Symbol font.
void symbol_character(IDispatch* holder, int position, const char16_t* style) {
    auto chars = object(holder, u"Characters", {integer(position), integer(1)});
    auto font = object(chars.get(), u"Font");
    put(font.get(), u"Name", text(u"Symbol"));
    put(font.get(), u"FontStyle", text(style));
}

// Restores the host's screen updating on every way out of the chart.
class ScreenUpdatingOff {
public:
    // Remembers the setting found rather than assuming it was on, so a host that already had
    // screen updating off stays that way. The application pointer is stored without a reference of
    // its own, so the caller must keep the application alive longer than this object.
    explicit ScreenUpdatingOff(IDispatch* app) : app_(app), saved_(get(app, u"ScreenUpdating")) {
        put(app_, u"ScreenUpdating", boolean(false));
    }
    // A destructor that throws ends the process, so a host that rejects the write must not let an
    // exception out of here.
    ~ScreenUpdatingOff() {
        SavedErrorInfo keep;
        try {
            put(app_, u"ScreenUpdating", saved_);
        } catch (...) {
            // Runs on every exit path of a transfer: the transfer's own result is what the caller gets.
        }
    }
    // A copy would write the saved setting back a second time, possibly while the chart is still
    // being built.
    ScreenUpdatingOff(const ScreenUpdatingOff&) = delete;
    ScreenUpdatingOff& operator=(const ScreenUpdatingOff&) = delete;

private:
    IDispatch* app_;
    Variant saved_;
};

// Works on anything with a Border: the transfer uses it for trace lines, gridlines and the plot
// area.
void format_line(IDispatch* part, std::int32_t colour, std::int32_t weight) {
    auto border = object(part, u"Border");
    put(border.get(), u"ColorIndex", integer(colour));
    put(border.get(), u"Weight", integer(weight));
    put(border.get(), u"LineStyle", integer(1));
}

}  // namespace

// Each name here has a branch of the same spelling in DoDataTransfer, which compares with exact
// case. A name added here also needs a branch there, or the transfer skips it.
const std::vector<std::string>& annotation_names() {
    static const std::vector<std::string> names = {
        "Attenuation",     "Center Frequency", "Date/Time",       "Instrument Model", "Instrument Serial Number",
        "Reference Level", "Resolution BW",    "Scale Type",      "Span Frequency",   "Start Frequency",
        "Stop Frequency",  "Sweep Number Of Points", "Sweep Time", "Video BW"};
    return names;
}

// The symbol position counts from 1 within the written text, and 0 means that no character changes
// font. DBMV and DBUV are both written as "dBmV"; only the Symbol font on character 3 of the
// latter tells them apart, so a caller that shows the text must apply the position too. Unknown
// units come back as given, with position 0.
WrittenUnits written_units(std::string_view units) {
    struct Row {
        std::string_view analyzer;
        std::string_view written;
        int symbol;
    };
    // "m" in the Symbol font draws as the Greek mu.
    static constexpr Row kUnits[] = {
        {"DBM", "dBm", 0},       {"DBMV", "dBmV", 0},    {"DBUV", "dBmV", 3},   {"V", "Volts", 0},
        {"W", "Watts", 0},       {"DBUVM", "dBmV/m", 3}, {"UVM", "mV/m", 1},    {"DBPT", "dBpT", 0},
        {"PT", "PTesla", 0},     {"DBG", "dBG", 0},      {"GAUS", "Gauss", 0},  {"DBUAM", "dBmA/m", 3},
        {"UAM", "mA/m", 1},
    };
    for (const Row& r : kUnits)
        if (r.analyzer == units) return {std::string(r.written), r.symbol};
    return {std::string(units), 0};
}

// Hours, minutes and seconds are marked with letters because Excel does not accept a colon in a
// sheet name. A time that can't be split falls back to default parts, and the clamp keeps the
// month index inside the table whatever month those hold. Numbers are not padded: five past two
// gives "2h 5m".
std::string sheet_name_for(DATE t) {
    DateParts p;
    if (failed(date_to_parts(t, &p))) p = DateParts{};
    return fmt::format("{} {}, {} {}h {}m {}s", kMonths[std::clamp(p.month, 1, 12) - 1], p.day, p.year, p.hour,
                       p.minute, p.second);
}

// Comparison ignores case because Excel treats names that differ only in case as the same sheet.
// The loop ends because each number gives a different candidate and the taken list is finite.
std::string free_sheet_name(const std::string& name, const std::vector<std::string>& taken) {
    auto is_taken = [&](const std::string& candidate) {
        const std::string l = lower(candidate);
        return std::any_of(taken.begin(), taken.end(), [&](const std::string& t) { return lower(t) == l; });
    };
    std::string base = name.substr(0, std::min(name.size(), kMaxSheetName));
    if (!is_taken(base)) return base;
    for (int n = 2;; ++n) {
        const std::string suffix = " (" + std::to_string(n) + ")";
        // Shortens the base, not the suffix, so that the number survives: a base of 31 characters
        // with " (2)" keeps its first 27 characters and comes to 31 again.
        const std::string candidate = base.substr(0, std::min(base.size(), kMaxSheetName - suffix.size())) + suffix;
        if (!is_taken(candidate)) return candidate;
    }
}

// Spreads n values evenly with both ends included: 0 to 10 with n = 5 has a step of 2.5 and gives
// 0, 2.5, 5, 7.5, 10. The last value is x1 itself rather than a computed one, so rounding can't
// shift the end. A count below 1 gives an empty list, and a count of 1 gives x1 alone, which also
// avoids dividing by zero.
std::vector<double> x_axis_values(double x0, double x1, std::int32_t n) {
    std::vector<double> x;
    if (n < 1) return x;
    if (n == 1) return {x1};
    const double d = (x1 - x0) / (n - 1);
    x.reserve(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n - 1; ++i) x.push_back(x0 + i * d);
    x.push_back(x1);
    return x;
}

DataTransfer::DataTransfer() = default;

// Without a collection the answer is false; otherwise names are compared without regard to ASCII
// case.
bool DataTransfer::has_annotation(std::string_view name) const {
    if (!annotations_) return false;
    const std::string l = lower(name);
    return std::any_of(annotations_->begin(), annotations_->end(), [&](const std::string& a) { return lower(a) == l; });
}

// The keys and types here must stay in step with ReadProperties, which looks up the same names and
// converts each value to the type it needs.
void DataTransfer::WriteProperties(PropertyBag& bag) const {
    bag.write(key("startCell"), text(start_cell_));
    bag.write(key("startColumn"), Variant::i4(start_column_));
    bag.write(key("startRow"), Variant::i4(start_row_));
    bag.write(key("startFrequency"), Variant::r8(start_frequency_));
    bag.write(key("stopFrequency"), Variant::r8(stop_frequency_));
    bag.write(key("measurementTime"), text(measurement_time_));
    bag.write(key("immediately"), boolean(m_immediately));
    bag.write(key("interval"), Variant::i4(m_interval));
    bag.write(key("numSamples"), Variant::i4(m_numSamples));
    bag.write(key("startDate"), Variant::date(m_startDate));
    bag.write(key("makeExcelGraph"), boolean(m_makeExcelGraph));
    bag.write(key("includeEngUnits"), boolean(m_includeEngUnits));
    bag.write(key("duration"), Variant::i4(m_duration));
    bag.write(key("samplesSpecifiedAsDuration"), boolean(m_SamplesSpecifiedAsDuration));
    bag.write(key("getRepeatedData"), boolean(m_getRepeatedData));
    // The count is a 16-bit value here and a 32-bit one below; ReadProperties converts either to
    // VT_I4. Entries are numbered from 1, so two annotations are stored as Annotation1 and
    // Annotation2.
    if (!annotations_) {
        bag.write(key("numAnnotations"), Variant::i2(0));
        return;
    }
    bag.write(key("numAnnotations"), Variant::i4(static_cast<std::int32_t>(annotations_->size())));
    for (std::size_t i = 0; i < annotations_->size(); ++i)
        bag.write(key("Annotation" + std::to_string(i + 1)), text((*annotations_)[i]));
}

// A missing setting takes the default given beside it, whereas an annotation entry promised by the
// count must be present. The plain settings are assigned as they are read, so a failure part way
// leaves the earlier ones already changed.
void DataTransfer::ReadProperties(const PropertyBag& bag) {
    // Converts whatever type the bag holds to the one expected, so a number stored as text can
    // still be read where the conversion allows it.
    auto as = [&](std::string_view name, const Variant& dflt, VARTYPE vt) {
        const Variant v = bag.read(key(name), dflt);
        Variant out;
        check(change_type(out, v, vt));
        return out;
    };
    start_cell_ = as("startCell", text(u"A1"), VT_BSTR).as_bstr().utf8();
    start_column_ = as("startColumn", Variant::i4(1), VT_I4).as_i4();
    start_row_ = as("startRow", Variant::i4(1), VT_I4).as_i4();
    start_frequency_ = as("startFrequency", Variant::r8(0), VT_R8).as_r8();
    stop_frequency_ = as("stopFrequency", Variant::r8(0), VT_R8).as_r8();
    measurement_time_ = as("measurementTime", text(u""), VT_BSTR).as_bstr().utf8();
    m_immediately = as("immediately", boolean(true), VT_BOOL).as_bool() != 0;
    m_interval = as("interval", Variant::i4(0), VT_I4).as_i4();
    m_numSamples = as("numSamples", Variant::i4(1), VT_I4).as_i4();
    m_startDate = as("startDate", Variant::date(date_now()), VT_DATE).as_date();
    m_makeExcelGraph = as("makeExcelGraph", boolean(true), VT_BOOL).as_bool() != 0;
    m_includeEngUnits = as("includeEngUnits", boolean(true), VT_BOOL).as_bool() != 0;
    m_duration = as("duration", Variant::i4(0), VT_I4).as_i4();
    m_SamplesSpecifiedAsDuration = as("samplesSpecifiedAsDuration", boolean(false), VT_BOOL).as_bool() != 0;
    m_getRepeatedData = as("getRepeatedData", boolean(false), VT_BOOL).as_bool() != 0;
    const std::int32_t n = as("numAnnotations", Variant::i4(0), VT_I4).as_i4();
    if (n < 1) {
        m_DataTransferItemsSelected = false;  // the collection stays as it was
        return;
    }
    // The names are collected in a local list and moved in only when all have been read, so a
    // missing entry throws with the previous collection intact.
    std::vector<std::string> names;
    for (std::int32_t i = 1; i <= n; ++i) {
        const std::u16string k = key("Annotation" + std::to_string(i));
        if (!bag.contains(k))
            throw HResultError(E_INVALIDARG, "The property bag holds no entry " + utf16_to_utf8(k));
        Variant v;
        check(change_type(v, bag.read(k), VT_BSTR));
        names.push_back(v.as_bstr().utf8());
    }
    annotations_ = std::move(names);
    m_DataTransferItemsSelected = true;
}

// Throws when the application or the server is null, before anything is touched. After that the
// work is done directly on the host: nothing here removes the new sheet if a later step throws,
// and the start position, frequencies and measurement time keep what was stored up to then.
TransferRecord DataTransfer::DoDataTransfer(IDispatch* app, server::IZetaEZ* ez) {
    if (!app || !ez) throw HResultError(E_POINTER, "Object variable not set");
    TransferRecord rec;
    ComPtr<server::IUtilities> utilities;
    check(ez->get_Utilities(utilities.put()));

    // 1. A new worksheet of the active workbook, the readings taken at the start.
    auto book = object(app, u"ActiveWorkbook");
    auto sheets = object(book.get(), u"Worksheets");
    // The names are gathered before the new sheet is added, so its provisional name does not count
    // as taken. The host's collections count from 1.
    std::vector<std::string> taken;
    const std::int32_t count = get(sheets.get(), u"Count").as_i4();
    for (std::int32_t i = 1; i <= count; ++i)
        taken.push_back(utf8_of(get(object(sheets.get(), u"Item", {integer(i)}).get(), u"Name")));
    auto sheet = object(sheets.get(), u"Add");
    // Kept in members and reused for the x axis and the frequency annotations, so that these agree
    // with each other even if the analyzer is retuned during the transfer.
    start_frequency_ = read_double(&server::IZetaEZ::get_StartFrequency, ez);
    stop_frequency_ = read_double(&server::IZetaEZ::get_StopFrequency, ez);
    Bstr scale_b;
    const std::string scale_type = bstr_of(ez->get_ScaleType(&scale_b), scale_b);
    // The maximum only ever rises from this value, so it stays above zero. With readings from -80
    // to -20 it remains 1e-30 while the minimum becomes -80.
    double running_max = 1e-30;  // a tiny positive number, not -1e30: see the LOG axis below
    double running_min = 1e30;
    Variant instrument_time;
    check(ez->GetInstrumentDateTime(&instrument_time));
    // One clock reading serves both the stored measurement time and the sheet name. The Date/Time
    // annotation uses the instrument's own clock instead.
    const DATE now = clock();
    measurement_time_ = format_date_utf8(now);

    // 2. The sheet is named from the computer's time; a name already taken (two
    // transfers within one second) gets " (2)", " (3)", ...
    rec.sheet_name = free_sheet_name(sheet_name_for(now), taken);
    put(sheet.get(), u"Name", text(rec.sheet_name));

    // 3. The start cell on the new sheet.
    std::int32_t n = 0;
    check(ez->GetSweepNumPoints(&n));
    rec.points = n;
    // The start cell is given as text, such as "B3"; the host resolves it, here to row 3 and
    // column 2. The header row stays at r0, while c moves right as columns are filled.
    auto start = object(sheet.get(), u"Range", {text(start_cell_)});
    const std::int32_t r0 = get(start.get(), u"Row").as_i4();
    std::int32_t c = get(start.get(), u"Column").as_i4();
    start_row_ = r0;
    start_column_ = c;
    const std::int32_t x_column = c;

    // 4, 5. The x axis.
    const double sweep_time = read_double(&server::IZetaEZ::get_SweepTime, ez);
    // Equal start and stop frequencies mean the analyzer stays on one frequency, so the points are
    // spread over the sweep time from 0 instead of over a frequency range.
    const bool zero_span = start_frequency_ == stop_frequency_;
    const std::vector<double> x = zero_span ? x_axis_values(0, sweep_time, n)
                                            : x_axis_values(start_frequency_, stop_frequency_, n);
    // Writes the header at row r0 and the values below it, always into the current column: c is
    // captured by reference, and the caller advances it after each call. With r0 = 1, c = 1 and
    // 401 values the block fills A2 to A402. An empty list leaves just the header, with no width
    // or format applied.
    auto write_column = [&](const std::u16string& header, const std::vector<double>& values, const char16_t* format) {
        put(object(sheet.get(), u"Cells", {integer(r0), integer(c)}).get(), u"Value", text(header));
        if (values.empty()) return;
        // The block has n rows and one column because Excel lays a one-dimensional array out along
        // a row. Assigning it whole takes one call to the host instead of one per point.
        SafeArray block(VT_R8, {SafeArrayBound{static_cast<std::uint32_t>(values.size()), 1}, SafeArrayBound{1, 1}});
        std::copy(values.begin(), values.end(), block.data<double>().begin());
        auto range = object(sheet.get(), u"Range",
                            {text(a1(r0 + 1, c)), text(a1(r0 + static_cast<std::int32_t>(values.size()), c))});
        put(range.get(), u"Value", Variant(std::move(block)));
        const double width = get(range.get(), u"ColumnWidth").as_r8();
        put(range.get(), u"ColumnWidth", Variant(width * 2));
        put(range.get(), u"HorizontalAlignment", integer(-4108));
        if (m_includeEngUnits) put(range.get(), u"NumberFormat", text(format));
    };
    write_column(zero_span ? u"Time (s)" : u"Frequency (Hz)", x, u"0.00E+00");
    ++c;

    // 6. Visible traces.
    for (int k = 1; k <= 3; ++k) {
        Bstr mode;
        check(ez->get_TraceMode(static_cast<std::int16_t>(k), &mode));
        // Any mode containing "BLAN" in either case hides the trace; all other modes count as
        // visible. The list holds trace numbers, so it can be 1 and 3 without 2.
        if (trim_upper(mode.utf8()).find("BLAN") == std::string::npos) rec.visible_traces.push_back(k);
    }
    Bstr units_b;
    const WrittenUnits units = written_units(bstr_of(ez->get_UnitsOfMeasure(&units_b), units_b));

    // 7-10. The fetch under a timeout that covers one sweep plus 2 s.
    {
        // In milliseconds: a sweep of 3 s gives 5000.
        const auto required = static_cast<std::int32_t>(std::lround((sweep_time + 2.0) * 1000.0));
        TimeoutRaise timeout(utilities.get(), required);
        rec.timeout_raised = timeout.raised();
        const VARIANT_BOOL fresh = m_getRepeatedData ? VARIANT_TRUE : VARIANT_FALSE;
        Variant all;
        rec.used_all_traces = rec.visible_traces.size() >= 2;
        // Two or more visible traces are served by this single call; one visible trace is fetched
        // on its own with GetTrace below.
        if (rec.used_all_traces) check(ez->GetAllTraces(fresh, &all));
        for (int k : rec.visible_traces) {
            std::vector<double> values;
            values.reserve(static_cast<std::size_t>(std::max(n, 0)));
            if (rec.used_all_traces) {
                const SafeArray* a = all.as_array();
                if (!a || a->dims() != 2) throw HResultError(E_UNEXPECTED, "The analyzer server gave no trace array");
                // The smaller of the announced count and the array's real length, so a short array
                // is never read past its end.
                const std::int32_t points = std::min<std::int32_t>(n, static_cast<std::int32_t>(a->count(1)));
                std::size_t first = 0;
                // Points are the first index and trace numbers the second, and a SAFEARRAY stores
                // its first index contiguously, so one trace is an unbroken run starting at {1,
                // k}. The second index is the trace number itself, not its place in the visible
                // list. Other element types, another lower bound or a failed offset lookup go to
                // the loop below, which fetches point by point.
                if (a->element_type() == VT_R4 && a->lbound(1) == 1 && points > 0 &&
                    succeeded(a->offset_of(std::array{1, k}, &first))) {
                    // Single-precision points, one trace after the other: read in place.
                    const auto d = a->data<float>().subspan(first, static_cast<std::size_t>(points));
                    values.assign(d.begin(), d.end());
                } else {
                    for (std::int32_t i = 1; i <= points; ++i) {
                        Variant e;
                        check(a->get({i, k}, &e));
                        values.push_back(e.vt() == VT_R4 ? e.as_r4() : e.as_r8());
                    }
                }
            } else {
                Variant one;
                check(ez->GetTrace(static_cast<std::int16_t>(k), fresh, &one));
                const SafeArray* a = one.as_array();
                // A single trace is accepted only as a one-dimensional array of single-precision
                // values, since the data is read directly as float.
                if (!a || a->dims() != 1 || a->element_type() != VT_R4)
                    throw HResultError(E_UNEXPECTED, "The analyzer server gave no trace array");
                const auto d = a->data<float>();
                const std::size_t points = std::min<std::size_t>(d.size(), static_cast<std::size_t>(std::max(n, 0)));
                values.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(points));
            }
            // The extremes run over all visible traces together, because they share one y axis.
            for (double v : values) {
                if (v > running_max) running_max = v;
                if (v < running_min) running_min = v;
            }
            const std::u16string header = u"Trace" + utf8_to_utf16(std::to_string(k)) + u" (" +
                                          utf8_to_utf16(units.text) + u")";
            write_column(header, values, u"0.000E+00");
            if (units.symbol_position > 0) {
                // Length of the text before the units. "Trace1 (" has 8 characters, so with "dBmV"
                // and position 3 the character changed is number 11, the "m".
                const int before = static_cast<int>(std::string("Trace" + std::to_string(k) + " (").size());
                symbol_character(object(sheet.get(), u"Cells", {integer(r0), integer(c)}).get(),
                                 before + units.symbol_position, u"Regular");
            }
            ++c;
        }
        // Ends the longer timeout once the traces are written, so the annotation readings below
        // run without it.
        timeout.restore();
    }
    rec.running_max = running_max;
    rec.running_min = running_min;

    // 11. The annotations, in collection order.
    auto column = object(sheet.get(), u"Columns", {integer(c)});
    put(column.get(), u"ColumnWidth", Variant(get(column.get(), u"ColumnWidth").as_r8() * 3));
    put(column.get(), u"HorizontalAlignment", integer(-4108));
    std::int32_t r = r0;
    if (annotations_) {
        for (const std::string& label : *annotations_) {
            std::string appended;
            int symbol = 0;
            Variant value;
            if (label == "Attenuation") {
                value = Variant(read_double(&server::IZetaEZ::get_InputAttenuation, ez)), appended = " (dB)";
            } else if (label == "Center Frequency") {
                value = Variant(read_double(&server::IZetaEZ::get_CenterFrequency, ez)), appended = " (Hz)";
            } else if (label == "Date/Time") {
                value = instrument_time;
            } else if (label == "Instrument Model") {
                Bstr b;
                value = text(bstr_of(utilities->get_InstrumentModel(&b), b));
            } else if (label == "Instrument Serial Number") {
                Bstr b;
                value = text(bstr_of(utilities->get_InstrumentSerialNumber(&b), b));
            } else if (label == "Reference Level") {
                value = Variant(read_double(&server::IZetaEZ::get_ReferenceLevel, ez));
                appended = " (" + units.text + ")";
                // The 2 stands for the blank and the bracket before the units. "Reference Level"
                // has 15 characters, so position 3 leads to character 20 of the whole label.
                if (units.symbol_position > 0) symbol = units.symbol_position + 2;
            } else if (label == "Resolution BW") {
                value = Variant(read_double(&server::IZetaEZ::get_ResolutionBandwidth, ez)), appended = " (Hz)";
            } else if (label == "Scale Type") {
                value = text(scale_type);
            } else if (label == "Span Frequency") {
                value = Variant(read_double(&server::IZetaEZ::get_SpanFrequency, ez)), appended = " (Hz)";
            } else if (label == "Start Frequency") {
                value = Variant(start_frequency_), appended = " (Hz)";
            } else if (label == "Stop Frequency") {
                value = Variant(stop_frequency_), appended = " (Hz)";
            } else if (label == "Sweep Number Of Points") {
                value = Variant::i4(n);
            } else if (label == "Sweep Time") {
                value = Variant(sweep_time), appended = " (seconds)";
            } else if (label == "Video BW") {
                value = Variant(read_double(&server::IZetaEZ::get_VideoBandwidth, ez)), appended = " (Hz)";
            } else {
                // Leaves r alone, so a skipped name makes no gap in the column.
                continue;  // not a name the transfer knows
            }
            auto label_cell = object(sheet.get(), u"Cells", {integer(r), integer(c)});
            put(label_cell.get(), u"Value", text(label + appended));
            auto value_cell = object(sheet.get(), u"Cells", {integer(r + 1), integer(c)});
            put(value_cell.get(), u"Value", value);
            // Only readings held as doubles get this format; the number of points is an integer
            // and keeps the host's default.
            if (value.vt() == VT_R8 && m_includeEngUnits) put(value_cell.get(), u"NumberFormat", text(u"0.00E+00"));
            // A date value shows as a date, as the host shows a date typed into a cell.
            if (value.vt() == VT_DATE) put(value_cell.get(), u"NumberFormat", text(u"m/d/yyyy h:mm:ss"));
            if (symbol > 0) symbol_character(label_cell.get(), static_cast<int>(label.size()) + symbol, u"Regular");
            // Each annotation takes a label row, a value row and an empty row, so with r0 = 1 the
            // labels stand in rows 1, 4 and 7.
            r += 3;
        }
    }

    // 12. The chart over the x column and the trace columns.
    if (m_makeExcelGraph) {
        // Lives to the end of this block, so the host redraws again before the start cell is
        // selected, and also when a chart step throws.
        ScreenUpdatingOff quiet(app);
        auto chart = object(object(app, u"Charts").get(), u"Add");
        put(chart.get(), u"ChartType", integer(75));
        // The headers are left out, and c - 1 is the last trace column because c already points at
        // the annotations. From A1 with 401 points and two traces the source is A2:C402. The lower
        // limit of 1 on the row count keeps the range from running upwards into the header row
        // when there are no points.
        auto source = object(sheet.get(), u"Range", {text(a1(r0 + 1, x_column)), text(a1(r0 + std::max(n, 1), std::max(c - 1, x_column)))});
        call(chart.get(), u"SetSourceData", {Variant::dispatch(source.get()), integer(2)});
        put(chart.get(), u"HasTitle", boolean(true));
        Bstr model;
        check(utilities->get_InstrumentModel(&model));
        put(object(chart.get(), u"ChartTitle").get(), u"Text",
            text(u"Omni/Zeta Spectrum Analyzer (" + std::u16string(model.view()) + u")"));
        put(chart.get(), u"HasLegend", boolean(false));

        auto xa = object(chart.get(), u"Axes", {integer(1), integer(1)});
        put(xa.get(), u"HasTitle", boolean(true));
        put(object(xa.get(), u"AxisTitle").get(), u"Text", text(zero_span ? u"Time (s)" : u"Frequency (Hz)"));
        put(xa.get(), u"HasMajorGridlines", boolean(true));
        put(xa.get(), u"HasMinorGridlines", boolean(false));
        put(xa.get(), u"MinimumScaleIsAuto", boolean(true));
        put(xa.get(), u"MaximumScaleIsAuto", boolean(true));
        put(xa.get(), u"MinorUnitIsAuto", boolean(true));
        put(xa.get(), u"MajorUnitIsAuto", boolean(true));
        // Left to itself Excel puts the crossing at zero, which would lie inside the plot when the
        // range begins below zero. A crossing at -1e9 moves the y axis to the left edge.
        if (start_frequency_ < 0) {
            put(xa.get(), u"Crosses", integer(-4114));
            put(xa.get(), u"CrossesAt", Variant(-1000000000.0));
        }
        put(xa.get(), u"ReversePlotOrder", boolean(false));
        put(xa.get(), u"ScaleType", integer(-4132));

        auto ya = object(chart.get(), u"Axes", {integer(2), integer(1)});
        put(ya.get(), u"HasMajorGridlines", boolean(true));
        put(ya.get(), u"HasMinorGridlines", boolean(false));
        if (scale_type == "LOG") {
            put(ya.get(), u"MaximumScale", Variant(running_max));
            put(ya.get(), u"MinimumScale", Variant(running_min));
            // A logarithmic axis can't show zero or negative values. The maximum is above zero
            // from the start, so the minimum decides: readings that reach down to -80 get the
            // limits above but no change of scale type.
            if (running_max > 0 && running_min > 0) put(ya.get(), u"ScaleType", integer(-4133));
        }
        put(ya.get(), u"HasTitle", boolean(true));
        auto ytitle = object(ya.get(), u"AxisTitle");
        put(ytitle.get(), u"Text", text(units.text));
        if (units.symbol_position > 0) symbol_character(ytitle.get(), units.symbol_position, u"Bold");
        put(ya.get(), u"Crosses", integer(-4114));
        // Read back from the axis after the limits are set, so the x axis lies along the bottom of
        // the plot even when the values are negative. Moving this above the limits would fix the
        // crossing at an outdated minimum.
        put(ya.get(), u"CrossesAt", get(ya.get(), u"MinimumScale"));
        put(ya.get(), u"HasMajorGridlines", boolean(true));
        call(chart.get(), u"ApplyDataLabels", {integer(-4142), boolean(false)});

        // Moves the chart from its own sheet onto the new worksheet, found by the name assigned
        // earlier. Excel hands back the chart in its new place, so the steps below go through
        // ActiveChart and no longer use the earlier reference.
        object(chart.get(), u"Location", {integer(2), text(rec.sheet_name)});
        call(object(sheet.get(), u"Shapes", {text(u"Chart 1")}).get(), u"IncrementLeft", {Variant(200.0)});
        call(object(sheet.get(), u"ChartObjects", {text(u"Chart 1")}).get(), u"Activate");
        auto active = object(app, u"ActiveChart");
        static constexpr std::int32_t kTraceColours[] = {6, 28, 7};  // yellow, cyan, magenta
        // Series are numbered by position and colours by trace number, so a trace keeps its colour
        // when others are hidden. With traces 1 and 3 visible, series 1 gets index 6 and series 2
        // gets index 7.
        for (std::size_t i = 0; i < rec.visible_traces.size(); ++i) {
            call(object(active.get(), u"SeriesCollection", {integer(static_cast<std::int32_t>(i + 1))}).get(), u"Select");
            format_line(object(app, u"Selection").get(), kTraceColours[rec.visible_traces[i] - 1], 2);
        }
        // The gridlines of both axes were switched on above, which is what makes them available to
        // select here. Each Select must come right before its formatting, which acts on the host's
        // current selection.
        for (std::int32_t axis : {1, 2}) {
            auto grid = object(object(active.get(), u"Axes", {integer(axis), integer(1)}).get(), u"MajorGridlines");
            call(grid.get(), u"Select");
            format_line(object(app, u"Selection").get(), 2, 1);
        }
        call(object(active.get(), u"PlotArea").get(), u"Select");
        auto selection = object(app, u"Selection");
        format_line(selection.get(), 1, 2);
        auto interior = object(selection.get(), u"Interior");
        put(interior.get(), u"ColorIndex", integer(1));
        put(interior.get(), u"PatternColorIndex", integer(1));
        put(interior.get(), u"Pattern", integer(1));
    }

    // 13. The start cell selected on the new sheet.
    call(object(sheet.get(), u"Range", {text(start_cell_)}).get(), u"Select");
    return rec;
}

}  // namespace zeta::toolbar
