// The output side of `zeta`'s data commands, without an instrument: the x axis, the
// trace formatters (table, CSV and JSON read back exactly, also under a process
// locale with a decimal comma), the atomic output file and the progress line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/zeta/output_format.h"
#include "apps/zeta/progress.h"
#include "apps/zeta/settings.h"
#include "apps/zeta/value_text.h"
#include "tests/support/comma_locale.h"


namespace zeta::cli {
namespace {

using namespace std::chrono_literals;

// Splits text at sep, keeping empty fields. getline yields nothing after a final separator, so a
// last empty field is added by hand: "0.002,2.5," gives three fields, the third empty. Empty text
// gives no fields at all.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    // Lines are the exception: a newline at the end closes the last line and does not open
    // another, so a header and ten rows split into 11 parts.
    if (!text.empty() && text.back() == sep && sep != '\n') parts.push_back("");
    return parts;
}

// Reads to end of file in binary, so the bytes are compared as written. On a FIFO it returns only
// after the writing end is closed.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// from_chars takes no notice of the locale. The check on r.ptr makes trailing characters a
// failure, so "1.5x" does not pass as 1.5. Parsing straight to float avoids a second rounding by
// way of double.
float parse_float(const std::string& s) {
    float v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    EXPECT_TRUE(r.ec == std::errc() && r.ptr == s.data() + s.size()) << "'" << s << "'";
    return v;
}

double parse_double(const std::string& s) {
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    EXPECT_TRUE(r.ec == std::errc() && r.ptr == s.data() + s.size()) << "'" << s << "'";
    return v;
}

// Values that a rounding formatter gets wrong: no short decimal form, neighbours of
// round numbers, the extremes of the 4-byte range.
const std::vector<float> kAwkward = {
    -45.3f,
    0.1f,
    std::nextafter(-100.0f, 0.0f),
    1.0f / 3.0f,
    -0.0f,
    std::numeric_limits<float>::max(),
    std::numeric_limits<float>::denorm_min(),
    std::numeric_limits<float>::min(),
    -123456.789f,
    1.17549435e-38f,
};

// Ten points to match the ten values of kAwkward. The traces are numbered 1 and 3, so a formatter
// that printed the index in place of the trace number would be noticed.
TraceSet awkward_set() {
    TraceSet set;
    // In order: start, stop, center and span frequency, sweep time, number of points, unit. Center
    // and span do not follow exactly from start and stop, so output that recomputed them would
    // differ.
    set.settings = {1.0e9 / 3.0, 2.0e9 / 3.0 + 0.1, 0.5e9, 1.0e9 / 3.0, 0.0123, 10, "DBM"};
    set.traces.push_back({1, "WRIT", kAwkward});
    // The same values in reverse, so that swapped columns do not compare equal.
    std::vector<float> second(kAwkward.rbegin(), kAwkward.rend());
    set.traces.push_back({3, "MAXH", second});
    return set;
}

// A new stream takes the global C++ locale of the moment, so what this returns under a comma
// locale also tests that write_traces does not depend on the stream's locale.
std::string render(const TraceSet& set, TraceFormat format) {
    std::ostringstream out;
    write_traces(out, set, format);
    return out.str();
}

// ---- x axis and units ----

TEST(TraceXAxis, FrequencyAndTimeAxes) {
    // The points divide the axis into points - 1 steps: 0 to 400 Hz in 5 points is 400 / 4 = 100
    // Hz a step, and a sweep of 0.02 s in 3 points is 0.01 s a step.
    const struct {
        TraceSettings settings;
        std::size_t points;
        bool zero_span;
        std::vector<double> expected;
    } cases[] = {
        // Even steps, the last point exactly the stop frequency.
        {{0, 400, 200, 400, 0.1, 5, "DBM"}, 5, false, {0, 100, 200, 300, 400}},
        // Start equal to stop: time from 0 to the sweep time.
        {{1e9, 1e9, 1e9, 0, 0.02, 3, "DBM"}, 3, true, {0, 0.01, 0.02}},
        // A span of 0 reads as zero span too.
        {{5e8, 5e8, 5e8, 0, 1.5, 2, "DBM"}, 2, true, {0, 1.5}},
        // One point is the end of the axis.
        {{100, 200, 150, 100, 1, 1, "DBM"}, 1, false, {200}},
        {{100, 200, 150, 100, 1, 0, "DBM"}, 0, false, {}},
    };
    for (const auto& c : cases) {
        const XAxis axis = make_x_axis(c.settings, c.points);
        EXPECT_EQ(axis.zero_span, c.zero_span);
        EXPECT_EQ(axis.name, c.zero_span ? "Time" : "Frequency");
        EXPECT_EQ(axis.unit, c.zero_span ? "s" : "Hz");
        // Fatal, because the loop below indexes both vectors by the expected size.
        ASSERT_EQ(axis.values.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_DOUBLE_EQ(axis.values[i], c.expected[i]) << i;
    }
}

TEST(TraceXAxis, LastPointIsExactlyTheStopFrequency) {
    // 1/3 GHz steps do not add up to the stop frequency in binary.
    const TraceSettings s{1e9 / 3.0, 7e9 / 3.0 + 1e-3, 0, 2e9, 0.1, 1001, "DBM"};
    // The center frequency of 0 does not fit this range, so the ends must come from start and
    // stop. The 1001 points make 1000 steps, which puts index 500 in the middle.
    const XAxis axis = make_x_axis(s, 1001);
    EXPECT_EQ(axis.values.front(), s.start_frequency);
    // Compared exactly, where the middle point below is allowed a few units in the last place.
    EXPECT_EQ(axis.values.back(), s.stop_frequency);
    EXPECT_DOUBLE_EQ(axis.values[500], (s.start_frequency + s.stop_frequency) / 2);
}

TEST(TraceUnits, AnalyzerNamesBecomeSymbols) {
    // Case and surrounding white space do not matter, and a name without a symbol comes back as it
    // was given.
    const std::pair<const char*, const char*> cases[] = {
        {"DBM", "dBm"},   {"dbm", "dBm"},     {" DBMV\n", "dBmV"}, {"DBUV", "dBuV"},   {"V", "V"},
        {"W", "W"},       {"DBUVM", "dBuV/m"}, {"UVM", "uV/m"},   {"DBPT", "dBpT"},   {"PT", "pT"},
        {"DBG", "dBG"},   {"GAUS", "G"},      {"DBUAM", "dBuA/m"}, {"UAM", "uA/m"},  {"FURLONG", "FURLONG"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(unit_symbol(in), out) << in;
}

// Names match in lower case only; anything else gives nullopt, not a default format.
TEST(TraceFormatNames, NamesParse) {
    EXPECT_EQ(parse_trace_format("table"), TraceFormat::table);
    EXPECT_EQ(parse_trace_format("csv"), TraceFormat::csv);
    EXPECT_EQ(parse_trace_format("json"), TraceFormat::json);
    EXPECT_EQ(parse_trace_format("CSV"), std::nullopt);
    EXPECT_EQ(parse_trace_format("xml"), std::nullopt);
    EXPECT_EQ(parse_trace_format(""), std::nullopt);
}

TEST(TraceNumbers, ShortestPlainWithinReadableMagnitudes) {
    // The pairs sit on both sides of the switch to an exponent: 999999999999999 is plain and 1e15
    // is not, 0.00001 is plain and 9.9e-06 is not. Negative zero keeps its sign.
    const std::pair<double, const char*> doubles[] = {
        {3.1e7, "31000000"}, {3.1e9, "3100000000"}, {1e15, "1e+15"},   {999999999999999.0, "999999999999999"},
        {1e-5, "0.00001"},   {9.9e-6, "9.9e-06"},   {-0.0, "-0"},      {0.0775, "0.0775"},
        {1.0 / 3.0, "0.3333333333333333"},          {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& [v, text] : doubles) EXPECT_EQ(format_shortest(v), text);
    // Floats need digits of their own: 0.1f widened to double would print as 0.10000000149011612.
    const std::pair<float, const char*> floats[] = {
        {0.1f, "0.1"}, {-45.3f, "-45.3"}, {1.5e-38f, "1.5e-38"}, {-1e20f, "-1e+20"}, {16777216.0f, "16777216"},
    };
    for (const auto& [v, text] : floats) EXPECT_EQ(format_shortest(v), text);
    EXPECT_EQ(format_shortest(std::numeric_limits<float>::quiet_NaN()), "nan");
}

// ---- CSV ----

TEST(TraceCsv, ReadsBackExactly) {
    const TraceSet set = awkward_set();
    const std::vector<std::string> lines = split(render(set, TraceFormat::csv), '\n');
    // One header line and one line for each point. Fatal, since the loop reads lines[i + 1].
    ASSERT_EQ(lines.size(), kAwkward.size() + 1);
    EXPECT_EQ(lines[0], "Frequency (Hz),Trace1 (dBm),Trace3 (dBm)");
    // The axis comes from the function the formatter's input also fits, so the loop checks that
    // the text loses nothing, not how the axis is computed.
    const XAxis axis = make_x_axis(set.settings, kAwkward.size());
    for (std::size_t i = 0; i < kAwkward.size(); ++i) {
        const std::vector<std::string> f = split(lines[i + 1], ',');
        ASSERT_EQ(f.size(), 3u) << lines[i + 1];
        // Exact equality, not EXPECT_DOUBLE_EQ: the shortest text that reads back must give the
        // same double.
        EXPECT_EQ(parse_double(f[0]), axis.values[i]) << f[0];
        const float a = parse_float(f[1]);
        const float b = parse_float(f[2]);
        // Bit for bit, so that -0 stays -0.
        EXPECT_EQ(std::memcmp(&a, &set.traces[0].values[i], sizeof a), 0) << f[1];
        EXPECT_EQ(std::memcmp(&b, &set.traces[1].values[i], sizeof b), 0) << f[2];
    }
    // Short forms where a short form reads back.
    EXPECT_EQ(split(lines[1], ',')[1], "-45.3");
}

TEST(TraceCsv, ShortTraceLeavesEmptyCellsAndZeroSpanHasTime) {
    TraceSet set;
    // Start equals stop, so the axis is time: 0.004 s over 2 steps gives rows at 0, 0.002 and
    // 0.004.
    set.settings = {1e9, 1e9, 1e9, 0, 0.004, 3, "DBUV"};
    set.traces.push_back({1, "", {1.5f, 2.5f, 3.5f}});
    // One value against three points: the later rows end in a comma with nothing after it, so each
    // row keeps its three columns.
    set.traces.push_back({2, "", {-1.0f}});
    EXPECT_EQ(render(set, TraceFormat::csv),
              "Time (s),Trace1 (dBuV),Trace2 (dBuV)\n"
              "0,1.5,-1\n"
              "0.002,2.5,\n"
              "0.004,3.5,\n");
}

// With no points there is no row either, but the x column still has its heading.
TEST(TraceCsv, NoTraceWritesTheHeaderAlone) {
    TraceSet set;
    set.settings = {0, 100, 50, 100, 1, 0, "DBM"};
    EXPECT_EQ(render(set, TraceFormat::csv), "Frequency (Hz)\n");
}

// ---- JSON ----

TEST(TraceJson, ReadsBackExactly) {
    const TraceSet set = awkward_set();
    const nlohmann::json j = nlohmann::json::parse(render(set, TraceFormat::json));
    // The settings are compared exactly, so the writer has to print enough digits to recover each
    // double.
    EXPECT_EQ(j["settings"]["StartFrequency"].get<double>(), set.settings.start_frequency);
    EXPECT_EQ(j["settings"]["StopFrequency"].get<double>(), set.settings.stop_frequency);
    EXPECT_EQ(j["settings"]["CenterFrequency"].get<double>(), 0.5e9);
    EXPECT_EQ(j["settings"]["SpanFrequency"].get<double>(), set.settings.span_frequency);
    EXPECT_EQ(j["settings"]["SweepTime"].get<double>(), 0.0123);
    EXPECT_EQ(j["settings"]["SweepNumPoints"].get<int>(), 10);
    // The settings keep the analyzer's own name for the unit; the symbol is in the separate "unit"
    // member.
    EXPECT_EQ(j["settings"]["UnitsOfMeasure"], "DBM");
    EXPECT_EQ(j["x_axis"]["name"], "Frequency");
    EXPECT_EQ(j["x_axis"]["unit"], "Hz");
    EXPECT_EQ(j["x_axis"]["zero_span"], false);
    EXPECT_EQ(j["unit"], "dBm");

    const XAxis axis = make_x_axis(set.settings, kAwkward.size());
    ASSERT_EQ(j["x_axis"]["values"].size(), axis.values.size());
    for (std::size_t i = 0; i < axis.values.size(); ++i)
        EXPECT_EQ(j["x_axis"]["values"][i].get<double>(), axis.values[i]) << i;

    ASSERT_EQ(j["traces"].size(), 2u);
    EXPECT_EQ(j["traces"][0]["trace"], 1);
    EXPECT_EQ(j["traces"][0]["mode"], "WRIT");
    EXPECT_EQ(j["traces"][1]["trace"], 3);
    for (std::size_t t = 0; t < 2; ++t) {
        const auto& values = j["traces"][t]["values"];
        ASSERT_EQ(values.size(), kAwkward.size());
        for (std::size_t i = 0; i < kAwkward.size(); ++i) {
            // A reader that parses doubles gets the float back by rounding.
            const float v = static_cast<float>(values[i].get<double>());
            EXPECT_EQ(v, set.traces[t].values[i]) << t << "," << i;
            // Equality treats -0 and 0 as the same, so the sign is checked on its own.
            EXPECT_EQ(std::signbit(v), std::signbit(set.traces[t].values[i]));
        }
    }
}

TEST(TraceJson, NonFiniteValuesAndShortTracesAreNull) {
    TraceSet set;
    // Start, stop and span are all 0, so the axis is time, with its two points at 0 and at the
    // sweep time of 2 s.
    set.settings = {0, 0, 0, 0, 2, 2, "W"};
    // JSON has no number for NaN or infinity. The mode carries quotes and a newline to show that
    // strings are escaped too.
    set.traces.push_back({2, "VIEW \"x\"\n", {std::numeric_limits<float>::quiet_NaN(), 1e-9f}});
    set.traces.push_back({3, "", {std::numeric_limits<float>::infinity()}});
    const nlohmann::json j = nlohmann::json::parse(render(set, TraceFormat::json));
    EXPECT_EQ(j["x_axis"]["name"], "Time");
    EXPECT_EQ(j["x_axis"]["unit"], "s");
    EXPECT_EQ(j["x_axis"]["zero_span"], true);
    // The parser's integers and floating-point numbers compare by value, so this holds whether the
    // writer prints 2 or 2.0.
    EXPECT_EQ(j["x_axis"]["values"], nlohmann::json::parse("[0, 2]"));
    EXPECT_EQ(j["traces"][0]["mode"], "VIEW \"x\"\n");
    EXPECT_TRUE(j["traces"][0]["values"][0].is_null());
    EXPECT_EQ(static_cast<float>(j["traces"][0]["values"][1].get<double>()), 1e-9f);
    EXPECT_TRUE(j["traces"][1]["values"][0].is_null());
    // This point is past the end of the trace, which holds one value; it reads as null, just as
    // the infinity before it does.
    EXPECT_TRUE(j["traces"][1]["values"][1].is_null());
}

// A reader can loop over the traces without first testing whether the member exists.
TEST(TraceJson, NoTraceIsAnEmptyArray) {
    TraceSet set;
    set.settings = {0, 100, 50, 100, 1, 0, "DBM"};
    const nlohmann::json j = nlohmann::json::parse(render(set, TraceFormat::json));
    EXPECT_TRUE(j["traces"].is_array());
    EXPECT_TRUE(j["traces"].empty());
    EXPECT_TRUE(j["x_axis"]["values"].empty());
}

TEST(TraceJsonQuote, EscapesControlCharacters) {
    EXPECT_EQ(json_quote("a\"b\\c\td\x01\x1f"), "\"a\\\"b\\\\c\\td\\u0001\\u001f\"");
    // UTF-8 bytes and 0x7f need no escape in JSON; the parser must give back the same bytes.
    EXPECT_EQ(nlohmann::json::parse(json_quote("\xc2\xb5V \x7f")).get<std::string>(), "\xc2\xb5V \x7f");
}

// ---- table ----

TEST(TraceTable, AlignedColumnsWithUnits) {
    TraceSet set;
    set.settings = {1e9, 1.01e9, 1.005e9, 1e7, 0.05, 5, "DBM"};
    set.traces.push_back({1, "", {-10.0f, -100.125f, -7.5f, -20.0f, -30.0f}});
    set.traces.push_back({2, "", {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}});
    // Columns are right-aligned, two spaces apart, and here the headings set the widths. Levels in
    // dBm get two decimals: -100.125 is exact in binary, a true tie, and rounds to the even digit
    // as -100.12. The frequency step is 1e7 / 4 = 2500000 Hz.
    EXPECT_EQ(render(set, TraceFormat::table),
              "Frequency (Hz)  Trace1 (dBm)  Trace2 (dBm)\n"
              "    1000000000        -10.00          1.00\n"
              "    1002500000       -100.12          2.00\n"
              "    1005000000         -7.50          3.00\n"
              "    1007500000        -20.00          4.00\n"
              "    1010000000        -30.00          5.00\n");
}

// Volts are linear and may span many decades, so they are printed with an exponent: 1.5e-6 would
// be 0.00 with the two decimals used for dBm. The time step is 0.001 / 2 = 0.0005 s.
TEST(TraceTable, TimeAxisAndLinearUnits) {
    TraceSet set;
    set.settings = {2e9, 2e9, 2e9, 0, 0.001, 3, "V"};
    set.traces.push_back({3, "", {1.5e-6f, 2.25e-3f, 0.0f}});
    EXPECT_EQ(render(set, TraceFormat::table),
              "Time (s)  Trace3 (V)\n"
              " 0.00000  1.5000e-06\n"
              " 0.00050  2.2500e-03\n"
              " 0.00100  0.0000e+00\n");
}

// ---- comma locale ----

/// Finds a C library locale with a decimal comma, building one with localedef when
/// none is installed; enter() switches the C library to it and the global C++ locale
/// to a decimal comma too. Back to "C" at the end.
class TraceCommaLocale : public ::testing::Test {
protected:
    // Skipping here keeps the test body from running on a machine where no such locale can be had.
    void SetUp() override {
        if (!locale_.available()) GTEST_SKIP() << zeta::testing::CommaLocale::why();
        name_ = locale_.name();
    }
    // Runs after a failed assertion as well, so a comma locale does not leak into the tests that
    // follow.
    void TearDown() override { leave(); }

    // The C++ side gets a facet of its own with a decimal comma and digit grouping,
    // so that no second named locale has to be loaded.
    struct CommaPunct : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        // A character of value 3, not the digit '3': it asks for groups of three digits.
        std::string do_grouping() const override { return "\3"; }
    };

    // The C library goes first; if that fails, the C++ locale is left as it was. A locale built
    // around a facet has no name, so making it global does not call setlocale and undo the first
    // step. The locale owns the facet and deletes it.
    bool enter() {
        if (!locale_.enter()) return false;
        std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
        return true;
    }
    static void leave() {
        zeta::testing::CommaLocale::leave();
        std::locale::global(std::locale::classic());
    }

    zeta::testing::CommaLocale locale_;
    std::string name_;
};

TEST_F(TraceCommaLocale, SettingValuesAndValueTextToo) {
    // What users type and what get prints: the same under a comma locale.
    ASSERT_TRUE(enter()) << name_;
    EXPECT_EQ(variant_text(automation::Variant(-45.25)), "-45.25");
    // A parser that followed the C library's locale would stop at the point and read 1 in place of
    // 1.5.
    const auto value = parse_setting_value(*find_setting("start"), "1.5GHz", nullptr);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->as_r8(), 1.5e9);
}

TEST_F(TraceCommaLocale, OutputIsTheSame) {
    // What the formats write in the "C" locale, against the same under a comma locale
    // in the C library, the global C++ locale and the stream's own locale.
    TraceSet set = awkward_set();
    // Large enough to be grouped and exact as a float: a formatter that followed the locale would
    // write 1.234.567,5.
    set.traces[0].values[0] = 1234567.5f;
    std::vector<std::string> expected;
    // Rendered before enter(), while the "C" locale is still in force; moved below it, the
    // comparison would set the comma locale against itself.
    for (TraceFormat f : {TraceFormat::table, TraceFormat::csv, TraceFormat::json}) expected.push_back(render(set, f));
    EXPECT_NE(expected[1].find("1234567.5,"), std::string::npos);

    ASSERT_TRUE(enter()) << name_;
    RecordProperty("locale", name_);
    char buf[16];
    // This and the stream probe below prove that both locales really took effect. Otherwise the
    // comparison could pass without having tested anything.
    std::snprintf(buf, sizeof buf, "%.1f", 1.5);
    ASSERT_STREQ(buf, "1,5");
    std::ostringstream probe;
    probe << 1234.5;
    ASSERT_EQ(probe.str(), "1.234,5");
    std::size_t i = 0;
    for (TraceFormat f : {TraceFormat::table, TraceFormat::csv, TraceFormat::json}) {
        std::ostringstream out;
        out.imbue(std::locale());
        write_traces(out, set, f);
        // The index follows the order of formats used to fill expected, so the two lists must stay
        // the same.
        EXPECT_EQ(out.str(), expected[i++]);
    }
}

// ---- atomic file ----

class OutputFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "zeta-cli-out-XXXXXX").string();
        // mkdtemp writes the chosen name into templ itself, which is why dir_ is set afterwards.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        // The error_code form does not throw, so a failed clean-up does not fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Counts what lies directly in the directory; the tests use it to notice a temporary file left
    // behind.
    std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()));
    }
    std::filesystem::path dir_;
};

TEST_F(OutputFile, CommitReplacesAndAbandonLeavesTheOldFile) {
    const auto target = dir_ / "traces.csv";
    {
        AtomicFile f(target);
        // In the target's own directory, so the finished file can be moved into place by a rename
        // within one file system.
        EXPECT_EQ(f.temp_path().parent_path(), dir_);
        EXPECT_EQ(f.temp_path().extension(), ".csv");
        EXPECT_TRUE(std::filesystem::exists(f.temp_path()));
        // Nothing appears under the final name before commit().
        EXPECT_FALSE(std::filesystem::exists(target));
        f.stream() << "first\n";
        f.commit();
    }
    EXPECT_EQ(slurp(target), "first\n");
    EXPECT_EQ(entries(), 1u);
    {
        // Leaving the scope without commit() must delete the temporary file and keep the earlier
        // contents.
        AtomicFile f(target);
        f.stream() << "half a fi";
        // No commit: a failure part way.
    }
    EXPECT_EQ(slurp(target), "first\n");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(OutputFile, WriterByNameAndBadTargets) {
    const auto target = dir_ / "screen.bmp";
    {
        AtomicFile f(target);
        // The data is written by path, not through f.stream(). The unnamed ofstream is destroyed
        // at the end of this statement, so its bytes are in the file before commit().
        std::ofstream(f.temp_path(), std::ios::binary) << "BM";
        f.commit();
    }
    EXPECT_EQ(slurp(target), "BM");
    // A directory and a path whose parent does not exist are refused in the constructor, before a
    // caller has spent time producing data. The count below shows that these attempts leave
    // nothing behind.
    EXPECT_THROW(AtomicFile{dir_}, std::runtime_error);
    EXPECT_THROW(AtomicFile{dir_ / "no such dir" / "x.csv"}, std::runtime_error);
    EXPECT_THROW(AtomicFile{""}, std::runtime_error);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(OutputFile, LinksAreFollowedAndPipesWrittenInPlace) {
    const auto real = dir_ / "real.csv";
    std::ofstream(real) << "old\n";
    const auto link = dir_ / "link.csv";
    std::filesystem::create_symlink(real, link);
    {
        AtomicFile f(link);
        f.stream() << "new\n";
        f.commit();
    }
    // A rename onto the link's own name would have replaced the link with a plain file and left
    // real.csv old.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(slurp(real), "new\n");

    // A FIFO stays a FIFO and its reader gets the data.
    const auto fifo = dir_ / "pipe.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    // Opening a FIFO blocks until its other end is opened too, so reader and writer need separate
    // threads.
    std::thread reader([&] { received = slurp(fifo); });
    {
        AtomicFile f(fifo);
        // No temporary file here: renaming one onto the name would replace the pipe, and the
        // waiting reader would get nothing.
        EXPECT_EQ(f.temp_path(), fifo);
        f.stream() << "through the pipe\n";
        f.commit();
    }
    // The join comes after the writer's scope, whose end closes the pipe so that the reader sees
    // end of file. It also makes received ready to read.
    reader.join();
    EXPECT_EQ(received, "through the pipe\n");
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    // The regular file, the link and the FIFO, with no temporary file left over.
    EXPECT_EQ(entries(), 3u);
}

// ---- progress ----

TEST(ProgressLine, ShowsAfterTheDelayOnTerminalsOnly) {
    // update() and finish() return the text to write to the terminal; an empty string means there
    // is nothing to write. Off a terminal that is so however long the wait.
    ProgressLine quiet("reading screen image", false);
    EXPECT_EQ(quiet.update(5s), "");
    EXPECT_EQ(quiet.finish(), "");

    ProgressLine line("reading screen image", true);
    EXPECT_EQ(line.update(0ms), "");
    EXPECT_EQ(line.update(999ms), "");
    EXPECT_FALSE(line.shown());
    // The carriage return goes back to the start of the line, and the escape sequence erases what
    // a longer earlier text left to the right.
    EXPECT_EQ(line.update(1000ms), "\rzeta: reading screen image ... 1.0 s\x1b[K");
    EXPECT_TRUE(line.shown());
    EXPECT_EQ(line.update(1099ms), "");  // the same tenth: nothing to rewrite
    EXPECT_EQ(line.update(2340ms), "\rzeta: reading screen image ... 2.3 s\x1b[K");
    // Tenths are cut off, not rounded: 83456 ms shows as 83.4, where rounding would give 83.5.
    EXPECT_EQ(line.update(83456ms), "\rzeta: reading screen image ... 83.4 s\x1b[K");
    EXPECT_EQ(line.finish(), "\r\x1b[K");
    // After finish() the line stays gone, so a late update cannot write over later output.
    EXPECT_EQ(line.update(90s), "");
    EXPECT_EQ(line.finish(), "");
}

// The transfer ends before the one-second delay, so there is no line to erase and finish() returns
// nothing.
TEST(ProgressLine, FastTransferLeavesNoTrace) {
    ProgressLine line("reading state data", true);
    EXPECT_EQ(line.update(300ms), "");
    EXPECT_EQ(line.finish(), "");
}

TEST(ProgressThread, ThreadWritesAndClears) {
    std::ostringstream err;
    {
        // The elapsed time is fixed at 12 s, past the 1 s delay. However often the 1 ms tick comes
        // round, the tenth stays the same, so the line is written once.
        Progress p(err, true, "sweeping", [] { return ProgressLine::Duration(12s); }, 1s, 1ms);
        p.done();
        // A second done() adds nothing, and neither does the destructor after it: the expected
        // text holds one erase sequence.
        p.done();
    }
    EXPECT_EQ(err.str(), "\rzeta: sweeping ... 12.0 s\x1b[K\r\x1b[K");
}

TEST(ProgressThread, QuietOffTerminal) {
    std::ostringstream err;
    {
        // The delay is 0, so the false terminal flag alone keeps it quiet. done() is not called;
        // the scope's end stops the thread before err is read.
        Progress p(err, false, "sweeping", [] { return ProgressLine::Duration(12s); }, 0s, 1ms);
    }
    EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace zeta::cli
