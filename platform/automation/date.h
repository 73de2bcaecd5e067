// Automation dates: days since 30 December 1899 as a double, the fraction being the
// time of day. For negative dates the integer part counts days before that epoch and
// the fraction still adds time: -1.25 is 29 December 1899, 06:00. The calendar is the
// proleptic Gregorian one; valid dates run from 1 January 100 to 31 December 9999.
//
// Text is United States English and never depends on the process locale:
//   general date  "12/20/2000 4:15:38 PM", "12/20/2000" (no time), "4:15:38 PM" (day 0)
//   parsed        "12/20/2000 16:15:38", "12/20/2000 4:15:38 PM", "12/20/2000", "4:15 PM",
//                 "2000-12-20 16:15:38", "2000-12-20T16:15:38.250"
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/automation/hresult.h"

namespace zeta::automation {

using DATE = double;

/// Day number of 1 January 100, the first valid day.
inline constexpr double DATE_MIN_DAY = -657434.0;
/// Day number of 31 December 9999, the last valid day (all of it is valid).
inline constexpr double DATE_MAX_DAY = 2958465.0;

/// Calendar fields of a date.
struct DateParts {
    int year = 1899;
    int month = 12;  ///< 1..12
    int day = 30;    ///< 1..31
    int hour = 0;    ///< 0..23
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int day_of_week = 6;  ///< output only: 0 Sunday .. 6 Saturday; ignored by date_from_parts

    friend bool operator==(const DateParts&, const DateParts&) = default;
};

/// How date_to_parts rounds the time of day.
enum class DateRounding { second, millisecond };

/// True when d is a finite date between 1 January 100 and the end of 31 December 9999.
bool is_valid_date(DATE d) noexcept;

/// Date from calendar fields. E_INVALIDARG for a field out of its range: year outside
/// 100..9999, a day the month does not have (30 February), hour 24, second 60, ...
HRESULT date_from_parts(const DateParts& parts, DATE* out) noexcept;

/// Calendar fields of a date, the time rounded to the nearest second (or
/// millisecond); a time that rounds up to midnight moves to the next day.
/// DISP_E_OVERFLOW for a date that is not valid (out of range, NaN, infinite).
HRESULT date_to_parts(DATE d, DateParts* out, DateRounding rounding = DateRounding::second) noexcept;

/// Parses United States English date and time text (see the top of this header).
/// A year of one or two digits means 1930..2029; three or four digits are taken as
/// written. DISP_E_TYPEMISMATCH for text that is no date or names a day or time that
/// does not exist (2/30/2001, 25:00); DISP_E_OVERFLOW for a year outside 100..9999.
HRESULT parse_date(std::u16string_view text, DATE* out) noexcept;

/// The general date text: "12/20/2000 4:15:38 PM"; only the date when the time
/// (rounded to the second) is midnight; only the time when the day is 30 December
/// 1899 (day 0). DISP_E_OVERFLOW for a date that is not valid.
HRESULT format_date(DATE d, std::u16string* out);
/// format_date in UTF-8; "" for a date that is not valid.
std::string format_date_utf8(DATE d);

/// Date of a point in time, in UTC, to the millisecond (earlier by less than a
/// millisecond: the time is cut, not rounded). DISP_E_OVERFLOW outside the valid
/// date range.
HRESULT date_from_time_point(std::chrono::system_clock::time_point tp, DATE* out) noexcept;
/// Point in time of a date read as UTC, rounded to the millisecond. DISP_E_OVERFLOW
/// for a date that is not valid or that the clock cannot hold (its nanosecond count
/// spans about 1677 to 2262).
HRESULT date_to_time_point(DATE d, std::chrono::system_clock::time_point* out) noexcept;

/// The current local time as a date (to the millisecond).
DATE date_now() noexcept;

}  // namespace zeta::automation
