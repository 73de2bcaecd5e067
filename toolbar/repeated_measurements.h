// The "Repeated Measurements" dialog and the control inside it: when a series starts
// (immediately or at a set date and time), the interval between measurements and how
// many there are (a count, or a duration the count follows from). ZetaEventClass,
// which relays a request to stop a series, is in zeta_event_class.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/automation/date.h"
#include "platform/automation/hresult.h"
#include "platform/ui/presenter.h"

namespace zeta::toolbar {

/// The failure with which a refused value ends a read (after its message was shown).
inline constexpr automation::HRESULT kToolbarError = static_cast<automation::HRESULT>(0x80040005u);

/// Most measurements a series may have; longest interval or duration (23:59:59).
inline constexpr std::int32_t kMaxMeasurements = 500;
inline constexpr std::int32_t kMaxSpanSeconds = 23 * 3600 + 59 * 60 + 59;

/// The control. Option buttons are check boxes of which the choose_* members keep
/// exactly one of each pair ticked, as a click on an option button does.
class repMeasControl : public ui::Presenter {
public:
    repMeasControl();

    ui::CheckBox immediateOption{"immediateOption", "Immediately"};
    ui::CheckBox atSetTime{"atSetTime", "At set time"};
    ui::TextField startDate{"startDate", "Date"};   ///< month/day/four-digit year
    ui::TextField startTime{"startTime", "Time"};   ///< hours:minutes
    ui::TextField intervalHours{"intervalHours", "Hours"};
    ui::TextField intervalMinutes{"intervalMinutes", "Minutes"};
    ui::TextField intervalSeconds{"intervalSeconds", "Seconds"};
    ui::CheckBox numOfSamplesOptionBtn{"numOfSamplesOptionBtn", "Number of measurements:"};
    ui::TextField numOfSamplesValue{"numOfSamplesValue", ""};
    ui::CheckBox durationOptionButton{"durationOptionButton", "Duration"};
    ui::TextField durationHours{"durationHours", "Hours"};
    ui::TextField durationMinutes{"durationMinutes", "Minutes"};
    ui::TextField durationSeconds{"durationSeconds", "Seconds"};

    void choose_immediately();
    void choose_at_set_time();
    void choose_count();
    void choose_duration();

    /// immed: "Immediately" is chosen; otherwise *d is the pickers' date and time
    /// (seconds dropped). Throws HResultError(kToolbarError) for a date the pickers
    /// cannot hold.
    void GetStartTime(bool* immed, automation::DATE* d) const;
    /// Seconds; a refused value shows its message, moves the focus and throws
    /// HResultError(kToolbarError).
    double get_interval();
    void put_interval(std::int32_t seconds);
    std::int32_t get_numOfSamples();
    void put_numOfSamples(std::int32_t n);
    bool ValidateData();
    std::int32_t get_Duration();
    void put_Duration(std::int32_t seconds);
    bool get_SamplesSpecifiedByDuration() const { return !numOfSamplesOptionBtn.checked; }
    void Init(bool immed, automation::DATE start);

    /// The clock (local time as a date); tests set their own.
    std::function<automation::DATE()> clock = [] { return automation::date_now(); };

private:
    std::int32_t read_span(ui::TextField& h, ui::TextField& m, ui::TextField& s, bool interval);
    void show_pickers(automation::DATE d);
    automation::DATE reference_ = 0;
};

/// The dialog around the control, with its public values.
class FrmRepeatedMeasurements : public ui::Presenter {
public:
    FrmRepeatedMeasurements();

    bool m_immediately = true;
    automation::DATE m_startDate = 0;
    std::int32_t m_interval = 1;
    std::int32_t m_numSamples = 1;
    std::int32_t m_duration = 0;
    bool m_SamplesSpecifiedAsDuration = false;
    bool m_okSelected = false;

    /// Fills the control from the public values.
    void Init();

    repMeasControl repMeasControl1;
    ui::Button ok{"OK", "OK"};
    ui::Button cancel{"Cancel", "Cancel"};
};

/// The interval text of a schedule: "01:02:05" for 3725 s.
std::string interval_text(std::int32_t seconds);

}  // namespace zeta::toolbar
