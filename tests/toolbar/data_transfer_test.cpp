// One Get Data transfer onto a new worksheet of the spreadsheet host, against the
// simulated analyzer: the x axis, which trace call is used, units with their Symbol
// character, annotations in collection order, number formats, the chart, the sheet
// name form and the I/O timeout; the settings' property-bag entries.
#include <nlohmann/json.hpp>

#include "platform/automation/error_info.h"
#include "tests/toolbar/toolbar_fixture.h"
#include "toolbar/data_transfer.h"

namespace zeta::toolbar::testing {
namespace {

using automation::Bstr;
using automation::PropertyBag;
using automation::S_OK;

// The points are spread evenly with both ends included, so the step is the range divided by n - 1:
// 0 to 400 in 5 points gives 400 / 4 = 100. One point would make that divisor zero and is a case
// of its own; no points gives an empty vector.
TEST(TransferTables, XAxisEndsExactlyAtTheStop) {
    struct Row {
        double x0, x1;
        std::int32_t n;
        std::vector<double> expected;
    };
    const Row rows[] = {
        {0, 400, 5, {0, 100, 200, 300, 400}},
        {0, 400, 2, {0, 400}},
        {0, 0.25, 1, {0.25}},          // one point: the single value is the end
        {1e6, 1e6 + 0.3, 4, {1e6, 1e6 + 0.1, 1e6 + 0.2, 1e6 + 0.3}},
        {0, 400, 0, {}},
    };
    for (const Row& r : rows) {
        const auto x = x_axis_values(r.x0, r.x1, r.n);
        ASSERT_EQ(x.size(), r.expected.size()) << r.n;
        // Inner points may carry rounding error and get a small tolerance, while the last one is
        // compared exactly below. The row starting at 1e6 with steps of 0.1 is the one where such
        // error would show.
        for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], r.expected[i], 1e-9) << r.n << " " << i;
        if (!x.empty()) {
            EXPECT_EQ(x.back(), r.x1);  // exactly, not by accumulation
        }
    }
    const auto many = x_axis_values(0, 400, 401);
    EXPECT_EQ(many[1], 1.0);
    EXPECT_EQ(many.back(), 400.0);
}

// symbol_position counts characters from 1, and 0 means that none is changed. The marked character
// is an "m" that is to be shown in the Symbol font, where it looks like the Greek mu. DBMV and
// DBUV both give the text "dBmV", so just the position, 0 against 3, tells millivolts from
// microvolts. An unknown name passes through unchanged, and the lookup respects case, as "dbm"
// shows.
TEST(TransferTables, UnitsAndTheirSymbolCharacter) {
    struct Row {
        const char* analyzer;
        const char* written;
        int symbol;
    };
    const Row rows[] = {
        {"DBM", "dBm", 0},     {"DBMV", "dBmV", 0},   {"DBUV", "dBmV", 3},  {"V", "Volts", 0},
        {"W", "Watts", 0},     {"DBUVM", "dBmV/m", 3}, {"UVM", "mV/m", 1},  {"DBPT", "dBpT", 0},
        {"PT", "PTesla", 0},   {"DBG", "dBG", 0},     {"GAUS", "Gauss", 0}, {"DBUAM", "dBmA/m", 3},
        {"UAM", "mA/m", 1},    {"A", "A", 0},         {"dbm", "dbm", 0},
    };
    for (const Row& r : rows) {
        const WrittenUnits u = written_units(r.analyzer);
        EXPECT_EQ(u.text, r.written) << r.analyzer;
        EXPECT_EQ(u.symbol_position, r.symbol) << r.analyzer;
    }
}

// Day, hour, minute and second are written without leading zeros. The letters h, m and s take the
// place of colons, which a worksheet name may not contain.
TEST(TransferTables, SheetNamesAndTheirFreeForm) {
    automation::DATE t = 0;
    ASSERT_EQ(automation::date_from_parts({2000, 12, 20, 16, 5, 8}, &t), S_OK);
    EXPECT_EQ(sheet_name_for(t), "Dec 20, 2000 16h 5m 8s");
    ASSERT_EQ(automation::date_from_parts({2026, 1, 2, 0, 0, 0}, &t), S_OK);
    EXPECT_EQ(sheet_name_for(t), "Jan 2, 2026 0h 0m 0s");

    const std::string name = "Sep 30, 2026 16h 55m 58s";
    struct Row {
        std::vector<std::string> taken;
        std::string expected;
    };
    // The suffix is the lowest free number from 2 upward, not one more than the highest: with the
    // name and "(3)" taken, the result is "(2)". Sheets with other names have no influence.
    const Row rows[] = {
        {{}, name},
        {{"Sheet1"}, name},
        {{name}, name + " (2)"},
        {{"sep 30, 2026 16H 55M 58S"}, name + " (2)"},  // the host compares without case
        {{name, name + " (2)"}, name + " (3)"},
        {{name, name + " (3)"}, name + " (2)"},
    };
    for (const Row& r : rows) EXPECT_EQ(free_sheet_name(name, r.taken), r.expected);
    // Within 31 characters, the base shortened for the suffix.
    const std::string longest(31, 'x');
    const std::string again = free_sheet_name(longest, {longest});
    // The suffix " (2)" takes 4 characters, so 31 - 4 = 27 of the base remain. A name cut to 31
    // after adding the suffix would lose the suffix and clash again.
    EXPECT_EQ(again, std::string(27, 'x') + " (2)");
    EXPECT_LE(free_sheet_name(longest, {longest, again}).size(), 31u);
}

// The stored names and their order are a file format: settings saved in existing documents are
// looked up by these names, so a renamed entry would no longer be found there. The test also
// covers values that are absent, zero or incomplete.
TEST(TransferSettings, PropertyBagEntriesInOrderWithTheirDefaults) {
    DataTransfer fresh;
    EXPECT_FALSE(fresh.m_immediately);
    EXPECT_EQ(fresh.m_numSamples, 1);
    EXPECT_TRUE(fresh.m_makeExcelGraph);
    EXPECT_TRUE(fresh.m_includeEngUnits);
    // No collection at all differs from an empty one, which is why the getter returns an optional
    // that has to be tested before it is used.
    EXPECT_FALSE(fresh.get_annotations().has_value());

    auto bag = automation::make_object<PropertyBag>();
    fresh.WriteProperties(*bag);
    std::vector<std::string> names;
    for (const auto& n : bag->names()) names.push_back(automation::utf16_to_utf8(n));
    const std::vector<std::string> expected = {
        "DataConnectionPropstartCell",     "DataConnectionPropstartColumn",
        "DataConnectionPropstartRow",      "DataConnectionPropstartFrequency",
        "DataConnectionPropstopFrequency", "DataConnectionPropmeasurementTime",
        "DataConnectionPropimmediately",   "DataConnectionPropinterval",
        "DataConnectionPropnumSamples",    "DataConnectionPropstartDate",
        "DataConnectionPropmakeExcelGraph", "DataConnectionPropincludeEngUnits",
        "DataConnectionPropduration",      "DataConnectionPropsamplesSpecifiedAsDuration",
        "DataConnectionPropgetRepeatedData", "DataConnectionPropnumAnnotations"};
    EXPECT_EQ(names, expected);
    // No collection: a 16-bit 0.
    EXPECT_EQ(bag->read(u"DataConnectionPropnumAnnotations").vt(), automation::VT_I2);
    EXPECT_EQ(bag->read(u"DataConnectionPropstartDate").vt(), automation::VT_DATE);

    DataTransfer chosen;
    chosen.put_annotations(std::vector<std::string>{"Video BW", "Attenuation"});
    chosen.put_startCell("C7");
    chosen.m_interval = 90;
    chosen.m_numSamples = 12;
    chosen.m_includeEngUnits = false;
    chosen.m_getRepeatedData = true;
    auto bag2 = automation::make_object<PropertyBag>();
    chosen.WriteProperties(*bag2);
    EXPECT_EQ(bag2->read(u"DataConnectionPropnumAnnotations"), Variant::i4(2));
    // Annotation entries are numbered from 1 up to the stored count, so the two names end at
    // Annotation2.
    EXPECT_EQ(bag2->read(u"DataConnectionPropAnnotation1").as_bstr().utf8(), "Video BW");
    EXPECT_EQ(bag2->read(u"DataConnectionPropAnnotation2").as_bstr().utf8(), "Attenuation");
    // Through the contents form and back.
    auto again = automation::make_object<PropertyBag>();
    // Going through the contents form checks that the values survive being turned into stored
    // data, not just being handed over within one bag.
    ASSERT_EQ(again->set_contents(bag2->contents_variant()), S_OK);
    DataTransfer read;
    read.ReadProperties(*again);
    // A count above zero sets this flag, although the writing object never set it itself.
    EXPECT_TRUE(read.m_DataTransferItemsSelected);
    EXPECT_EQ(*read.get_annotations(), (std::vector<std::string>{"Video BW", "Attenuation"}));
    EXPECT_EQ(read.get_startCell(), "C7");
    EXPECT_EQ(read.m_interval, 90);
    EXPECT_EQ(read.m_numSamples, 12);
    EXPECT_FALSE(read.m_includeEngUnits);
    EXPECT_TRUE(read.m_getRepeatedData);

    // An empty bag gives the defaults of reading (immediately True, start date now).
    auto empty = automation::make_object<PropertyBag>();
    DataTransfer defaults;
    const double before = automation::date_now();
    defaults.ReadProperties(*empty);
    // A newly built object has this flag False, but reading a bag without the entry gives True.
    // The two sets of defaults differ and must not be merged.
    EXPECT_TRUE(defaults.m_immediately);
    // Dates are counted in days, so 1e-6 allows about 0.09 seconds of rounding between the two
    // clock readings.
    EXPECT_GE(defaults.m_startDate, before - 1e-6);
    EXPECT_EQ(defaults.get_startCell(), "A1");
    EXPECT_FALSE(defaults.m_DataTransferItemsSelected);

    // A stored count of 0 leaves the collection as it was and the flag False.
    DataTransfer kept;
    kept.put_annotations(std::vector<std::string>{"Sweep Time"});
    // The flag is set by hand beforehand so that the False found after reading must come from
    // ReadProperties. The bag used is the first one, written by an object without annotations.
    kept.m_DataTransferItemsSelected = true;
    kept.ReadProperties(*bag);
    EXPECT_FALSE(kept.m_DataTransferItemsSelected);
    EXPECT_EQ(kept.get_annotations()->size(), 1u);

    // A count that promises more names than the bag holds fails.
    auto broken = automation::make_object<PropertyBag>();
    // Three names are promised but just the first is stored, so the read of the second entry
    // raises the error instead of returning a short list.
    broken->write(u"DataConnectionPropnumAnnotations", Variant::i4(3));
    broken->write(u"DataConnectionPropAnnotation1", text(u"Sweep Time"));
    DataTransfer fails;
    EXPECT_THROW(fails.ReadProperties(*broken), automation::HResultError);
}

class TransferTest : public ToolbarTest {
protected:
    // The assertion sits in a helper, so a failure ends this helper and marks the test as failed,
    // but the calling test runs on.
    void output(const std::string& scpi) { ASSERT_EQ(ez->Output(Variant(Bstr::from_utf8(scpi))), S_OK); }
    static std::string header(IDispatch* sheet, const std::string& a) { return utf8_of(cell(sheet, a)); }
    static std::string format(IDispatch* sheet, const std::string& a) {
        return utf8_of(get(object(sheet, u"Range", {text(a)}).get(), u"NumberFormat"));
    }
    // Picks out trace fetches in both the long and the short spelling of the command. It covers
    // everything since the log was last emptied, so a test that counts per transfer has to call
    // clear_sent first.
    std::vector<std::string> trace_queries() const {
        std::vector<std::string> out;
        for (const std::string& m : sent())
            if (m.find("TRACE:DATA?") != std::string::npos || m.find("TRAC:DATA?") != std::string::npos) out.push_back(m);
        return out;
    }
};

TEST_F(TransferTest, OneVisibleTraceWithEveryAnnotation) {
    connect();
    auto app = spreadsheet();
    DataTransfer dt;
    // With B3 as the start cell, the x values go to column B, the one visible trace to C and the
    // annotations to D. A start away from A1 shows that rows and columns are both offset.
    dt.put_annotations(annotation_names());
    dt.put_startCell("B3");
    const TransferRecord rec = dt.DoDataTransfer(app.get(), ez.get());
    auto sheet = active_sheet(app.get());
    EXPECT_EQ(utf8_of(get(sheet.get(), u"Name")), rec.sheet_name);
    EXPECT_EQ(rec.points, 401);
    EXPECT_EQ(rec.visible_traces, (std::vector<int>{1}));
    EXPECT_FALSE(rec.used_all_traces);
    ASSERT_EQ(trace_queries().size(), 1u);
    EXPECT_NE(trace_queries()[0].find("TRACE1"), std::string::npos);

    double start = 0, stop = 0;
    ez->get_StartFrequency(&start);
    ez->get_StopFrequency(&stop);
    EXPECT_EQ(header(sheet.get(), "B3"), "Frequency (Hz)");
    EXPECT_EQ(cell(sheet.get(), "B4"), Variant(start));
    // Row 3 is the header and 401 points follow from row 4, so the last is in row 4 + 400 = 404.
    // The stop frequency is compared exactly, and C405 must be empty to show that nothing is
    // written past the end.
    EXPECT_EQ(cell(sheet.get(), "B404"), Variant(stop));
    EXPECT_EQ(format(sheet.get(), "B4"), "0.00E+00");
    EXPECT_EQ(header(sheet.get(), "C3"), "Trace1 (dBm)");
    EXPECT_EQ(format(sheet.get(), "C100"), "0.000E+00");
    EXPECT_EQ(cell(sheet.get(), "C405").vt(), automation::VT_EMPTY);
    // Annotations from the start row down, three rows apart, in collection order.
    EXPECT_EQ(header(sheet.get(), "D3"), "Attenuation (dB)");
    EXPECT_EQ(header(sheet.get(), "D6"), "Center Frequency (Hz)");
    EXPECT_EQ(header(sheet.get(), "D9"), "Date/Time");
    EXPECT_EQ(header(sheet.get(), "D12"), "Instrument Model");
    EXPECT_EQ(header(sheet.get(), "D13"), "K2602B");
    EXPECT_EQ(header(sheet.get(), "D18"), "Reference Level (dBm)");
    EXPECT_EQ(header(sheet.get(), "D24"), "Scale Type");
    EXPECT_EQ(header(sheet.get(), "D25"), "LOG");
    EXPECT_EQ(header(sheet.get(), "D36"), "Sweep Number Of Points");
    EXPECT_EQ(cell(sheet.get(), "D37"), Variant(401.0));
    EXPECT_EQ(header(sheet.get(), "D39"), "Sweep Time (seconds)");
    EXPECT_EQ(header(sheet.get(), "D42"), "Video BW (Hz)");
    EXPECT_EQ(format(sheet.get(), "D4"), "0.00E+00");
    EXPECT_EQ(format(sheet.get(), "D37"), "General");  // a count, not a double
    // The start cell is selected again.
    EXPECT_EQ(utf8_of(get(object(app.get(), u"ActiveCell").get(), u"Address")), "$B$3");
    // The chart: one series, LOG scale with all values negative keeps a maximum of 1e-30.
    auto chart = object(object(sheet.get(), u"ChartObjects", {text(u"Chart 1")}).get(), u"Chart");
    // Axes takes the axis type and then the group: 2 is the value axis, 1 the category axis, and
    // the second 1 the primary group. The same pairs are used in the chart checks below.
    auto y = object(chart.get(), u"Axes", {integer(2), integer(1)});
    EXPECT_EQ(get(y.get(), u"MaximumScale").as_r8(), 1e-30);
    // -4133 is the logarithmic scale type. A logarithmic axis cannot show the negative dBm values,
    // so it must not be chosen here even though the analyzer's own scale is LOG.
    EXPECT_NE(get(y.get(), u"ScaleType").as_i4(), -4133);
    EXPECT_EQ(get(object(chart.get(), u"SeriesCollection").get(), u"Count").as_i4(), 1);
    // Must be True when the transfer returns, or the host window would stay frozen for the user.
    EXPECT_EQ(get(app.get(), u"ScreenUpdating"), Variant(true));
}

TEST_F(TransferTest, WhichTraceCallForHowManyVisibleTraces) {
    struct Row {
        const char* modes;  // TRAC1..3
        std::vector<int> visible;
        bool all;
        std::size_t queries;
    };
    // One visible trace is fetched by its own query, two or three come together in one query, and
    // none sends no query. BLAN makes a trace invisible; the other modes in the table leave it
    // visible.
    const Row rows[] = {
        {"WRIT BLAN BLAN", {1}, false, 1},
        {"BLAN MAXH BLAN", {2}, false, 1},
        {"WRIT BLAN VIEW", {1, 3}, true, 1},
        {"WRIT MAXH MINH", {1, 2, 3}, true, 1},
        {"BLAN BLAN BLAN", {}, false, 0},
    };
    connect();
    auto app = spreadsheet();
    for (const Row& r : rows) {
        std::istringstream modes(r.modes);
        // All three modes are sent for each row, so no row depends on what the one before left in
        // the analyzer.
        for (int k = 1; k <= 3; ++k) {
            std::string m;
            modes >> m;
            output(":TRAC" + std::to_string(k) + ":MODE " + m);
        }
        // Emptied after the mode commands, so that the count of queries belongs to this one
        // transfer.
        clear_sent();
        DataTransfer dt;
        dt.put_annotations(std::vector<std::string>{"Sweep Time"});
        // Without a visible trace there is nothing to plot, so the chart is switched off for that
        // row.
        dt.m_makeExcelGraph = !r.visible.empty();
        const TransferRecord rec = dt.DoDataTransfer(app.get(), ez.get());
        EXPECT_EQ(rec.visible_traces, r.visible) << r.modes;
        EXPECT_EQ(rec.used_all_traces, r.all) << r.modes;
        EXPECT_EQ(trace_queries().size(), r.queries) << r.modes;
        auto sheet = active_sheet(app.get());
        // The annotation column follows the x column and one column per visible trace.
        const std::string annotation = column_letters(2 + static_cast<int>(r.visible.size())) + "1";
        EXPECT_EQ(header(sheet.get(), annotation), "Sweep Time (seconds)") << r.modes;
        // Visible traces are packed without gaps: with 1 and 3 visible, trace 3 stands in column C
        // directly after trace 1, under its own number.
        for (std::size_t i = 0; i < r.visible.size(); ++i)
            EXPECT_EQ(header(sheet.get(), column_letters(2 + static_cast<int>(i)) + "1"),
                      "Trace" + std::to_string(r.visible[i]) + " (dBm)");
    }
}

TEST_F(TransferTest, ZeroSpanUnitsWithSymbolAndNoFormatsWithoutScientificNotation) {
    connect();
    // A span of zero turns the x axis into time, running from 0 to the sweep time over the same
    // 401 points, which fill A2 to A402.
    output(":FREQ:SPAN 0");
    output(":UNIT:POW DBUV");
    output(":DISP:WIND:TRAC:Y:SPAC LIN");
    auto app = spreadsheet();
    DataTransfer dt;
    dt.m_includeEngUnits = false;
    dt.put_annotations(std::vector<std::string>{"Reference Level", "Span Frequency"});
    dt.DoDataTransfer(app.get(), ez.get());
    auto sheet = active_sheet(app.get());
    double sweep = 0;
    ez->get_SweepTime(&sweep);
    EXPECT_EQ(header(sheet.get(), "A1"), "Time (s)");
    EXPECT_EQ(cell(sheet.get(), "A2"), Variant(0.0));
    EXPECT_EQ(cell(sheet.get(), "A402"), Variant(sweep));
    EXPECT_EQ(header(sheet.get(), "B1"), "Trace1 (dBmV)");
    // Reads the font of a single character, counted from 1. "Trace1 (" has 8 characters and the
    // marked letter is the third of "dBmV", so it is number 11; number 10 must keep its normal
    // font, or the change was too wide.
    auto font_of = [&](const std::string& a, int position) {
        auto chars = object(object(sheet.get(), u"Range", {text(a)}).get(), u"Characters", {integer(position), integer(1)});
        return utf8_of(get(object(chars.get(), u"Font").get(), u"Name"));
    };
    EXPECT_EQ(font_of("B1", 11), "Symbol");  // Trace1 (dB|m|V)
    EXPECT_NE(font_of("B1", 10), "Symbol");
    EXPECT_EQ(header(sheet.get(), "C1"), "Reference Level (dBmV)");
    EXPECT_EQ(font_of("C1", 20), "Symbol");  // length of the label + 3 + 2
    // The list takes the first and last x value, a trace value and both annotation values, which
    // lie in C2 and C5, three rows apart.
    for (const char* a : {"A2", "A402", "B2", "C2", "C5"}) EXPECT_EQ(format(sheet.get(), a), "General") << a;
    auto chart = object(object(sheet.get(), u"ChartObjects", {text(u"Chart 1")}).get(), u"Chart");
    auto x = object(chart.get(), u"Axes", {integer(1), integer(1)});
    EXPECT_EQ(utf8_of(get(object(x.get(), u"AxisTitle").get(), u"Text")), "Time (s)");
    auto y = object(chart.get(), u"Axes", {integer(2), integer(1)});
    EXPECT_EQ(utf8_of(get(object(y.get(), u"AxisTitle").get(), u"Text")), "dBmV");
    EXPECT_EQ(get(y.get(), u"MaximumScaleIsAuto"), Variant(true));  // LIN: left to the host
}

TEST_F(TransferTest, TwoTransfersWithinOneSecondGetTwoSheets) {
    connect();
    auto app = spreadsheet();
    DataTransfer dt;
    automation::DATE t = 0;
    automation::date_from_parts({2026, 12, 19, 10, 20, 30}, &t);
    // A fixed clock makes the transfers share one second for certain; with the real clock the
    // result would depend on how fast the test runs.
    dt.clock = [t] { return t; };
    dt.m_makeExcelGraph = false;
    EXPECT_EQ(dt.DoDataTransfer(app.get(), ez.get()).sheet_name, "Dec 19, 2026 10h 20m 30s");
    EXPECT_EQ(dt.DoDataTransfer(app.get(), ez.get()).sheet_name, "Dec 19, 2026 10h 20m 30s (2)");
    EXPECT_EQ(dt.DoDataTransfer(app.get(), ez.get()).sheet_name, "Dec 19, 2026 10h 20m 30s (3)");
    // The three new sheets stand beside the one the workbook started with, which gives 4.
    EXPECT_EQ(get(object(object(app.get(), u"ActiveWorkbook").get(), u"Worksheets").get(), u"Count").as_i4(), 4);
}

TEST_F(TransferTest, TimeoutRaisedForTheFetchAndRestoredOnEveryPath) {
    connect();
    auto app = spreadsheet();
    double sweep = 0;
    ez->get_SweepTime(&sweep);
    // The needed timeout is the sweep time plus 2 seconds, in whole milliseconds: a sweep of 0.05
    // s would need 2050. The rounding has to agree with the transfer's, because the rows test one
    // millisecond below the limit.
    const auto required = static_cast<std::int32_t>(std::lround((sweep + 2) * 1000));
    struct Row {
        std::int32_t timeout;
        bool raised;
        bool fail;
    };
    // A timeout one below the limit is raised, one equal to it is kept, and a longer one is not
    // shortened. The last row fails during the fetch; 1000 is below any required value, since that
    // is at least 2000, so there is a raised timeout to undo.
    const Row rows[] = {{required - 1, true, false}, {required, false, false}, {required + 5000, false, false},
                        {1000, true, true}};
    for (const Row& r : rows) {
        ASSERT_EQ(utilities->put_Timeout(r.timeout), S_OK);
        sim::Faults faults;
        faults.malformed_blocks = r.fail;
        instrument().set_faults(faults);
        DataTransfer dt;
        dt.m_makeExcelGraph = false;
        if (r.fail) {
            EXPECT_THROW(dt.DoDataTransfer(app.get(), ez.get()), automation::HResultError);
        } else {
            EXPECT_EQ(dt.DoDataTransfer(app.get(), ez.get()).timeout_raised, r.raised) << r.timeout;
        }
        // The fault is removed before the timeout is read, so that the check and the next row
        // start from a working analyzer.
        instrument().set_faults(sim::Faults{});
        std::int32_t now = 0;
        ASSERT_EQ(utilities->get_Timeout(&now), S_OK);
        EXPECT_EQ(now, r.timeout) << "restored after " << (r.fail ? "a failed" : "a") << " fetch";
    }
}

// The saved workbook is read by a separate library, so the test covers what reaches the file and
// not just what the host reports about itself. Trace 2 is made visible to get a second column and
// a second series.
TEST_F(TransferTest, WorkbookReadByOpenpyxl) {
    connect();
    output(":TRAC2:MODE MAXH");
    auto app = spreadsheet();
    DataTransfer dt;
    dt.put_annotations(std::vector<std::string>{"Instrument Model", "Sweep Number Of Points"});
    dt.DoDataTransfer(app.get(), ez.get());
    const std::string path = file("m.xlsx");
    call(object(app.get(), u"ActiveWorkbook").get(), u"SaveAs", {text(path)});
    const auto r = python("read_workbook.py", {path, "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto sheets = nlohmann::json::parse(r.out);
    ASSERT_GE(sheets.size(), 2u) << r.out.substr(0, 300);
    // The transfer's sheet comes first in the workbook, ahead of the sheet that was there before.
    const auto& s = sheets[0];
    // One header row and 401 points make 402; the two annotations end far above that and do not
    // extend the sheet.
    EXPECT_EQ(s["max_row"], 402);
    EXPECT_EQ(s["cells"]["A1"]["v"], "Frequency (Hz)");
    EXPECT_EQ(s["cells"]["B1"]["v"], "Trace1 (dBm)");
    EXPECT_EQ(s["cells"]["C1"]["v"], "Trace2 (dBm)");
    EXPECT_EQ(s["cells"]["A2"]["f"], "0.00E+00");
    EXPECT_EQ(s["cells"]["B2"]["f"], "0.000E+00");
    EXPECT_EQ(s["cells"]["D1"]["v"], "Instrument Model");
    EXPECT_EQ(s["cells"]["D2"]["v"], "K2602B");
    ASSERT_EQ(s["charts"].size(), 1u);
    const auto& chart = s["charts"][0];
    EXPECT_EQ(chart["type"], "ScatterChart");
    EXPECT_EQ(chart["title"], "Omni/Zeta Spectrum Analyzer (K2602B)");
    ASSERT_EQ(chart["series"].size(), 2u);
    // Searched for within the reference, so the sheet name in front of the range does not matter.
    // The ranges start at row 2, because a header taken in as data would shift the series.
    EXPECT_NE(chart["series"][0]["x"].get<std::string>().find("$A$2:$A$402"), std::string::npos);
    EXPECT_NE(chart["series"][1]["y"].get<std::string>().find("$C$2:$C$402"), std::string::npos);
    EXPECT_EQ(chart["y"]["max"], 1e-30);
    EXPECT_TRUE(chart["x"]["major"]);
}

}  // namespace
}  // namespace zeta::toolbar::testing

namespace zeta::toolbar::testing {
namespace {

TEST_F(TransferTest, NegativeStartCrossesAtTheCustomPoint) {
    connect();
    output(":FREQ:STAR -80000000");
    double start = 0;
    ASSERT_EQ(ez->get_StartFrequency(&start), S_OK);
    // The start is read back because the analyzer may not accept the value sent. Without a
    // negative start the transfer would not take the path under test, so the test is skipped and
    // not failed.
    if (start >= 0) GTEST_SKIP() << "the simulated model has no negative start";
    auto app = spreadsheet();
    DataTransfer dt;
    dt.DoDataTransfer(app.get(), ez.get());
    auto sheet = active_sheet(app.get());
    auto chart = object(object(sheet.get(), u"ChartObjects", {text(u"Chart 1")}).get(), u"Chart");
    auto x = object(chart.get(), u"Axes", {integer(1), integer(1)});
    EXPECT_EQ(get(x.get(), u"Crosses").as_i4(), -4114);
    // -4114 means that the crossing is set by a number. At -1000000000 it lies far below a start
    // near -80000000, so the other axis stays at the left edge and does not cut through the plot
    // at zero.
    EXPECT_EQ(get(x.get(), u"CrossesAt").as_r8(), -1000000000.0);
    EXPECT_EQ(cell(sheet.get(), "A2"), Variant(start));
}

}  // namespace
}  // namespace zeta::toolbar::testing

namespace zeta::toolbar::testing {
namespace {

// The counterpart of the dBm case above: in volts the values are positive, so a LOG display can be
// drawn on a logarithmic axis.
TEST_F(TransferTest, LogScaleWithPositiveValuesGetsALogarithmicAxis) {
    connect();
    output(":UNIT:POW V");
    auto app = spreadsheet();
    DataTransfer dt;
    const TransferRecord rec = dt.DoDataTransfer(app.get(), ez.get());
    // A fatal check, because the rest holds just for a positive minimum; with zero or less the
    // axis would not be logarithmic and the later failures would mislead.
    ASSERT_GT(rec.running_min, 0);
    auto sheet = active_sheet(app.get());
    EXPECT_EQ(header(sheet.get(), "B1"), "Trace1 (Volts)");
    auto chart = object(object(sheet.get(), u"ChartObjects", {text(u"Chart 1")}).get(), u"Chart");
    auto y = object(chart.get(), u"Axes", {integer(2), integer(1)});
    EXPECT_EQ(get(y.get(), u"ScaleType").as_i4(), -4133);
    // The axis limits are the smallest and largest values met during the transfer, taken over
    // unrounded, so they can be compared exactly with the record.
    EXPECT_EQ(get(y.get(), u"MinimumScale").as_r8(), rec.running_min);
    EXPECT_EQ(get(y.get(), u"MaximumScale").as_r8(), rec.running_max);
    // The category axis crosses the value axis at its minimum.
    EXPECT_EQ(get(y.get(), u"Crosses").as_i4(), -4114);
    EXPECT_EQ(get(y.get(), u"CrossesAt").as_r8(), rec.running_min);
}

}  // namespace
}  // namespace zeta::toolbar::testing
