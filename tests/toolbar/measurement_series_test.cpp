// A series of measurements as the toolbar control runs it for the host that schedules:
// the statuses, the button sets, the next start times and a stop in the middle.
#include "tests/toolbar/toolbar_fixture.h"
#include "toolbar/frm_data_transfer.h"
#include "toolbar/measurement_series.h"

namespace zeta::toolbar::testing {
namespace {

// Plays the scheduling host for a MeasurementSeries that measures a simulated analyzer into a
// spreadsheet. The order of calls is Init on the connection, DoDataTransfer to show the forms and
// get the first start time, then StartTransfer once per measurement until it returns false, or
// StopTransfer to break off. The series works through the ExcelDataConnection, whose in_repeat()
// tells whether repeats are still pending. The form answers are queued on the scripted user by
// plan() or expect_form, and this has to happen before DoDataTransfer runs.
class SeriesTest : public ToolbarTest {
protected:
    void plan(const std::string& count, const std::string& seconds) {
        // The custom step calls the form's own handler for the repeat choice. The unchecked
        // static_cast holds only because the script is tied to the form named frmDataTransfer, so
        // the presenter passed in is of that type.
        user.expect_form("frmDataTransfer", {ui::custom("repeated", [](ui::Presenter& p) {
                                                 static_cast<frmDataTransfer&>(p).repeated_toggled(true);
                                                 return true;
                                             }),
                                             ui::press("repMeasBtn"), ui::press("getDataBtn")});
        user.expect_form("FrmRepeatedMeasurements", {ui::set_text("numOfSamplesValue", count),
                                                     ui::set_text("intervalSeconds", seconds), ui::press("OK")});
    }
};

TEST_F(SeriesTest, ThreeMeasurementsFiveSecondsApart) {
    connect();
    auto app = spreadsheet();
    ExcelDataConnection excel;
    ASSERT_TRUE(excel.Init(app.get(), ez.get(), nullptr, 0));
    MeasurementSeries series(excel, ez.get());
    automation::DATE now = 0;
    automation::date_from_parts({2026, 12, 19, 10, 0, 0}, &now);
    // Captured by reference, so advancing now moves the series' time without waiting. The form
    // gets the same clock, which is why the first start can be compared with now exactly.
    series.clock = [&] { return now; };
    excel.data_transfer()->clock = series.clock;
    plan("3", "5");
    automation::DATE start = 0;
    ASSERT_TRUE(series.DoDataTransfer(&start));
    EXPECT_EQ(start, now);
    EXPECT_TRUE(excel.in_repeat());
    std::vector<std::string> statuses;
    std::vector<bool> more;
    for (int i = 0; i < 3; ++i) {
        more.push_back(series.StartTransfer(&start));
        statuses.push_back(utf8_of(get(app.get(), u"StatusBar")));
        if (more.back()) {
            // A DATE counts days, so five seconds are 5/86400. The tolerance of 1e-9 days is about
            // 0.09 milliseconds, enough for rounding and far below a second.
            EXPECT_NEAR(start, now + 5.0 / 86400, 1e-9);
        }
        // Advanced only after the check, because the next start is reckoned from the time of the
        // measurement just made.
        now += 5.0 / 86400;
    }
    // The return value says whether another measurement follows, so the third of three answers
    // false although it did its work.
    EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(statuses[0], "Repeated Measurement 1 of 3, 5 second intervals");
    EXPECT_EQ(statuses[1], "Repeated Measurement 2 of 3, 5 second intervals");
    EXPECT_EQ(statuses[2], "");
    EXPECT_FALSE(excel.in_repeat());
    EXPECT_TRUE(user.message_texts().empty());
    EXPECT_EQ(get(object(object(app.get(), u"ActiveWorkbook").get(), u"Worksheets").get(), u"Count").as_i4(), 4);
}

TEST_F(SeriesTest, ASingleImmediateMeasurementChangesNothingAndAStopAnswersTheNextStart) {
    connect();
    auto app = spreadsheet();
    ExcelDataConnection excel;
    ASSERT_TRUE(excel.Init(app.get(), ez.get(), nullptr, 0));
    MeasurementSeries series(excel, ez.get());
    user.expect_form("frmDataTransfer", {ui::press("getDataBtn")});
    automation::DATE start = 0;
    ASSERT_TRUE(series.DoDataTransfer(&start));
    EXPECT_FALSE(excel.in_repeat());
    // Excel's StatusBar reads as the Boolean False while no text is set, which differs from the
    // empty text left when a series ends.
    EXPECT_EQ(get(app.get(), u"StatusBar"), Variant(false));  // no status written
    EXPECT_FALSE(series.StartTransfer(&start));

    plan("10", "2");
    ASSERT_TRUE(series.DoDataTransfer(&start));
    ASSERT_TRUE(series.StartTransfer(&start));
    // The stop returns the very start time handed out last. A host needs that exact value to
    // withdraw a call it has already scheduled, hence equality and not a tolerance.
    EXPECT_EQ(series.StopTransfer(true), start);
    EXPECT_FALSE(excel.in_repeat());
    EXPECT_EQ(utf8_of(get(app.get(), u"StatusBar")), "");
}

TEST_F(SeriesTest, AFailedMeasurementEndsTheSeriesWithItsMessage) {
    connect();
    auto app = spreadsheet();
    ExcelDataConnection excel;
    ASSERT_TRUE(excel.Init(app.get(), ez.get(), nullptr, 0));
    MeasurementSeries series(excel, ez.get());
    plan("5", "1");
    automation::DATE start = 0;
    ASSERT_TRUE(series.DoDataTransfer(&start));
    // The fault is set after DoDataTransfer, so the forms run against a healthy instrument and the
    // failure falls on the first of the five measurements.
    sim::Faults faults;
    faults.malformed_blocks = true;
    instrument().set_faults(faults);
    EXPECT_FALSE(series.StartTransfer(&start));
    instrument().set_faults(sim::Faults{});
    ASSERT_EQ(user.messages().size(), 1u);
    EXPECT_EQ(user.messages()[0].title, "Error");
    // rfind with position 0 returns 0 only when the text starts with this prefix; what follows
    // "Error: " is left open.
    EXPECT_EQ(user.messages()[0].text.rfind("Failed to transfer data to Excel Spreadsheet\r\nError: ", 0), 0u);
    EXPECT_FALSE(excel.in_repeat());
}

TEST_F(SeriesTest, OtherMeasurementFunctionsAreNotSupported) {
    connect();
    // The function is changed before Init, and no form is scripted: the empty forms() at the end
    // shows that the refusal comes before a form opens.
    ASSERT_EQ(ez->Output(Variant(automation::Bstr(u":CONF GSM"))), automation::S_OK);
    auto app = spreadsheet();
    ExcelDataConnection excel;
    ASSERT_TRUE(excel.Init(app.get(), ez.get(), nullptr, 0));
    MeasurementSeries series(excel, ez.get());
    automation::DATE start = 0;
    EXPECT_FALSE(series.DoDataTransfer(&start));
    ASSERT_EQ(user.message_texts().size(), 1u);
    EXPECT_EQ(user.message_texts()[0],
              "Data Transfer is not supported\r\nfor this measurement function\r\nor when a measurement personality is "
              "enabled.");
    EXPECT_TRUE(user.forms().empty());
}

}  // namespace
}  // namespace zeta::toolbar::testing
