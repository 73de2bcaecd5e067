/*
 * Checks the conversions between automation dates, calendar fields, text and system_clock time
 * points, where a DATE counts days from 30 December 1899. Below zero the fraction still runs
 * forward through the day, so -1.25 is 29 December at 6:00, and both the table of known dates and
 * the sweep over the range cross that boundary. Dates with whole seconds are compared as exact
 * doubles, while calendar fields are compared as text so that a failure shows the complete date.
 * Failure cases preset the output to 42 and look for 42 afterwards, which proves that a refused
 * conversion leaves it alone.
 */
#include "platform/automation/date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/automation/bstr.h"

using namespace zeta::automation;
using namespace std::chrono;

namespace {

// A code without a name falls back to its hexadecimal form, so two different unnamed codes still
// compare unequal.
std::string hr_text(HRESULT hr) {
    const auto name = hresult_name(hr);
    return name.empty() ? hresult_hex(hr) : std::string(name);
}

#define EXPECT_HR(expected, actual) EXPECT_EQ(hr_text(expected), hr_text(actual))

// All eight fields go into the string, so one comparison covers a complete DateParts and a wrong
// weekday alone makes it fail. Numbers are not padded: leap day 2000 reads "2000-2-29 0:0:0.0 dow
// 2".
std::string text_of(const DateParts& p) {
    return std::to_string(p.year) + "-" + std::to_string(p.month) + "-" + std::to_string(p.day) + " " +
           std::to_string(p.hour) + ":" + std::to_string(p.minute) + ":" + std::to_string(p.second) + "." +
           std::to_string(p.millisecond) + " dow " + std::to_string(p.day_of_week);
}

struct CalendarCase {
    // Fields run from year down to millisecond, then the weekday with Sunday as 0: 31 December
    // 1899, a Sunday, ends in 0, and the day before it in 6.
    DateParts parts;
    DATE date;
    // The exact output expected from format_date. Midnight leaves the time out, and day zero
    // leaves the date out, so 0.0 reads as a bare "12:00:00 AM".
    const char16_t* text;
};

// Known dates: the epoch, the days around it, negative dates with time, the ends of
// the range, leap days, and the Unix epoch.
const CalendarCase kCalendar[] = {
    {{1899, 12, 30, 0, 0, 0, 0, 6}, 0.0, u"12:00:00 AM"},
    {{1899, 12, 30, 12, 0, 0, 0, 6}, 0.5, u"12:00:00 PM"},
    {{1899, 12, 31, 0, 0, 0, 0, 0}, 1.0, u"12/31/1899"},
    {{1899, 12, 29, 0, 0, 0, 0, 5}, -1.0, u"12/29/1899"},
    {{1899, 12, 29, 6, 0, 0, 0, 5}, -1.25, u"12/29/1899 6:00:00 AM"},
    {{1899, 12, 28, 18, 0, 0, 0, 4}, -2.75, u"12/28/1899 6:00:00 PM"},
    {{1900, 1, 1, 0, 0, 0, 0, 1}, 2.0, u"1/1/1900"},
    {{1900, 2, 28, 0, 0, 0, 0, 3}, 60.0, u"2/28/1900"},
    {{1900, 3, 1, 0, 0, 0, 0, 4}, 61.0, u"3/1/1900"},
    {{1970, 1, 1, 0, 0, 0, 0, 4}, 25569.0, u"1/1/1970"},
    {{2000, 2, 29, 0, 0, 0, 0, 2}, 36585.0, u"2/29/2000"},
    {{2000, 12, 20, 16, 15, 38, 0, 3}, 36880.0 + (16 * 3600 + 15 * 60 + 38) / 86400.0, u"12/20/2000 4:15:38 PM"},
    {{2000, 12, 20, 0, 0, 1, 0, 3}, 36880.0 + 1 / 86400.0, u"12/20/2000 12:00:01 AM"},
    {{2000, 12, 20, 12, 59, 59, 0, 3}, 36880.0 + (12 * 3600 + 59 * 60 + 59) / 86400.0, u"12/20/2000 12:59:59 PM"},
    {{100, 1, 1, 0, 0, 0, 0, 5}, -657434.0, u"1/1/0100"},
    {{100, 1, 1, 12, 0, 0, 0, 5}, -657434.5, u"1/1/0100 12:00:00 PM"},
    {{9999, 12, 31, 23, 59, 59, 0, 5}, 2958465.0 + 86399 / 86400.0, u"12/31/9999 11:59:59 PM"},
};

TEST(Date, CalendarFieldsBothWays) {
    for (const auto& c : kCalendar) {
        SCOPED_TRACE(text_of(c.parts));
        // A start value that is no expected result in the table, so an output that was not written
        // cannot pass.
        DATE d = 42;
        ASSERT_EQ(date_from_parts(c.parts, &d), S_OK);
        EXPECT_EQ(d, c.date);
        DateParts back;
        ASSERT_EQ(date_to_parts(c.date, &back), S_OK);
        EXPECT_EQ(text_of(back), text_of(c.parts));
        std::u16string text;
        ASSERT_EQ(format_date(c.date, &text), S_OK);
        EXPECT_EQ(utf16_to_utf8(text), utf16_to_utf8(c.text));
        DATE parsed = 42;
        // Parses what format_date just produced. For 0.5 that text has no date, so this also
        // requires text with a time alone to land on day zero.
        ASSERT_EQ(parse_date(text, &parsed), S_OK);
        EXPECT_EQ(parsed, c.date);
    }
}

TEST(Date, InvalidCalendarFields) {
    // One field is wrong in each row, and the fields left out take their defaults. 1900 has no 29
    // February because a century year is a leap year only when 400 divides it. {99, 12, 31} and
    // {10000, 1, 1} are the days next to the two ends of the range.
    const DateParts bad[] = {
        {2001, 2, 29}, {1900, 2, 29}, {2000, 2, 30},  {2000, 4, 31},  {2000, 13, 1},    {2000, 0, 1},
        {2000, 1, 0},  {99, 12, 31},  {10000, 1, 1},  {-5, 1, 1},     {2000, 1, 1, 24}, {2000, 1, 1, -1},
        {2000, 1, 1, 0, 60}, {2000, 1, 1, 0, 0, 60}, {2000, 1, 1, 0, 0, 0, 1000}, {2000, 1, 1, 0, 0, 0, -1},
    };
    for (const auto& p : bad) {
        DATE d = 42;
        EXPECT_HR(E_INVALIDARG, date_from_parts(p, &d)) << text_of(p);
        EXPECT_EQ(d, 42);
    }
    // The calendar fields are valid here, so the null output is the one reason to fail.
    EXPECT_HR(E_POINTER, date_from_parts({2000, 1, 1}, nullptr));
}

TEST(Date, ToPartsRoundsAndChecksRange) {
    const double second = 1 / 86400.0;
    struct Case {
        DATE d;
        DateRounding rounding;
        DateParts expected;
    };
    // Rounding may carry into the next day: 0.2 seconds before 1.0 becomes midnight of 31
    // December. The last day cannot carry, since 0.9999999 of a day is 86399.99 seconds and would
    // round into year 10000, so it stays at 23:59:59. On the first day -657434.9999999 is almost
    // midnight at the end of 1 January 100 and does carry, to 2 January.
    const Case cases[] = {
        {0.5 + 0.4 * second, DateRounding::second, {1899, 12, 30, 12, 0, 0, 0, 6}},
        {0.5 + 0.6 * second, DateRounding::second, {1899, 12, 30, 12, 0, 1, 0, 6}},
        {0.5 + 0.6 * second, DateRounding::millisecond, {1899, 12, 30, 12, 0, 0, 600, 6}},
        {1 - 0.2 * second, DateRounding::second, {1899, 12, 31, 0, 0, 0, 0, 0}},
        {-1 - 0.25 - 0.4 * second, DateRounding::second, {1899, 12, 29, 6, 0, 0, 0, 5}},
        {2958465.9999999, DateRounding::second, {9999, 12, 31, 23, 59, 59, 0, 5}},
        {-657434.9999999, DateRounding::second, {100, 1, 2, 0, 0, 0, 0, 6}},
    };
    for (const auto& c : cases) {
        DateParts p;
        ASSERT_EQ(date_to_parts(c.d, &p, c.rounding), S_OK) << c.d;
        EXPECT_EQ(text_of(p), text_of(c.expected)) << c.d;
    }
    // The first two values are the whole days just past each end. -657434.9999999 in the table
    // above is still valid, because its fraction moves forward in time, so the lower limit lies at
    // -657435 and not at -657434. NaN compares false with every number, so a range check must be
    // written to refuse it.
    for (DATE d : {-657435.0, 2958466.0, 1e300, -1e300, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity()}) {
        DateParts p;
        EXPECT_HR(DISP_E_OVERFLOW, date_to_parts(d, &p)) << d;
        std::u16string t;
        EXPECT_HR(DISP_E_OVERFLOW, format_date(d, &t)) << d;
        EXPECT_FALSE(is_valid_date(d));
    }
}

TEST(Date, EveryFewDaysAcrossTheRangeRoundTrips) {
    int checked = 0;
    // Steps of 997 days shift the weekday by three each time, so the sweep meets all seven
    // weekdays as well as both signs.
    for (std::int64_t day = -657434; day <= 2958465; day += 997) {
        // Derives a varied time of day from the day number. The remainder is negative for negative
        // days, so 86400 is added and the remainder taken again to land in 0 to 86399. Day -657434
        // gives -15046, then 71354, which is 19:49:14. The product passes five billion there, so
        // the day must be a 64-bit integer.
        const int secs = static_cast<int>((day * 7919) % 86400 + 86400) % 86400;
        DateParts p;
        ASSERT_EQ(date_to_parts(static_cast<double>(day), &p), S_OK);
        p.hour = secs / 3600;
        p.minute = secs / 60 % 60;
        p.second = secs % 60;
        DATE d = 0;
        ASSERT_EQ(date_from_parts(p, &d), S_OK) << text_of(p);
        // trunc cuts toward zero, which yields the day number on both sides of the epoch: -1.25
        // gives -1, where floor would give -2.
        EXPECT_EQ(std::trunc(d), static_cast<double>(day));
        DateParts back;
        ASSERT_EQ(date_to_parts(d, &back), S_OK);
        EXPECT_EQ(text_of(back), text_of(p));
        std::u16string text;
        ASSERT_EQ(format_date(d, &text), S_OK);
        DATE parsed = 0;
        ASSERT_EQ(parse_date(text, &parsed), S_OK) << utf16_to_utf8(text);
        EXPECT_EQ(parsed, d) << utf16_to_utf8(text);
        ++checked;
    }
    // Keeps the test from passing on a loop that hardly ran. The range holds 3627 steps of 997
    // days.
    EXPECT_GT(checked, 3000);
}

struct ParseCase {
    // A string with its own length and not a pointer, because one row ends in a NUL character that
    // must reach the parser.
    std::u16string text;
    HRESULT hr;
    DateParts parts;  // with time_only, only the time fields count
    bool time_only = false;
};

TEST(Date, ParsesUnitedStatesText) {
    using namespace std::string_literals;
    // Two-digit years split at 30, so 29 means 2029 and 30 means 1930, while 099 has three digits
    // and is taken as year 99, out of range. Digits after the seconds are a decimal fraction: .5
    // is 500 milliseconds, and a fourth digit is refused. A day or time that cannot exist is a
    // type mismatch, but a year outside 100 to 9999 is an overflow.
    const ParseCase cases[] = {
        {u"12/20/2000 16:15:38", S_OK, {2000, 12, 20, 16, 15, 38}},
        {u"12/20/2000 4:15:38 PM", S_OK, {2000, 12, 20, 16, 15, 38}},
        {u"12/20/2000 4:15:38 am", S_OK, {2000, 12, 20, 4, 15, 38}},
        {u"12/20/2000 4:15:38PM", S_OK, {2000, 12, 20, 16, 15, 38}},
        {u"12/20/2000", S_OK, {2000, 12, 20}},
        {u"  1/2/2003  ", S_OK, {2003, 1, 2}},
        {u"01/02/2003 00:00", S_OK, {2003, 1, 2}},
        {u"12-20-2000", S_OK, {2000, 12, 20}},
        {u"12/20/2000 12:00 AM", S_OK, {2000, 12, 20, 0, 0, 0}},
        {u"12/20/2000 12:30 PM", S_OK, {2000, 12, 20, 12, 30, 0}},
        {u"12/20/2000 4 PM", S_OK, {2000, 12, 20, 16, 0, 0}},
        {u"2000-12-20 16:15:38", S_OK, {2000, 12, 20, 16, 15, 38}},
        {u"2000-12-20T16:15:38.250", S_OK, {2000, 12, 20, 16, 15, 38, 250}},
        {u"2000-12-20T16:15:38.5", S_OK, {2000, 12, 20, 16, 15, 38, 500}},
        {u"2000-12-20", S_OK, {2000, 12, 20}},
        {u"2000/12/20", S_OK, {2000, 12, 20}},
        {u"1/1/05", S_OK, {2005, 1, 1}},
        {u"1/1/29", S_OK, {2029, 1, 1}},
        {u"1/1/30", S_OK, {1930, 1, 1}},
        {u"1/1/0100", S_OK, {100, 1, 1}},
        {u"12/31/9999 11:59:59 PM", S_OK, {9999, 12, 31, 23, 59, 59}},
        {u"2/29/2000", S_OK, {2000, 2, 29}},
        {u"4:15 PM", S_OK, {1899, 12, 30, 16, 15, 0}, true},
        {u"16:15:38", S_OK, {1899, 12, 30, 16, 15, 38}, true},
        {u"12:00 AM", S_OK, {1899, 12, 30, 0, 0, 0}, true},
        {u"9 am", S_OK, {1899, 12, 30, 9, 0, 0}, true},
        // Days and times that do not exist.
        {u"2/30/2001", DISP_E_TYPEMISMATCH, {}},
        {u"2/29/2001", DISP_E_TYPEMISMATCH, {}},
        {u"2/29/1900", DISP_E_TYPEMISMATCH, {}},
        {u"13/1/2000", DISP_E_TYPEMISMATCH, {}},
        {u"0/1/2000", DISP_E_TYPEMISMATCH, {}},
        {u"12/0/2000", DISP_E_TYPEMISMATCH, {}},
        {u"12/20/2000 25:00", DISP_E_TYPEMISMATCH, {}},
        {u"12/20/2000 24:00", DISP_E_TYPEMISMATCH, {}},
        {u"12/20/2000 4:60", DISP_E_TYPEMISMATCH, {}},
        {u"12/20/2000 4:15:60", DISP_E_TYPEMISMATCH, {}},
        {u"13:00 PM", DISP_E_TYPEMISMATCH, {}},
        {u"0:30 AM", DISP_E_TYPEMISMATCH, {}},
        // Years out of range.
        {u"1/1/10000", DISP_E_OVERFLOW, {}},
        {u"1/1/0099", DISP_E_OVERFLOW, {}},
        {u"1/1/099", DISP_E_OVERFLOW, {}},
        {u"10000-01-01", DISP_E_OVERFLOW, {}},
        {u"0099-01-01", DISP_E_OVERFLOW, {}},
        // Not date text.
        {u"", DISP_E_TYPEMISMATCH, {}},
        {u"   ", DISP_E_TYPEMISMATCH, {}},
        {u"4", DISP_E_TYPEMISMATCH, {}},
        {u"36880.5", DISP_E_TYPEMISMATCH, {}},
        {u"abc", DISP_E_TYPEMISMATCH, {}},
        {u"12/20", DISP_E_TYPEMISMATCH, {}},
        {u"12/20/", DISP_E_TYPEMISMATCH, {}},
        {u"12/20-2000", DISP_E_TYPEMISMATCH, {}},
        {u"12/20/2000x", DISP_E_TYPEMISMATCH, {}},
        {u"12/20/2000 4:15:38 PMX", DISP_E_TYPEMISMATCH, {}},
        {u"12/20/2000 4:15:38 XM", DISP_E_TYPEMISMATCH, {}},
        {u"12/20/2000 4:15:38.1234", DISP_E_TYPEMISMATCH, {}},
        {u"12/20/2000T16:15", DISP_E_TYPEMISMATCH, {}},
        {u"2000-12-20 16:15:38Z", DISP_E_TYPEMISMATCH, {}},
        {u"4:", DISP_E_TYPEMISMATCH, {}},
        {u"123:00", DISP_E_TYPEMISMATCH, {}},
        {u"0000000000001/1/2000", DISP_E_TYPEMISMATCH, {}},
        {u"1/1/2000"s + u'\0', DISP_E_TYPEMISMATCH, {}},
        {u"1/1/2000 \xD800", DISP_E_TYPEMISMATCH, {}},
        {u"\xDC00" u"1/1/2000", DISP_E_TYPEMISMATCH, {}},
        {u"\xFF11/1/2000", DISP_E_TYPEMISMATCH, {}},
        {std::u16string(100000, u'1'), DISP_E_TYPEMISMATCH, {}},
    };
    for (const auto& c : cases) {
        // Cuts the text for the message, since one row is 100000 characters long.
        SCOPED_TRACE(utf16_to_utf8(c.text.substr(0, 40)));
        DATE d = 42;
        EXPECT_HR(c.hr, parse_date(c.text, &d));
        if (failed(c.hr)) {
            EXPECT_EQ(d, 42) << "out must be untouched";
            continue;
        }
        DATE expected = 0;
        if (c.time_only) {
            // Computed without date_from_parts, because the date fields of such a row do not
            // count. 4:15 PM is 58500 seconds, so the result is 58500 / 86400 with no whole days.
            expected = ((c.parts.hour * 60 + c.parts.minute) * 60 + c.parts.second) / 86400.0;
        } else {
            // The rows leave the weekday at its default although their dates fall on different
            // weekdays, so this also relies on date_from_parts not checking it.
            ASSERT_EQ(date_from_parts(c.parts, &expected), S_OK);
        }
        EXPECT_EQ(d, expected);
    }
    EXPECT_HR(E_POINTER, parse_date(u"1/1/2000", nullptr));
}

TEST(Date, TimePointsAreUtc) {
    const auto tp = sys_days(year{2000} / 12 / 20) + hours(16) + minutes(15) + seconds(38) + milliseconds(250);
    DATE d = 0;
    ASSERT_EQ(date_from_time_point(tp, &d), S_OK);
    DateParts p;
    ASSERT_EQ(date_to_parts(d, &p, DateRounding::millisecond), S_OK);
    EXPECT_EQ(text_of(p), text_of({2000, 12, 20, 16, 15, 38, 250, 3}));
    system_clock::time_point back;
    ASSERT_EQ(date_to_time_point(d, &back), S_OK);
    // Compared in whole milliseconds, because a double near 36880 moves in steps of about 0.6
    // microseconds while the clock may tick more finely.
    EXPECT_EQ(floor<milliseconds>(back), floor<milliseconds>(tp));

    ASSERT_EQ(date_from_time_point(system_clock::time_point{}, &d), S_OK);
    EXPECT_EQ(d, 25569.0);

    // Before the epoch of dates the time still adds to the day.
    const auto old = sys_days(year{1899} / 12 / 29) + hours(6);
    ASSERT_EQ(date_from_time_point(old, &d), S_OK);
    EXPECT_EQ(d, -1.25);
    ASSERT_EQ(date_to_time_point(-1.25, &back), S_OK);
    EXPECT_EQ(back, old);
    const auto early = sys_days(year{1700} / 3 / 1) + hours(18);
    ASSERT_EQ(date_from_time_point(early, &d), S_OK);
    ASSERT_EQ(date_to_parts(d, &p), S_OK);
    // 1700 is a century year without a leap day, so a wrong leap rule would show in the day or the
    // weekday.
    EXPECT_EQ(text_of(p), text_of({1700, 3, 1, 18, 0, 0, 0, 1}));
    ASSERT_EQ(date_to_time_point(d, &back), S_OK);
    EXPECT_EQ(back, early);

    // The clock's own ends are valid dates; dates beyond what the clock holds fail.
    ASSERT_EQ(date_from_time_point(system_clock::time_point::min(), &d), S_OK);
    ASSERT_EQ(date_to_parts(d, &p), S_OK);
    // A clock that counts nanoseconds in 64 bits reaches about 292 years to each side of 1970,
    // which gives 1677 here and 2262 below.
    EXPECT_EQ(p.year, 1677);
    ASSERT_EQ(date_from_time_point(system_clock::time_point::max(), &d), S_OK);
    ASSERT_EQ(date_to_parts(d, &p), S_OK);
    EXPECT_EQ(p.year, 2262);
    EXPECT_HR(DISP_E_OVERFLOW, date_to_time_point(DATE_MIN_DAY, &back));
    EXPECT_HR(DISP_E_OVERFLOW, date_to_time_point(DATE_MAX_DAY, &back));
    EXPECT_HR(DISP_E_OVERFLOW, date_to_time_point(std::numeric_limits<double>::quiet_NaN(), &back));
}

TEST(Date, NowIsLocalTimeNearUtcNow) {
    DATE utc = 0;
    ASSERT_EQ(date_from_time_point(system_clock::now(), &utc), S_OK);
    const DATE local = date_now();
    EXPECT_TRUE(is_valid_date(local));
    // Time zones lie within 14 hours of UTC.
    EXPECT_LT(std::fabs(local - utc), 14.5 / 24.0);
}

}  // namespace
