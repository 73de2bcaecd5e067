/*
 * Turns the text of the control's fields into a start date, an interval in seconds and a number of
 * measurements, which the dialog copies to and from its public values. A value out of range shows
 * its message, takes the focus and ends the read with an exception, which ValidateData turns into
 * False. The dialog's public values are set first; its Init then fills the control and fixes the
 * time a set start is compared with. OK copies the values back once they have passed validation,
 * and otherwise leaves the dialog open.
 */
#include "toolbar/repeated_measurements.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "platform/automation/bstr.h"
#include "platform/ui/message_box.h"

namespace zeta::toolbar {

using namespace automation;

namespace {

void critical(const std::string& text) {
    ui::show_message_box(text, "Error", ui::MessageBoxButtons::Ok, ui::MessageBoxIcon::Critical);
}
void plain(const std::string& text) { ui::show_message_box(text, "", ui::MessageBoxButtons::Ok); }

// Thrown after the message has been shown. ValidateData recognises a refusal by this very text and
// then shows nothing more, so the wording must be the same in both places.
[[noreturn]] void refuse() { throw HResultError(kToolbarError, "The value was refused"); }

// A field's number: empty text counts as 0, text that is no number as -1 (so that it
// fails every range test).
std::int32_t field_value(const std::string& raw) {
    const auto b = raw.find_first_not_of(' ');
    if (b == std::string::npos) return 0;
    const auto e = raw.find_last_not_of(' ');
    const std::string s = raw.substr(b, e - b + 1);
    double v = 0;
    const char* first = s.data();
    // from_chars accepts no leading plus sign, so "+5" is read from the 5 on.
    if (*first == '+') ++first;
    const auto [p, ec] = std::from_chars(first, s.data() + s.size(), v);
    // The number must use up the whole trimmed text, so "5s" gives -1, and the bound of 2e9 keeps
    // the cast below within 32 bits. Fractions are rounded with halves to the even number: "2.5"
    // gives 2 and "3.5" gives 4.
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v) || std::fabs(v) > 2e9) return -1;
    return static_cast<std::int32_t>(std::nearbyint(v));
}

}  // namespace

repMeasControl::repMeasControl() : Presenter("repMeasControl") {
    for (ui::Part* p : std::initializer_list<ui::Part*>{
             &immediateOption, &atSetTime, &startDate, &startTime, &intervalHours, &intervalMinutes, &intervalSeconds,
             &numOfSamplesOptionBtn, &numOfSamplesValue, &durationOptionButton, &durationHours, &durationMinutes,
             &durationSeconds})
        add(*p);
    intervalHours.text = "0";
    intervalMinutes.text = "0";
    intervalSeconds.text = "1";
    choose_immediately();
    choose_count();
}

void repMeasControl::choose_immediately() {
    immediateOption.checked = true;
    atSetTime.checked = false;
    startDate.enabled = startTime.enabled = false;
}

void repMeasControl::choose_at_set_time() {
    atSetTime.checked = true;
    immediateOption.checked = false;
    startDate.enabled = startTime.enabled = true;
}

// Overwrites texts as well as switching the option: the duration is emptied and the count goes
// back to 1. A caller with its own count has to write it after this call, as put_numOfSamples
// does.
void repMeasControl::choose_count() {
    for (ui::TextField* f : {&durationHours, &durationMinutes, &durationSeconds}) {
        f->enabled = false;
        f->text.clear();
    }
    numOfSamplesValue.enabled = true;
    numOfSamplesValue.text = "1";
    numOfSamplesOptionBtn.checked = true;
    durationOptionButton.checked = false;
}

// Resets the duration to one second and empties the count, so put_Duration calls this before it
// writes its own texts.
void repMeasControl::choose_duration() {
    durationHours.text = "0";
    durationMinutes.text = "0";
    durationSeconds.text = "1";
    for (ui::TextField* f : {&durationHours, &durationMinutes, &durationSeconds}) f->enabled = true;
    numOfSamplesValue.enabled = false;
    numOfSamplesValue.text.clear();
    durationOptionButton.checked = true;
    numOfSamplesOptionBtn.checked = false;
}

void repMeasControl::GetStartTime(bool* immed, DATE* d) const {
    *immed = immediateOption.checked;
    // *d keeps the caller's value when the start is immediate.
    if (*immed) return;
    DATE out = 0;
    if (failed(parse_date(utf8_to_utf16(startDate.text + " " + startTime.text), &out)))
        throw HResultError(kToolbarError, "\"" + startDate.text + " " + startTime.text + "\" is no date and time");
    DateParts p;
    date_to_parts(out, &p);
    p.second = 0;
    p.millisecond = 0;
    date_from_parts(p, &out);
    *d = out;
}

// Checks hours, minutes and seconds in that order and stops at the first one refused. Fields of 1,
// 2 and 5 give 3600 + 120 + 5 = 3725; the limits keep the total at 86399 or less.
std::int32_t repMeasControl::read_span(ui::TextField& h, ui::TextField& m, ui::TextField& s, bool interval) {
    const std::string what = interval ? "Interval" : "Duration";
    auto range_check = [&](ui::TextField& f, std::int32_t max, const char* unit) {
        const std::int32_t v = field_value(f.text);
        if (v < 0 || v > max) {
            const std::string text = fmt::format("{} {} must be a value between 0 and {}", what, unit, max);
            interval ? critical(text) : plain(text);
            set_focus(f.name);
            refuse();
        }
        return v;
    };
    const std::int32_t hours = range_check(h, 23, "hours");
    const std::int32_t minutes = range_check(m, 59, "minutes");
    const std::int32_t seconds = range_check(s, 59, "seconds");
    const std::int32_t total = hours * 3600 + minutes * 60 + seconds;
    // Each field may be 0, but not all three together: the interval is the divisor in
    // get_numOfSamples.
    if (total == 0) {
        plain("The " + what + " must be a number greater than 0");
        set_focus(s.name);
        refuse();
    }
    return total;
}

double repMeasControl::get_interval() { return read_span(intervalHours, intervalMinutes, intervalSeconds, true); }

std::int32_t repMeasControl::get_Duration() { return read_span(durationHours, durationMinutes, durationSeconds, false); }

// Splits without a limit on the hours: 3725 becomes 1, 2 and 5, while 90000 would write 25 hours,
// which read_span refuses when the field is read back.
void repMeasControl::put_interval(std::int32_t s) {
    intervalHours.text = std::to_string(s / 3600);
    intervalMinutes.text = std::to_string(s % 3600 / 60);
    intervalSeconds.text = std::to_string(s % 60);
}

void repMeasControl::put_Duration(std::int32_t s) {
    choose_duration();
    durationHours.text = std::to_string(s / 3600);
    durationMinutes.text = std::to_string(s % 3600 / 60);
    durationSeconds.text = std::to_string(s % 60);
}

void repMeasControl::put_numOfSamples(std::int32_t n) {
    choose_count();
    numOfSamplesValue.text = std::to_string(n);
}

std::int32_t repMeasControl::get_numOfSamples() {
    std::int32_t n = 0;
    const bool by_duration = !numOfSamplesOptionBtn.checked;
    if (by_duration) {
        const double interval = get_interval();
        const double duration = get_Duration();
        // An interval no longer than the duration keeps the quotient below at 1 or more, so this
        // branch needs no test for zero measurements.
        if (interval > duration) {
            critical("The specified duration must exceed the specified interval");
            set_focus(durationHours.name);
            refuse();
        }
        // 10 s at an interval of 4 s is 2.5 and gives 2 measurements; 14 s is 3.5 and gives 4.
        n = static_cast<std::int32_t>(std::nearbyint(duration / interval));  // halves to the even number
    } else {
        n = field_value(numOfSamplesValue.text);
        if (n < 1) {
            plain("Number of Samples must be a number > 0");
            set_focus(numOfSamplesValue.name);
            refuse();
        }
    }
    // The limit holds for both ways of giving the number: 501 s at an interval of 1 s is refused
    // just as a typed 501 is. The focus goes to the field the number came from.
    if (n > kMaxMeasurements) {
        if (by_duration) {
            critical(fmt::format("The specified duration would cause number of measurements to exceed {}",
                                 kMaxMeasurements));
            set_focus(durationHours.name);
        } else {
            critical(fmt::format("The number of measurements cannot exceed {}", kMaxMeasurements));
            set_focus(numOfSamplesValue.name);
        }
        refuse();
    }
    return n;
}

void repMeasControl::show_pickers(DATE d) {
    DateParts p;
    date_to_parts(d, &p);
    startDate.text = fmt::format("{}/{}/{:04}", p.month, p.day, p.year);
    startTime.text = fmt::format("{}:{:02}", p.hour, p.minute);
}

// A set start is taken over if it lies after the present time; otherwise the control falls back to
// an immediate start and the pickers show the present time.
void repMeasControl::Init(bool immed, DATE start) {
    reference_ = clock();
    if (!immed && start > reference_) {
        choose_at_set_time();
        show_pickers(start);
    } else {
        choose_immediately();
        show_pickers(reference_);
    }
}

bool repMeasControl::ValidateData() {
    bool immed = true;
    DATE d = 0;
    try {
        // Called for their checks, not their results: the first bad value throws and the later
        // reads are skipped.
        get_numOfSamples();
        get_interval();
        GetStartTime(&immed, &d);
    } catch (const HResultError& e) {
        // A refused field and an unreadable date carry the same code, so the text tells them
        // apart. The refusal has already shown its message; other failures are shown here.
        if (e.code() != kToolbarError || std::string(e.what()) != "The value was refused") {
            critical(e.what());
            set_focus(startDate.name);
        }
        return false;
    }
    // Compared with the time Init noted, not with the time of the click, so a start that passes
    // while the dialog is open is still accepted.
    if (!immed && d < reference_) {
        critical("You can not choose a set time in the past");
        set_focus(startDate.name);
        return false;
    }
    return true;
}

FrmRepeatedMeasurements::FrmRepeatedMeasurements() : Presenter("FrmRepeatedMeasurements") {
    set_caption("Repeated Measurements");
    for (ui::Part* p : repMeasControl1.parts()) add(*p);
    add(ok);
    add(cancel);
    ok.is_default = true;
    cancel.is_cancel = true;
    ok.on_press = [this] {
        // Validation has shown its message by now, and returning without close keeps the dialog
        // open for a correction.
        if (!repMeasControl1.ValidateData()) return;
        bool immed = true;
        DATE d = 0;
        repMeasControl1.GetStartTime(&immed, &d);
        m_immediately = immed;
        if (!immed) m_startDate = d;
        m_numSamples = repMeasControl1.get_numOfSamples();
        m_interval = static_cast<std::int32_t>(std::nearbyint(repMeasControl1.get_interval()));
        m_SamplesSpecifiedAsDuration = repMeasControl1.get_SamplesSpecifiedByDuration();
        // Left alone when a count was chosen, because the duration fields are then empty and
        // reading them would be refused as 0.
        if (m_SamplesSpecifiedAsDuration) m_duration = repMeasControl1.get_Duration();
        m_okSelected = true;
        close(ui::DialogResult::Ok);
    };
    cancel.on_press = [this] { close(ui::DialogResult::Cancel); };
}

void FrmRepeatedMeasurements::Init() {
    // The count goes first because put_Duration switches the option to duration and empties the
    // count; the other order would lose the duration.
    repMeasControl1.put_numOfSamples(m_numSamples);
    if (m_SamplesSpecifiedAsDuration) repMeasControl1.put_Duration(m_duration);
    repMeasControl1.put_interval(m_interval);
    if (m_immediately)
        repMeasControl1.Init(true, repMeasControl1.clock());
    else
        repMeasControl1.Init(false, m_startDate);
}

std::string interval_text(std::int32_t seconds) {
    return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

}  // namespace zeta::toolbar
