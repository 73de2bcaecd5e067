/*
 * Converts between DATE values, calendar fields, text and system clock time points. A DATE counts
 * days from 30 December 1899, and its fraction is the time of day, measured away from zero even
 * for days before that date. compose builds such a number and split takes it apart with rounding;
 * the calendar functions work in days since 1 January 1970, so kUnixEpochDay is added or
 * subtracted at each crossing. Text runs through Scanner into DateParts before it becomes a DATE.
 * Results go to the out pointer only on success, and split relies on its callers having tested the
 * value with is_valid_date.
 */
#include "platform/automation/date.h"

#include <cmath>
#include <ctime>

#include "platform/automation/bstr.h"

namespace zeta::automation {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMsPerDay = kSecondsPerDay * 1000;
// Day number of 1 January 1970 counted from 30 December 1899.
constexpr std::int64_t kUnixEpochDay = 25569;
constexpr std::int64_t kMinDay = static_cast<std::int64_t>(DATE_MIN_DAY);
constexpr std::int64_t kMaxDay = static_cast<std::int64_t>(DATE_MAX_DAY);

// Days since 1 January 1970 of a proleptic Gregorian date, by 400-year eras
// (146 097 days each) and a year that starts in March so that the leap day is last.
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) noexcept {
    // January and February count as months 10 and 11 of the preceding March-based year, so 1
    // January 1970 is worked out in year 1969.
    y -= m <= 2;
    // Division truncates toward zero, so the -399 makes negative years round down to their own
    // era.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Day of the March-based year from 0: 1 March gives 0 and 1 January gives 306. The 153 is the
    // length of five consecutive months from March (31+30+31+30+31).
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 1 March of year 0 to 1 January 1970, which makes the
    // latter day 0.
    return era * 146097 + doe - 719468;
}

struct Civil {
    std::int64_t year;
    int month;
    int day;
};

// Inverse of days_from_civil. For -25569 the shifted value 693899 lies in era 4 with day-of-era
// 109511, year-of-era 299 and day-of-year 304; that is March-based month 9, so the result is 30
// December 1899.
constexpr Civil civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // The three corrections take out the leap days, so that dividing by 365 cannot run into the
    // next year on the last day of a 4-, 100- or 400-year cycle.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the following calendar year, undoing the shift in
    // days_from_civil.
    return Civil{yoe + era * 400 + (m <= 2), m, d};
}

// These tie the calendar formula to the day numbers: -657434 for the first day and 2958465 for the
// last. Range checks and the clamp in split depend on them.
static_assert(days_from_civil(1899, 12, 30) == -kUnixEpochDay);
static_assert(days_from_civil(100, 1, 1) + kUnixEpochDay == kMinDay);
static_assert(days_from_civil(9999, 12, 31) + kUnixEpochDay == kMaxDay);

constexpr bool is_leap(int y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int days_in_month(int y, int m) noexcept {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must already be within 1..12, since it indexes the table directly.
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The date of a day number and a time of day in milliseconds: the time always adds
// to the day, so before the epoch it is subtracted from the (negative) day number.
DATE compose(std::int64_t day, std::int64_t ms_of_day) noexcept {
    // 06:00 is 21 600 000 ms or 0.25, so day -1 becomes -1.25 and not -0.75.
    const double t = static_cast<double>(ms_of_day) / static_cast<double>(kMsPerDay);
    const double d = static_cast<double>(day);
    return day >= 0 ? d + t : d - t;
}

// Day number and time of day in units (1 000 or 1 per second) of a valid date,
// rounded to the nearest unit and carried into the next day at midnight.
void split(DATE d, std::int64_t units_per_day, std::int64_t* day, std::int64_t* units) noexcept {
    const double whole = std::trunc(d);
    std::int64_t n = static_cast<std::int64_t>(whole);
    // The absolute value is needed because the fraction of a negative date is negative although
    // its time still runs forward: -1.25 yields day -1 and 06:00.
    std::int64_t u = std::llround(std::fabs(d - whole) * static_cast<double>(units_per_day));
    if (u >= units_per_day) {
        u -= units_per_day;
        // The day goes up for negative dates too: a value just short of -2 in magnitude, such as
        // -1.9999999999, is the end of day -1 and rounds to midnight of day 0.
        ++n;
    }
    if (n > kMaxDay) {  // the last instant of 31 December 9999 rounds up to a day we do not have
        n = kMaxDay;
        u = units_per_day - 1;
    }
    *day = n;
    *units = u;
}

bool is_blank(char16_t c) noexcept { return c == u' ' || c == u'\t'; }
bool is_digit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }

// A cursor over date text; every read leaves the position after what it took.
struct Scanner {
    std::u16string_view s;
    std::size_t i = 0;

    bool at_end() const noexcept { return i == s.size(); }
    bool peek(char16_t c) const noexcept { return i < s.size() && s[i] == c; }
    bool take(char16_t c) noexcept {
        if (!peek(c)) return false;
        ++i;
        return true;
    }
    std::size_t skip_blanks() noexcept {
        const std::size_t start = i;
        while (i < s.size() && is_blank(s[i])) ++i;
        return i - start;
    }
    // A run of 1..max_digits decimal digits; a longer run is no number of ours.
    bool number(int max_digits, int* value, int* digits = nullptr) noexcept {
        // Callers pass at most 9 digits, so v cannot overflow an int. On failure value is
        // untouched, but the position may have moved past some digits; callers give up or reset
        // it.
        int v = 0, n = 0;
        while (i < s.size() && is_digit(s[i])) {
            if (++n > max_digits) return false;
            v = v * 10 + (s[i] - u'0');
            ++i;
        }
        if (n == 0) return false;
        *value = v;
        if (digits) *digits = n;
        return true;
    }
    // "AM" or "PM" in any case; 0 for none, 1 for AM, 2 for PM.
    int meridiem() noexcept {
        // i never exceeds the length, so the unsigned subtraction cannot wrap.
        if (s.size() - i < 2) return 0;
        const char16_t a = fold_case(s[i]), m = fold_case(s[i + 1]);
        if (m != u'm' || (a != u'a' && a != u'p')) return 0;
        i += 2;
        return a == u'a' ? 1 : 2;
    }
};

// hour[:minute[:second[.fraction]]] [AM|PM]; the hour alone needs AM or PM.
HRESULT parse_time(Scanner& sc, DateParts* p) noexcept {
    int h = 0, m = 0, s = 0, ms = 0;
    if (!sc.number(2, &h)) return DISP_E_TYPEMISMATCH;
    bool has_minutes = false;
    if (sc.take(u':')) {
        has_minutes = true;
        if (!sc.number(2, &m)) return DISP_E_TYPEMISMATCH;
        if (sc.take(u':')) {
            if (!sc.number(2, &s)) return DISP_E_TYPEMISMATCH;
            if (sc.take(u'.')) {
                int digits = 0;
                if (!sc.number(3, &ms, &digits)) return DISP_E_TYPEMISMATCH;
                // Scales a short fraction to milliseconds: ".5" reads as 5 with one digit and
                // becomes 500, while ".05" becomes 50.
                for (; digits < 3; ++digits) ms *= 10;
            }
        }
    }
    sc.skip_blanks();
    const int mer = sc.meridiem();
    if (!has_minutes && mer == 0) return DISP_E_TYPEMISMATCH;
    if (mer != 0) {
        if (h < 1 || h > 12) return DISP_E_TYPEMISMATCH;
        // 12 AM becomes 0 and 12 PM becomes 12; 3 PM becomes 15.
        h = (h % 12) + (mer == 2 ? 12 : 0);
    }
    if (h > 23 || m > 59 || s > 59) return DISP_E_TYPEMISMATCH;
    p->hour = h;
    p->minute = m;
    p->second = s;
    p->millisecond = ms;
    return S_OK;
}

// Expects v to be zero or positive. Digits are collected from the last to the first and then
// written in reverse, after zeros up to width: 5 with width 2 gives "05".
void append_number(std::u16string& out, int v, int width = 1) {
    char16_t buf[12];
    int n = 0;
    do {
        buf[n++] = static_cast<char16_t>(u'0' + v % 10);
        v /= 10;
    } while (v > 0);
    for (int k = n; k < width; ++k) out += u'0';
    while (n > 0) out += buf[--n];
}

}  // namespace

// The margin of a whole day on each side admits times on the first and last days: -657434.75 is
// 18:00 on the first one. NaN fails both comparisons and the infinities fail one, so split never
// has to cast them to an integer.
bool is_valid_date(DATE d) noexcept { return d > DATE_MIN_DAY - 1.0 && d < DATE_MAX_DAY + 1.0; }

HRESULT date_from_parts(const DateParts& p, DATE* out) noexcept {
    if (!out) return E_POINTER;
    if (p.year < 100 || p.year > 9999 || p.month < 1 || p.month > 12) return E_INVALIDARG;
    // Must follow the month check above, because days_in_month does not check its index. The
    // weekday in p is not looked at.
    if (p.day < 1 || p.day > days_in_month(p.year, p.month)) return E_INVALIDARG;
    if (p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 || p.second < 0 || p.second > 59 ||
        p.millisecond < 0 || p.millisecond > 999)
        return E_INVALIDARG;
    const std::int64_t day = days_from_civil(p.year, p.month, p.day) + kUnixEpochDay;
    const std::int64_t ms = ((p.hour * 60 + p.minute) * 60 + p.second) * std::int64_t{1000} + p.millisecond;
    *out = compose(day, ms);
    return S_OK;
}

HRESULT date_to_parts(DATE d, DateParts* out, DateRounding rounding) noexcept {
    if (!out) return E_POINTER;
    if (!is_valid_date(d)) return DISP_E_OVERFLOW;
    // With whole-second rounding a unit is one second, so the remainder taken for the milliseconds
    // below is 0.
    const std::int64_t per_second = rounding == DateRounding::millisecond ? 1000 : 1;
    std::int64_t day = 0, units = 0;
    split(d, kSecondsPerDay * per_second, &day, &units);
    const Civil c = civil_from_days(day - kUnixEpochDay);
    DateParts p;
    p.year = static_cast<int>(c.year);
    p.month = c.month;
    p.day = c.day;
    const std::int64_t secs = units / per_second;
    p.millisecond = static_cast<int>(units % per_second);
    p.hour = static_cast<int>(secs / 3600);
    p.minute = static_cast<int>(secs / 60 % 60);
    p.second = static_cast<int>(secs % 60);
    // 1 January 1970 was a Thursday.
    const std::int64_t unix_day = day - kUnixEpochDay;
    // Sunday is 0. The second modulo corrects the negative remainder of days before 1970: for 30
    // December 1899, -25565 % 7 is -1, which becomes 6, Saturday.
    p.day_of_week = static_cast<int>(((unix_day + 4) % 7 + 7) % 7);
    *out = p;
    return S_OK;
}

HRESULT parse_date(std::u16string_view text, DATE* out) noexcept {
    if (!out) return E_POINTER;
    Scanner sc{text};
    sc.skip_blanks();
    DateParts p;
    bool has_date = false;

    const std::size_t start = sc.i;
    int first = 0, first_digits = 0;
    // Nine digits let an oversized year get as far as the range check and be reported as overflow;
    // a longer run is a type mismatch.
    if (!sc.number(9, &first, &first_digits)) return DISP_E_TYPEMISMATCH;
    if (sc.peek(u'/') || sc.peek(u'-')) {
        // month/day/year, or year-month-day when the first number has 3 or more digits
        const char16_t sep = text[sc.i++];
        int second = 0, third = 0, third_digits = 0;
        // The same separator must come twice, so "1/2-2024" is refused.
        if (!sc.number(2, &second) || !sc.take(sep)) return DISP_E_TYPEMISMATCH;
        int year = 0, year_digits = 0;
        if (first_digits <= 2) {
            if (!sc.number(9, &third, &third_digits)) return DISP_E_TYPEMISMATCH;
            p.month = first;
            p.day = second;
            year = third;
            year_digits = third_digits;
        } else {
            if (!sc.number(2, &third)) return DISP_E_TYPEMISMATCH;
            year = first;
            year_digits = first_digits;
            p.month = second;
            p.day = third;
        }
        // Two-digit years fall in 1930..2029: 29 is 2029 and 30 is 1930. The digit count decides,
        // not the value, so "0029" stays 29 and overflows below.
        if (year_digits <= 2) year += year < 30 ? 2000 : 1900;
        if (year < 100 || year > 9999) return DISP_E_OVERFLOW;
        p.year = year;
        if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > days_in_month(p.year, p.month))
            return DISP_E_TYPEMISMATCH;
        has_date = true;
        // The time follows after blanks, or directly after 'T' in the year-first form.
        const bool iso_t = first_digits > 2 && (sc.peek(u'T') || sc.peek(u't'));
        if (iso_t) {
            ++sc.i;
        } else if (sc.skip_blanks() == 0 || sc.at_end()) {
            if (!sc.at_end()) return DISP_E_TYPEMISMATCH;
            return date_from_parts(p, out) == S_OK ? S_OK : DISP_E_TYPEMISMATCH;
        }
    } else {
        sc.i = start;  // no date: the text is a time alone, on day 0
    }

    DateParts t;
    HRESULT hr = parse_time(sc, &t);
    if (failed(hr)) return hr;
    sc.skip_blanks();
    // Rejects leftovers such as "10 AMX", since meridiem looks at two characters only.
    if (!sc.at_end()) return DISP_E_TYPEMISMATCH;
    p.hour = t.hour;
    p.minute = t.minute;
    p.second = t.second;
    p.millisecond = t.millisecond;
    // date_from_parts needs a year, month and day, which a lone time lacks; "6:00 AM" becomes
    // 0.25.
    if (!has_date) {
        const std::int64_t ms = ((p.hour * 60 + p.minute) * 60 + p.second) * std::int64_t{1000} + p.millisecond;
        *out = compose(0, ms);
        return S_OK;
    }
    return date_from_parts(p, out) == S_OK ? S_OK : DISP_E_TYPEMISMATCH;
}

HRESULT format_date(DATE d, std::u16string* out) {
    if (!out) return E_POINTER;
    if (!is_valid_date(d)) return DISP_E_OVERFLOW;
    std::int64_t day = 0, secs = 0;
    split(d, kSecondsPerDay, &day, &secs);
    std::u16string s;
    // Both tests use the rounded values. Day 0 shows only its time, so 0 gives "12:00:00 AM";
    // other days at midnight show only the date; 1.5 gives "12/31/1899 12:00:00 PM".
    if (day != 0) {
        const Civil c = civil_from_days(day - kUnixEpochDay);
        append_number(s, c.month);
        s += u'/';
        append_number(s, c.day);
        s += u'/';
        append_number(s, static_cast<int>(c.year), 4);
    }
    if (day == 0 || secs != 0) {
        if (!s.empty()) s += u' ';
        const int h = static_cast<int>(secs / 3600);
        append_number(s, h % 12 == 0 ? 12 : h % 12);
        s += u':';
        append_number(s, static_cast<int>(secs / 60 % 60), 2);
        s += u':';
        append_number(s, static_cast<int>(secs % 60), 2);
        s += h < 12 ? u" AM" : u" PM";
    }
    *out = std::move(s);
    return S_OK;
}

std::string format_date_utf8(DATE d) {
    std::u16string s;
    // An out-of-range date yields an empty string.
    if (failed(format_date(d, &s))) return {};
    return utf16_to_utf8(s);
}

HRESULT date_from_time_point(std::chrono::system_clock::time_point tp, DATE* out) noexcept {
    if (!out) return E_POINTER;
    using std::chrono::milliseconds;
    const std::int64_t ms = std::chrono::floor<milliseconds>(tp.time_since_epoch()).count();
    std::int64_t day = ms / kMsPerDay;
    std::int64_t ms_of_day = ms % kMsPerDay;
    // Times before 1970 leave a negative remainder: -1 ms becomes 86 399 999 ms of the day before.
    if (ms_of_day < 0) {
        ms_of_day += kMsPerDay;
        --day;
    }
    day += kUnixEpochDay;
    if (day < kMinDay || day > kMaxDay) return DISP_E_OVERFLOW;
    *out = compose(day, ms_of_day);
    return S_OK;
}

HRESULT date_to_time_point(DATE d, std::chrono::system_clock::time_point* out) noexcept {
    if (!out) return E_POINTER;
    if (!is_valid_date(d)) return DISP_E_OVERFLOW;
    using std::chrono::milliseconds;
    using Clock = std::chrono::system_clock;
    std::int64_t day = 0, ms = 0;
    split(d, kMsPerDay, &day, &ms);
    // The DATE is taken as UTC, with no time zone shift, whereas date_now normally returns local
    // time.
    const std::int64_t since_epoch = (day - kUnixEpochDay) * kMsPerDay + ms;
    // The clock counts in a fine unit and spans only a few centuries around 1970.
    constexpr std::int64_t kLow = std::chrono::ceil<milliseconds>(Clock::duration::min()).count();
    constexpr std::int64_t kHigh = std::chrono::floor<milliseconds>(Clock::duration::max()).count();
    // Must precede the cast to the clock's unit, which could overflow. A 64-bit nanosecond clock
    // reaches only from about 1677 to 2262, far less than a DATE.
    if (since_epoch < kLow || since_epoch > kHigh) return DISP_E_OVERFLOW;
    *out = Clock::time_point(std::chrono::duration_cast<Clock::duration>(milliseconds(since_epoch)));
    return S_OK;
}

DATE date_now() noexcept {
    const auto now = std::chrono::system_clock::now();
    const std::int64_t ms = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // localtime_r takes whole seconds, so the milliseconds are split off here, kept within 0..999,
    // and put back into the parts below.
    std::int64_t secs = ms / 1000, rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        --secs;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    DATE d = 0;
    if (localtime_r(&t, &tm)) {
        DateParts p;
        p.year = tm.tm_year + 1900;
        p.month = tm.tm_mon + 1;
        p.day = tm.tm_mday;
        p.hour = tm.tm_hour;
        p.minute = tm.tm_min;
        p.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second shows as :59
        p.millisecond = static_cast<int>(rest);
        if (date_from_parts(p, &d) == S_OK) return d;
    }
    // No local time to be had: UTC is the best answer left.
    if (date_from_time_point(now, &d) == S_OK) return d;
    return 0;
}

}  // namespace zeta::automation
