// The Get Data and Repeated Measurements dialogs driven as a user drives them: the
// schedule's checks with their messages and focus moves, the start cell's room, the
// annotations chosen and shown again.
#include "tests/toolbar/toolbar_fixture.h"
#include "toolbar/frm_data_transfer.h"
#include "toolbar/repeated_measurements.h"
#include "toolbar/zeta_event_class.h"

namespace zeta::toolbar::testing {
namespace {

using automation::DATE;

// The day defaults to 19, so times made without it differ only in their time of day. A DATE counts
// days, which makes one second about 1.16e-5.
DATE at(int h, int m, int s, int day = 19) {
    DATE d = 0;
    automation::date_from_parts({2026, 12, day, h, m, s}, &d);
    return d;
}

// Runs the repeated measurements control at a fixed time. The clock lambda captures the fixture
// and reads now when it is called, so "past" and "later today" come out the same whenever the
// tests run.
class RepeatedTest : public ToolbarTest {
protected:
    void SetUp() override {
        ToolbarTest::SetUp();
        // The clock has to be in place before Init, which compares a stored start with the current
        // time to decide between "Immediately" and a set time.
        control.clock = [this] { return now; };
        control.Init(true, now);
    }
    void set_interval(const std::string& h, const std::string& m, const std::string& s) {
        control.intervalHours.text = h;
        control.intervalMinutes.text = m;
        control.intervalSeconds.text = s;
    }
    std::string last_message() const {
        const auto m = user.message_texts();
        return m.empty() ? "" : m.back();
    }

    // Half a minute past 14:05, so that the text "14:05", which carries no seconds, lies in the
    // current minute and yet 30 seconds in the past.
    DATE now = at(14, 5, 30);
    repMeasControl control;
};

// Drives get_interval through the three text boxes. A refused interval is reported twice: the user
// sees a message box and the caller gets an HResultError, with the focus moved to the box to
// correct.
TEST_F(RepeatedTest, IntervalLimits) {
    struct Row {
        const char *h, *m, *s;
        double seconds;  // -1: refused
        const char* message;
        const char* focus;
        bool critical;
    };
    // The upper limit is 23 * 3600 + 59 * 60 + 59 = 86399 seconds. In the last row the sum would
    // be negative too, yet the message names the hours: the range of a single box is reported
    // ahead of the check on the total.
    const Row rows[] = {
        {"0", "0", "1", 1, "", "", false},
        {"23", "59", "59", 86399, "", "", false},
        {"", "", "5", 5, "", "", false},  // empty boxes count as 0
        {"0", "0", "0", -1, "The Interval must be a number greater than 0", "intervalSeconds", false},
        {"24", "0", "0", -1, "Interval hours must be a value between 0 and 23", "intervalHours", true},
        {"0", "60", "0", -1, "Interval minutes must be a value between 0 and 59", "intervalMinutes", true},
        {"0", "0", "x", -1, "Interval seconds must be a value between 0 and 59", "intervalSeconds", true},
        {"-1", "0", "5", -1, "Interval hours must be a value between 0 and 23", "intervalHours", true},
    };
    for (const Row& r : rows) {
        // Messages pile up in the record, so it is emptied per row; otherwise the checks for no
        // message and for exactly one would count those of earlier rows.
        user.clear_record();
        set_interval(r.h, r.m, r.s);
        if (r.seconds >= 0) {
            EXPECT_EQ(control.get_interval(), r.seconds) << r.h << ":" << r.m << ":" << r.s;
            EXPECT_TRUE(user.messages().empty());
            continue;
        }
        // A try block instead of EXPECT_THROW, because the error code is checked as well as the
        // type.
        try {
            control.get_interval();
            ADD_FAILURE() << "accepted " << r.h << ":" << r.m << ":" << r.s;
        } catch (const automation::HResultError& e) {
            EXPECT_EQ(e.code(), kToolbarError);
        }
        // Must be an ASSERT: with no message recorded, the index 0 below would read past the end.
        ASSERT_EQ(user.messages().size(), 1u);
        const auto box = user.messages()[0];
        EXPECT_EQ(box.text, r.message);
        // A box out of its range gives a critical box titled "Error"; a total of zero gives a
        // plain one with neither title nor icon.
        EXPECT_EQ(box.title, r.critical ? "Error" : "");
        EXPECT_EQ(box.icon, r.critical ? ui::MessageBoxIcon::Critical : ui::MessageBoxIcon::None);
        EXPECT_EQ(control.focus(), r.focus);
    }
}

// In duration mode the count is duration / interval, rounded to the nearest whole number with
// halves going to the even one; in count mode it is the text of the box. Both modes stop at 500.
TEST_F(RepeatedTest, CountFromDurationOrCountBox) {
    struct Row {
        std::int32_t interval;
        std::int32_t duration;  // 0: count mode with count below
        const char* count;
        std::int32_t expected;  // -1: refused
        const char* message;
        const char* focus;
    };
    // 10 / 7 = 1.43 gives 1. A duration equal to the interval is accepted and gives one
    // measurement, while 9 against 10 is refused. With an interval of 1, a duration of 500 is the
    // last one to fit.
    const Row rows[] = {
        {7, 10, "", 1, "", ""},
        {4, 10, "", 2, "", ""},  // 2.5 rounds to the even 2
        {4, 14, "", 4, "", ""},  // 3.5 rounds to the even 4
        {10, 10, "", 1, "", ""},
        {10, 9, "", -1, "The specified duration must exceed the specified interval", "durationHours"},
        {1, 501, "", -1, "The specified duration would cause number of measurements to exceed 500", "durationHours"},
        {1, 500, "", 500, "", ""},
        {1, 0, "500", 500, "", ""},
        {1, 0, "501", -1, "The number of measurements cannot exceed 500", "numOfSamplesValue"},
        {1, 0, "0", -1, "Number of Samples must be a number > 0", "numOfSamplesValue"},
        {1, 0, "ten", -1, "Number of Samples must be a number > 0", "numOfSamplesValue"},
    };
    for (const Row& r : rows) {
        user.clear_record();
        control.put_interval(r.interval);
        // Setting a duration switches the control to duration mode, and setting a number of
        // samples switches it back. The mode is therefore set again per row and doesn't depend on
        // the row before.
        if (r.duration > 0) {
            control.put_Duration(r.duration);
            EXPECT_TRUE(control.get_SamplesSpecifiedByDuration());
        } else {
            // The setter takes a number, so it serves here to select count mode; the row's text
            // then goes straight into the box, as typing would, which lets "ten" through to the
            // check.
            control.put_numOfSamples(1);
            control.numOfSamplesValue.text = r.count;
            EXPECT_FALSE(control.get_SamplesSpecifiedByDuration());
        }
        if (r.expected > 0) {
            EXPECT_EQ(control.get_numOfSamples(), r.expected) << r.interval << " " << r.duration << " " << r.count;
            continue;
        }
        EXPECT_THROW(control.get_numOfSamples(), automation::HResultError);
        ASSERT_EQ(user.message_texts().size(), 1u) << r.interval << " " << r.duration;
        EXPECT_EQ(last_message(), r.message);
        EXPECT_EQ(control.focus(), r.focus);
    }
}

// Choosing one option disables and empties the boxes of the other and puts a 1 into its own, so
// the schedule starts from a valid value after a switch.
TEST_F(RepeatedTest, OptionButtonsEnableTheirBoxes) {
    control.choose_duration();
    EXPECT_EQ(control.durationSeconds.text, "1");
    EXPECT_FALSE(control.numOfSamplesValue.enabled);
    EXPECT_TRUE(control.numOfSamplesValue.text.empty());
    control.choose_count();
    EXPECT_EQ(control.numOfSamplesValue.text, "1");
    EXPECT_FALSE(control.durationHours.enabled);
    EXPECT_TRUE(control.durationHours.text.empty());
    control.choose_at_set_time();
    EXPECT_TRUE(control.startDate.enabled && control.startTime.enabled);
    EXPECT_FALSE(control.immediateOption.checked);
    control.choose_immediately();
    EXPECT_FALSE(control.startDate.enabled || control.startTime.enabled || control.atSetTime.checked);
}

TEST_F(RepeatedTest, SetTimesInThePastAndReopening) {
    // Later today: accepted, seconds dropped.
    control.Init(false, at(15, 0, 45));
    EXPECT_TRUE(control.atSetTime.checked);
    EXPECT_EQ(control.startDate.text, "12/19/2026");
    EXPECT_EQ(control.startTime.text, "15:00");
    EXPECT_TRUE(control.ValidateData());
    // Starts as true, the opposite of the expected answer, so the check below can't pass on an
    // untouched variable.
    bool immed = true;
    DATE d = 0;
    control.GetStartTime(&immed, &d);
    EXPECT_FALSE(immed);
    // The tolerance of 1e-9 day is under 0.1 millisecond. The 45 seconds of the stored start are
    // about 5.2e-4 day and would fail here if they were kept.
    EXPECT_NEAR(d, at(15, 0, 0), 1e-9);
    // The current minute but before the moment the dialog opened.
    control.choose_at_set_time();
    // The date box still shows today. 14:05 stands for 14:05:00, which is 30 seconds before now,
    // and that is enough for a refusal.
    control.startTime.text = "14:05";
    EXPECT_FALSE(control.ValidateData());
    EXPECT_EQ(user.message_texts().back(), "You can not choose a set time in the past");
    // The focus goes to the date box even though the time was the part that changed.
    EXPECT_EQ(control.focus(), "startDate");
    // A stored start that has passed reopens as "Immediately", the pickers at now.
    control.Init(false, at(9, 0, 0));
    EXPECT_TRUE(control.immediateOption.checked);
    EXPECT_EQ(control.startTime.text, "14:05");
}

// Init spreads the form's fields over the control's boxes, and OK reads the boxes back into the
// fields. The interval of 90 seconds is shown as 1 minute 30 seconds.
TEST_F(RepeatedTest, DialogTakesTheValuesBackOnOk) {
    FrmRepeatedMeasurements form;
    // The form has a control of its own, which needs the fixed clock as well: the start at 16:30
    // is then judged against 14:05:30 and accepted.
    form.repMeasControl1.clock = [this] { return now; };
    form.m_immediately = false;
    form.m_startDate = at(16, 30, 0);
    // This count doesn't match the schedule on purpose. The duration is what was specified, so OK
    // replaces the 1 by 3600 / 90 = 40.
    form.m_numSamples = 1;
    form.m_SamplesSpecifiedAsDuration = true;
    form.m_duration = 3600;
    form.m_interval = 90;
    form.Init();
    EXPECT_EQ(form.repMeasControl1.intervalMinutes.text, "1");
    EXPECT_EQ(form.repMeasControl1.intervalSeconds.text, "30");
    EXPECT_EQ(form.repMeasControl1.durationHours.text, "1");
    ASSERT_TRUE(form.press("OK"));
    EXPECT_TRUE(form.m_okSelected);
    EXPECT_EQ(form.m_numSamples, 40);
    EXPECT_TRUE(form.m_SamplesSpecifiedAsDuration);
    EXPECT_EQ(form.m_duration, 3600);
    EXPECT_FALSE(form.m_immediately);
    EXPECT_NEAR(form.m_startDate, at(16, 30, 0), 1e-9);
    // A refused value keeps the dialog open.
    FrmRepeatedMeasurements refused;
    // A zero interval can be loaded into the boxes; the refusal comes when OK validates them.
    refused.m_interval = 0;
    refused.Init();
    refused.press("OK");
    EXPECT_FALSE(refused.m_okSelected);
    EXPECT_FALSE(refused.closed());
}

// A client's sink for StopRepeatedMeasurements.
class StopSink final : public automation::Object<StopSink, automation::IDispatch> {
public:
    // Reports no type information. Events arrive at Invoke by number, so the name lookup below
    // isn't needed either.
    automation::HRESULT GetTypeInfoCount(std::uint32_t* n) override { return *n = 0, automation::S_OK; }
    automation::HRESULT GetTypeInfo(std::uint32_t, automation::LCID, automation::ITypeInfo**) override {
        return automation::E_NOTIMPL;
    }
    automation::HRESULT GetIDsOfNames(const automation::Guid&, const char16_t* const*, std::uint32_t,
                                      automation::LCID, automation::DISPID*) override {
        return automation::E_NOTIMPL;
    }
    automation::HRESULT Invoke(automation::DISPID id, const automation::Guid&, automation::LCID, std::uint16_t,
                               automation::DispParams* params, Variant*, automation::ExcepInfo*,
                               std::uint32_t*) override {
        // Keeps the ids in the order of arrival, so a test can check both which event came and how
        // often.
        heard.push_back(id);
        // Adds up over the calls and counts a null parameter block as none, so a sum of zero shows
        // that no call carried an argument.
        arguments += params ? params->cArgs : 0;
        return automation::S_OK;
    }
    std::vector<automation::DISPID> heard;
    std::uint32_t arguments = 0;
};

// The first value is 1 * 3600 + 2 * 60 + 5 = 3725. The rest connects two sinks, fires twice and
// disconnects one sink in between.
TEST(Schedule, IntervalTextAndStopEvents) {
    EXPECT_EQ(interval_text(3725), "01:02:05");
    EXPECT_EQ(interval_text(5), "00:00:05");
    auto events = automation::make_object<ZetaEventClass>();
    ComPtr<automation::IConnectionPointContainer> container =
        ComPtr<IDispatch>(static_cast<_ZetaEventClass*>(events.get())).query<automation::IConnectionPointContainer>();
    ComPtr<automation::IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(DIID___ZetaEventClass, point.put()), automation::S_OK);
    auto first = automation::make_object<StopSink>();
    auto second = automation::make_object<StopSink>();
    // Advise fills in these cookies, and Unadvise needs the matching one to drop a single sink.
    std::uint32_t a = 0, b = 0;
    ASSERT_EQ(point->Advise(first.get(), &a), automation::S_OK);
    ASSERT_EQ(point->Advise(second.get(), &b), automation::S_OK);
    // Scripts fire it by name, as the host add-in does.
    call(static_cast<_ZetaEventClass*>(events.get()), u"FireStopRepeatedMeasurements");
    point->Unadvise(a);
    events->FireStopRepeatedMeasurements();
    // The first sink heard just the event fired before it was disconnected; the second heard that
    // one and the direct call after it.
    EXPECT_EQ(first->heard, (std::vector<automation::DISPID>{DISPID_StopRepeatedMeasurements}));
    EXPECT_EQ(second->heard.size(), 2u);
    EXPECT_EQ(first->arguments + second->arguments, 0u);
    point->Unadvise(b);
}

// The form holds plain pointers to the application, the server and dt. Members are destroyed in
// reverse order of declaration, so form has to stay declared last, after what it points to.
class GetDataDialogTest : public ToolbarTest {
protected:
    void SetUp() override {
        ToolbarTest::SetUp();
        connect();
        app = spreadsheet();
        form.m_app = app.get();
        form.m_server = ez.get();
        form.m_dataTransfer = &dt;
    }
    ComPtr<IDispatch> app;
    DataTransfer dt;
    frmDataTransfer form;
};

TEST_F(GetDataDialogTest, FreshObjectSelectsEverythingAndProposesTheActiveCell) {
    // The selection has to happen before Load, which takes the proposed start cell from the active
    // cell.
    call(object(active_sheet(app.get()).get(), u"Range", {text(u"C4")}).get(), u"Select");
    form.Load();
    EXPECT_EQ(form.annotationsList.items, annotation_names());
    EXPECT_EQ(form.annotationsList.items.size(), 14u);
    EXPECT_EQ(std::count(form.annotationsSelected.begin(), form.annotationsSelected.end(), true), 14);
    EXPECT_EQ(form.startCell.text, "C4");
    EXPECT_TRUE(form.makeExcelGraphCheckBox.checked);
    EXPECT_TRUE(form.incEngUnits.checked);
    EXPECT_FALSE(form.repMeasBtn.enabled);
    // Nothing chosen: an empty collection, and the next opening shows nothing selected.
    form.select_all_annotations(false);
    ASSERT_TRUE(form.press("getDataBtn"));
    EXPECT_TRUE(form.okSelected);
    EXPECT_TRUE(dt.m_DataTransferItemsSelected);
    // A present but empty collection means that no annotation was chosen. It has to differ from a
    // fresh object, for which the dialog selects all 14.
    ASSERT_TRUE(dt.get_annotations().has_value());
    EXPECT_TRUE(dt.get_annotations()->empty());
    EXPECT_EQ(dt.get_startCell(), "C4");
    // A second form over the same dt: what it shows can't be left over from the first form and
    // must have travelled through the object.
    frmDataTransfer again;
    again.m_app = app.get();
    again.m_server = ez.get();
    again.m_dataTransfer = &dt;
    again.Load();
    EXPECT_EQ(std::count(again.annotationsSelected.begin(), again.annotationsSelected.end(), true), 0);
}

TEST_F(GetDataDialogTest, StartCellMustBeValidAndLeaveRoom) {
    // 401 points below the start cell; the sheet has 1048576 rows.
    struct Row {
        const char* cell;
        const char* message;  // empty: accepted
    };
    // The header takes the start row and the points follow it. From A1048175 they fill rows
    // 1048176 to 1048576, exactly 401; one row lower, the last point would need row 1048577.
    const Row rows[] = {
        {"A1048175", ""},
        {"A1048176", "Starting in Cell A1048176 will not leave enough room for data"},
        {"B2", ""},
        {"not a cell", "\"not a cell\" is not a valid for a start Cell"},
        {"", "\"\" is not a valid for a start Cell"},
    };
    for (const Row& r : rows) {
        user.clear_record();
        // Assigns into the existing object, so the pointer held by the form stays valid while the
        // settings go back to their defaults.
        dt = DataTransfer();
        form.reopen();
        form.Load();
        // Set after Load, which would put its own proposal into the box; this is also how the
        // empty text reaches the check.
        form.startCell.text = r.cell;
        form.press("getDataBtn");
        if (*r.message == 0) {
            EXPECT_TRUE(form.okSelected) << r.cell;
            EXPECT_EQ(dt.get_startCell(), r.cell);
            continue;
        }
        EXPECT_FALSE(form.okSelected) << r.cell;
        EXPECT_FALSE(form.closed());
        EXPECT_EQ(user.message_texts(), std::vector<std::string>{r.message});
        EXPECT_FALSE(dt.m_DataTransferItemsSelected) << "the edited object stays unchanged";
    }
    // The last row is a refused one, so the latest focus move belongs to it.
    EXPECT_EQ(form.focus_moves().back(), "startCell");
}

TEST_F(GetDataDialogTest, RepeatedMeasurementsThroughTheirDialog) {
    form.Load();
    form.repeated_toggled(true);
    EXPECT_TRUE(form.repMeasBtn.enabled);
    EXPECT_EQ(form.summary(),
              "Start Time:\r\n     Immediately\r\nInterval:\r\n     1 second\r\nNumber of measurements:\r\n     1\r\n"
              "Analyzer is in Continuous Sweep mode");
    // The answers are queued before the button is pressed, because the nested dialog opens and
    // closes inside press.
    user.expect_form("FrmRepeatedMeasurements",
                     {ui::set_text("numOfSamplesValue", "10"), ui::set_text("intervalSeconds", "5"), ui::press("OK")});
    ASSERT_TRUE(form.press("repMeasBtn"));
    EXPECT_EQ(form.m_numSamples, 10);
    EXPECT_EQ(form.m_interval, 5);
    // The leading spaces are part of the check: without them "15 seconds" would match as well.
    EXPECT_NE(form.repMeasureLabel.label.find("     5 seconds"), std::string::npos);
    ASSERT_TRUE(form.press("getDataBtn"));
    // The schedule has been in the form since the nested dialog closed; accepting the outer dialog
    // is what carries it into dt.
    EXPECT_TRUE(dt.m_getRepeatedData);
    EXPECT_EQ(dt.m_numSamples, 10);
    EXPECT_EQ(dt.m_interval, 5);
    EXPECT_TRUE(dt.m_immediately);
    // Off and on again: back to one measurement at one second.
    form.repeated_toggled(false);
    EXPECT_FALSE(form.repMeasureLabel.visible);
    form.repeated_toggled(true);
    EXPECT_EQ(form.m_numSamples, 1);
    EXPECT_EQ(form.m_interval, 1);
    EXPECT_FALSE(form.m_SamplesSpecifiedAsDuration);
    // Cancel leaves okSelected False.
    form.reopen();
    form.Load();
    form.press("cancelButton");
    EXPECT_FALSE(form.okSelected);
}

}  // namespace
}  // namespace zeta::toolbar::testing
