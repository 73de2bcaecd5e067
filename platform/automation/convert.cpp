/*
 * Converts Variants between types, and numbers to and from text. change_type runs convert, which
 * settles copies, arrays, objects, errors and nulls itself and passes the other cases on by target
 * type. Numeric sources are first read unrounded into a Number, so a value is rounded once the
 * target is known: to integers and currency with halves to even, followed by a range check. An
 * object is asked for its value property, and convert runs again on the answer. Results are built
 * in a local Variant, so a failed conversion leaves the destination as it was.
 */
#include "platform/automation/convert.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <system_error>
#include <type_traits>

#include "platform/automation/date.h"
#include "platform/automation/error_info.h"

namespace zeta::automation {

namespace {

// ---- exact integers and the one range rule -----------------------------------

// An integer value as sign and magnitude, wide enough for every integer type.
// boolean marks a Boolean source: True becomes all ones in an unsigned type.
struct Int {
    // May be set together with a zero magnitude, as when a currency amount of -0.0001 is rounded;
    // fits and narrow treat that as plain zero.
    bool negative = false;
    std::uint64_t magnitude = 0;
    bool boolean = false;
};

template <class T>
constexpr Int int_of(T v) noexcept {
    if constexpr (std::is_signed_v<T>) {
        // Negating the lowest value directly would overflow. Adding 1 first avoids it: the lowest
        // int64 becomes 2^63 - 1 after the negation, and the final + 1, done unsigned, gives 2^63.
        if (v < 0) return Int{true, static_cast<std::uint64_t>(-(v + 1)) + 1};
    }
    return Int{false, static_cast<std::uint64_t>(v)};
}

// The range rule, for every integer type: min <= v <= max.
template <class T>
constexpr bool fits(const Int& v) noexcept {
    using L = std::numeric_limits<T>;
    if (!v.negative || v.magnitude == 0) return v.magnitude <= static_cast<std::uint64_t>(L::max());
    // Both sides are one less than the real magnitudes, so the lowest value is not negated. For
    // int8 the right side is 127: -128 passes with 127, -129 fails with 128.
    if constexpr (!L::is_signed)
        return false;
    else
        return v.magnitude - 1 <= static_cast<std::uint64_t>(-(L::min() + 1));
}

// Stores v in T if it fits. On overflow *out is not written.
template <class T>
HRESULT narrow(const Int& v, T* out) noexcept {
    if constexpr (!std::numeric_limits<T>::is_signed) {
        // True has the value -1, which the range rule would refuse for an unsigned type. It
        // becomes the largest value instead, 255 for a byte, while an ordinary integer -1 still
        // overflows.
        if (v.boolean && v.negative) {
            *out = std::numeric_limits<T>::max();
            return S_OK;
        }
    }
    if (!fits<T>(v)) return DISP_E_OVERFLOW;
    // The negative branch subtracts 1 before the cast and again after the negation, so a magnitude
    // of 2^63 reaches the lowest int64 without overflow.
    if (!v.negative || v.magnitude == 0)
        *out = static_cast<T>(v.magnitude);
    else
        *out = static_cast<T>(-static_cast<std::int64_t>(v.magnitude - 1) - 1);
    return S_OK;
}

// These checks pin the edges of the rule at compile time: both sides of a lowest value, the widest
// signed type, and a negative zero going into an unsigned type.
static_assert(fits<std::int8_t>(int_of(-128)) && !fits<std::int8_t>(int_of(-129)));
static_assert(fits<std::int64_t>(int_of(std::numeric_limits<std::int64_t>::min())));
static_assert(!fits<std::uint32_t>(int_of(-1)) && fits<std::uint32_t>(Int{true, 0}));

// Reals to integers: round half to even, then the range rule. Done by hand so that
// the floating-point rounding mode of the thread plays no part.
HRESULT round_real(double x, Int* out) noexcept {
    // NaN and the infinities have no integer value and are reported as overflow.
    if (!std::isfinite(x)) return DISP_E_OVERFLOW;
    // floor makes diff lie between 0 and 1 for negative values too. 2.5 gives r = 2, which is even
    // and stays; 3.5 gives 3, which is odd and goes to 4; -2.5 gives -3, odd, and goes to -2.
    double r = std::floor(x);
    const double diff = x - r;
    if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
    const double mag = std::fabs(r);
    // Compared with 2^64 because a double holds that exactly, unlike 2^64 - 1. Casting a larger
    // double to uint64 would be undefined.
    if (mag >= 18446744073709551616.0) return DISP_E_OVERFLOW;  // 2^64
    *out = Int{r < 0, static_cast<std::uint64_t>(mag)};
    return S_OK;
}

// A currency value is a whole number of ten-thousandths: 12.5 is stored as 125000.
constexpr std::int64_t kCurrencyScale = 10000;

// Currency to an integer, half to even on the units.
Int round_currency(std::int64_t c) noexcept {
    // Division truncates toward zero, so rounding works on the magnitude. 25000 gives 2 and a tie,
    // and 2 is even, so it stays; 35000 gives 3 and a tie, and goes to 4.
    const std::int64_t q = c / kCurrencyScale, rem = c % kCurrencyScale;
    Int r = int_of(q);
    const std::int64_t arem = rem < 0 ? -rem : rem;
    if (arem > kCurrencyScale / 2 || (arem == kCurrencyScale / 2 && (r.magnitude & 1))) ++r.magnitude;
    // The sign comes from c because the quotient may have lost it: -6000 has quotient 0, rounds to
    // magnitude 1 and must end as -1.
    r.negative = c < 0;
    return r;
}

HRESULT currency_of_int(Int v, std::int64_t* out) noexcept {
    // Tested before multiplying, so the product cannot wrap. narrow then applies the signed limit,
    // which leaves 922337203685477 as the largest whole amount.
    if (v.magnitude > std::numeric_limits<std::uint64_t>::max() / kCurrencyScale) return DISP_E_OVERFLOW;
    v.magnitude *= kCurrencyScale;
    v.boolean = false;
    return narrow(v, out);
}

// ---- decimal numbers -----------------------------------------------------------

// Significant digits kept from text; more cannot change a double, and the rest
// only matter as "non-zero or not" for rounding.
constexpr std::size_t kKeptDigits = 800;

// A decimal number: value = 0.<digits> x 10^exponent.
struct Decimal {
    // The sign is kept for zero as well, so that -0 in text can become a negative zero. As an
    // example of the form, 123.45 has digits 12345 and exponent 3, and 0.0012 has digits 12 and
    // exponent -2.
    bool negative = false;
    std::string digits;        // no leading zeros, no trailing zeros unless tail; empty for zero
    bool tail = false;         // non-zero digits beyond those kept
    std::int64_t exponent = 0;
};

// Compares with fixed characters, for narrow and UTF-16 text alike, so the locale has no
// influence.
template <class Ch>
constexpr bool is_blank(Ch c) noexcept {
    return c == Ch(' ') || c == Ch('\t') || c == Ch('\r') || c == Ch('\n') || c == Ch('\v') || c == Ch('\f');
}
template <class Ch>
constexpr bool is_digit(Ch c) noexcept {
    return c >= Ch('0') && c <= Ch('9');
}

// Returns a view into the caller's text, which must outlive it. Text made up of blanks alone gives
// an empty view.
template <class Ch>
std::basic_string_view<Ch> trim(std::basic_string_view<Ch> s) noexcept {
    std::size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// [blanks] [+|-] digits [. digits] [(e|E) [+|-] digits] [blanks], at least one
// mantissa digit. Linear in the text, whatever its length or exponent.
template <class Ch>
bool parse_decimal(std::basic_string_view<Ch> text, Decimal* out) {
    // *out is written on success alone; a false return leaves it as it was.
    const std::basic_string_view<Ch> s = trim(text);
    std::size_t i = 0;
    Decimal d;
    if (i < s.size() && (s[i] == Ch('+') || s[i] == Ch('-'))) d.negative = s[i++] == Ch('-');
    bool any = false, significant = false;
    // These two place the decimal point. int_digits counts integer digits from the first non-zero
    // one, and frac_zeros the zeros between the point and the first non-zero digit of a number
    // without an integer part. 120.5 gives 3 and 0; 0.0012 gives 0 and 2.
    std::int64_t int_digits = 0, frac_zeros = 0;
    // Digits past the limit are not stored, but a non-zero one among them is remembered in tail,
    // because it can decide a tie.
    auto keep = [&](Ch c) {
        if (d.digits.size() < kKeptDigits)
            d.digits += static_cast<char>(c);
        else if (c != Ch('0'))
            d.tail = true;
    };
    for (; i < s.size() && is_digit(s[i]); ++i) {
        any = true;
        if (!significant && s[i] == Ch('0')) continue;
        significant = true;
        // Counted even when keep drops the digit; otherwise an integer longer than the limit would
        // come out too small.
        ++int_digits;
        keep(s[i]);
    }
    if (i < s.size() && s[i] == Ch('.')) {
        for (++i; i < s.size() && is_digit(s[i]); ++i) {
            any = true;
            if (!significant) {
                if (s[i] == Ch('0')) {
                    ++frac_zeros;
                    continue;
                }
                significant = true;
            }
            keep(s[i]);
        }
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, while "." and
    // a lone sign do not.
    if (!any) return false;
    std::int64_t e10 = 0;
    if (i < s.size() && (s[i] == Ch('e') || s[i] == Ch('E'))) {
        ++i;
        bool exp_negative = false;
        if (i < s.size() && (s[i] == Ch('+') || s[i] == Ch('-'))) exp_negative = s[i++] == Ch('-');
        bool exp_digits = false;
        for (; i < s.size() && is_digit(s[i]); ++i) {
            exp_digits = true;
            if (e10 < 1'000'000'000'000) e10 = e10 * 10 + (s[i] - Ch('0'));  // saturates far beyond any range
        }
        // An exponent mark without digits, as in "1e" or "1e+", makes the text invalid.
        if (!exp_digits) return false;
        if (exp_negative) e10 = -e10;
    }
    // Anything left over refuses the text, so "12abc", "1,000" and "1 2" are not numbers.
    if (i != s.size()) return false;
    // Trailing zeros go, unless digits were dropped after them (they place the tail).
    if (!d.tail)
        while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
    // 12.5e3 has digits 125, int_digits 2 and e10 3, so the exponent is 5: 0.125 x 10^5 = 12500.
    // Zero gets exponent 0 whatever its text says, so 0e999 is simply zero.
    d.exponent = d.digits.empty() ? 0 : int_digits - frac_zeros + e10;
    *out = std::move(d);
    return true;
}

template <class F>
HRESULT decimal_to_real(const Decimal& d, F* out) {
    using L = std::numeric_limits<F>;
    if (d.digits.empty()) {
        *out = d.negative ? -F(0) : F(0);
        return S_OK;
    }
    // Decide the far ends without building huge texts: 0.d x 10^e lies in [10^(e-1), 10^e).
    if (d.exponent > L::max_exponent10 + 1) return DISP_E_OVERFLOW;
    // For double the limit is -307 - 17 - 2 = -326. A value with a smaller exponent is under half
    // the smallest denormal and rounds to zero, with its sign kept.
    if (d.exponent < L::min_exponent10 - L::max_digits10 - 2) {
        *out = d.negative ? -F(0) : F(0);
        return S_OK;
    }
    // Builds plain ASCII text for std::from_chars, which rounds to the nearest value and does not
    // depend on the locale.
    std::string text;
    text.reserve(d.digits.size() + 16);
    if (d.negative) text += '-';
    text += "0.";
    text += d.digits;
    // One extra digit stands for everything that was dropped: it lifts the value just above the
    // kept digits, so an apparent tie is rounded the right way.
    if (d.tail) text += '1';
    char exp_text[24];
    text += 'e';
    text.append(exp_text, std::to_chars(exp_text, exp_text + sizeof exp_text, d.exponent).ptr);
    F v{};
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars reports too large and too small with the same code; the exponent tells them
    // apart. 2e308 has exponent 309 and overflows, 1e-325 has -324 and becomes zero.
    if (r.ec == std::errc::result_out_of_range) {
        if (d.exponent > 0) return DISP_E_OVERFLOW;
        v = d.negative ? -F(0) : F(0);
    } else if (r.ec != std::errc()) {
        return DISP_E_TYPEMISMATCH;
    }
    *out = v;
    return S_OK;
}

// The integer nearest to the decimal scaled by 10^scale, halves to even.
HRESULT decimal_to_int(const Decimal& d, int scale, Int* out) noexcept {
    Int r;
    r.negative = d.negative;
    if (d.digits.empty()) {
        *out = r;
        return S_OK;
    }
    // For currency the scale is 4: 1.25 has digits 125 and exponent 1, so e is 5 and the loop
    // builds 12500.
    const std::int64_t e = d.exponent + scale;  // digits before the point
    if (e > 20) return DISP_E_OVERFLOW;         // beyond 2^64 whatever the digits
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (std::int64_t k = 0; k < e; ++k) {
        const std::size_t pos = static_cast<std::size_t>(k);
        // Places beyond the stored digits count as zero, so 12e3, kept as 12 with exponent 5,
        // gives 12000.
        const unsigned dig = pos < d.digits.size() ? static_cast<unsigned>(d.digits[pos] - '0') : 0;
        // Checks that magnitude * 10 + dig stays within 64 bits before computing it.
        if (r.magnitude > (kMax - dig) / 10) return DISP_E_OVERFLOW;
        r.magnitude = r.magnitude * 10 + dig;
    }
    bool up = false;
    // The digit at position e is the first one after the point. 2.5 stays 2, 3.5 becomes 4 and
    // 2.51 becomes 3. With e below 0 the value is under 0.1 and stays zero.
    if (e >= 0 && static_cast<std::size_t>(e) < d.digits.size()) {
        const std::size_t pos = static_cast<std::size_t>(e);
        const char first = d.digits[pos];
        const bool more = pos + 1 < d.digits.size() || d.tail;  // no trailing zeros: anything more is non-zero
        up = first > '5' || (first == '5' && (more || (r.magnitude & 1)));
    }
    if (up) {
        // Rounding up the largest magnitude would wrap to 0.
        if (r.magnitude == kMax) return DISP_E_OVERFLOW;
        ++r.magnitude;
    }
    *out = r;
    return S_OK;
}

// The shortest decimal that reads back as v (finite).
template <class F>
Decimal decimal_of_real(F v) {
    char buf[64];
    // Without a precision argument, to_chars writes the fewest digits that read back as the same
    // F, so a float 0.1 gives 1e-01 and not the digits of its double expansion.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    Decimal d;
    parse_decimal(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), &d);
    return d;
}

Decimal decimal_of_currency(std::int64_t c) {
    char buf[32];
    // Three bytes are held back for the suffix e-4, which divides by 10000 in decimal and
    // therefore exactly: 125000e-4 parses as 12.5.
    char* end = std::to_chars(buf, buf + sizeof buf - 3, c).ptr;
    *end++ = 'e';
    *end++ = '-';
    *end++ = '4';
    Decimal d;
    parse_decimal(std::string_view(buf, static_cast<std::size_t>(end - buf)), &d);
    return d;
}

// ---- text of numbers ---------------------------------------------------------

std::u16string widen(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// Digits and decimal exponent of the scientific text "-d.ddde+XX".
void split_scientific(std::string_view sci, std::string* digits, int* exponent) {
    digits->clear();
    std::size_t i = sci.front() == '-' ? 1 : 0;
    for (; i < sci.size() && sci[i] != 'e'; ++i)
        if (sci[i] != '.') *digits += sci[i];
    int e = 0;
    // from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is left
    // for it to read.
    std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+'), sci.data() + sci.size(), e);
    *exponent = e;
    while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
}

// Writes the shortest text that reads back as v if that takes at most max_digits significant
// digits, otherwise v rounded to max_digits.
template <class F>
std::string format_real(F v, int max_digits) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
    // Covers negative zero too, which is therefore written without a sign.
    if (v == 0) return "0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string digits;
    int e = 0;
    split_scientific(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), &digits, &e);
    if (static_cast<int>(digits.size()) > max_digits) {
        // No form of max_digits reads back exactly: the value rounded to max_digits.
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, max_digits - 1);
        // The exponent must be read again, since rounding can raise it: 999999999999999.9 at 15
        // digits becomes 1 with exponent 15, and not 14 as before.
        split_scientific(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), &digits, &e);
    }
    std::string out;
    if (v < 0) out += '-';
    const int n = static_cast<int>(digits.size());
    // Plain notation covers exponents from -5 to max_digits - 1. With 15 digits, 1e14 is written
    // in full and 1e15 as 1E+15; 0.00001 stays plain and 0.000001 becomes 1E-06.
    if (e >= max_digits || e < -5) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += e < 0 ? "E-" : "E+";
        const int a = e < 0 ? -e : e;
        if (a < 10) out += '0';
        char eb[8];
        out.append(eb, std::to_chars(eb, eb + sizeof eb, a).ptr);
    } else if (e >= 0) {
        // Digits that end before the point are padded: 1200 has digits 12 and e = 3, so two zeros
        // follow. Otherwise the point goes inside: 125 with e = 1 gives 12.5.
        if (n <= e + 1) {
            out += digits;
            out.append(static_cast<std::size_t>(e + 1 - n), '0');
        } else {
            out.append(digits, 0, static_cast<std::size_t>(e + 1));
            out += '.';
            out.append(digits, static_cast<std::size_t>(e + 1));
        }
    } else {
        out += "0.";
        // 0.0012 has e = -3, so two zeros go between the point and the digits 12.
        out.append(static_cast<std::size_t>(-e - 1), '0');
        out += digits;
    }
    return out;
}

std::string format_currency(std::int64_t c) {
    // Works on the magnitude, so the lowest currency value needs no negation and -0.5 keeps its
    // sign although its unit part is 0.
    const Int v = int_of(c);
    const std::uint64_t units = v.magnitude / kCurrencyScale, frac = v.magnitude % kCurrencyScale;
    std::string out = v.negative ? "-" : "";
    char buf[32];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, units).ptr);
    if (frac) {
        char f[5] = {'0', '0', '0', '0', 0};
        std::uint64_t x = frac;
        // Filled from the right so that leading zeros survive: 120500 has fraction 500, written as
        // 0500 and cut to 05, which gives 12.05. The cut stops in time because the fraction is not
        // zero here.
        for (int k = 3; k >= 0; --k, x /= 10) f[k] = static_cast<char>('0' + x % 10);
        int len = 4;
        while (f[len - 1] == '0') --len;
        out += '.';
        out.append(f, static_cast<std::size_t>(len));
    }
    return out;
}

template <class T>
std::u16string format_integer(T v) {
    char buf[24];
    // to_chars writes int8_t and uint8_t as numbers, not as characters. The longest 64-bit value
    // takes 20 characters, so the buffer suffices.
    return widen(std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
}

// ---- numbers taken from any numeric source --------------------------------------

struct Number {
    // Tells which one of the fields below holds the value; the others keep their defaults and must
    // not be read.
    enum class Kind { integer, real8, real4, currency, decimal } kind = Kind::integer;
    Int i;
    double r8 = 0;
    float r4 = 0;
    std::int64_t cy = 0;
    Decimal dec;
};

// Reads a numeric source without rounding it. n must be freshly made, because most integer cases
// leave kind at its default.
HRESULT number_of(const Variant& v, Number* n) {
    using K = Number::Kind;
    switch (v.vt()) {
        case VT_EMPTY: n->kind = K::integer; n->i = Int{}; return S_OK;
        case VT_I1: n->i = int_of(v.as_i1()); return S_OK;
        case VT_I2: n->i = int_of(v.as_i2()); return S_OK;
        case VT_I4: case VT_INT: n->i = int_of(v.as_i4()); return S_OK;
        case VT_I8: n->i = int_of(v.as_i8()); return S_OK;
        case VT_UI1: n->i = int_of(v.as_ui1()); return S_OK;
        case VT_UI2: n->i = int_of(v.as_ui2()); return S_OK;
        case VT_UI4: case VT_UINT: n->i = int_of(v.as_ui4()); return S_OK;
        case VT_UI8: n->i = int_of(v.as_ui8()); return S_OK;
        case VT_BOOL: {
            // Any non-zero Boolean is True, which is -1.
            const bool t = v.as_bool() != 0;
            n->i = Int{t, t ? 1u : 0u, true};
            return S_OK;
        }
        case VT_R4: n->kind = K::real4; n->r4 = v.as_r4(); return S_OK;
        // A date counts as its day number, so it converts to other numbers like any double.
        case VT_R8: case VT_DATE: n->kind = K::real8; n->r8 = v.as_r8(); return S_OK;
        case VT_CY: n->kind = K::currency; n->cy = v.as_cy().int64; return S_OK;
        case VT_BSTR:
            n->kind = K::decimal;
            // The whole text must be a number. The words True and False fail here; to_boolean
            // handles them before it calls this function.
            return parse_decimal(v.as_bstr().view(), &n->dec) ? S_OK : DISP_E_TYPEMISMATCH;
        default: return DISP_E_TYPEMISMATCH;
    }
}

HRESULT int_of_number(const Number& n, Int* out) {
    switch (n.kind) {
        case Number::Kind::integer: *out = n.i; return S_OK;
        case Number::Kind::real8: return round_real(n.r8, out);
        // Widening a float to double is exact, so the rounding sees the same value.
        case Number::Kind::real4: return round_real(n.r4, out);
        case Number::Kind::currency: *out = round_currency(n.cy); return S_OK;
        case Number::Kind::decimal: return decimal_to_int(n.dec, 0, out);
    }
    return DISP_E_TYPEMISMATCH;
}

HRESULT currency_of_number(const Number& n, std::int64_t* out) {
    Int scaled;
    HRESULT hr = S_OK;
    switch (n.kind) {
        case Number::Kind::integer: return currency_of_int(n.i, out);
        case Number::Kind::currency: *out = n.cy; return S_OK;
        // Reals go through their shortest decimal form, so 0.00015 is 0.0002 as printed.
        case Number::Kind::real8:
            if (!std::isfinite(n.r8)) return DISP_E_OVERFLOW;
            // For 0.00015 the digits are 15 with exponent -3. The scale of 4 puts one digit before
            // the point, the remaining 5 is a tie on an odd 1, and the result is 2
            // ten-thousandths.
            hr = decimal_to_int(decimal_of_real(n.r8), 4, &scaled);
            break;
        case Number::Kind::real4:
            if (!std::isfinite(n.r4)) return DISP_E_OVERFLOW;
            // Uses the float's own shortest form; widening first would bring in digits that the
            // float never showed, such as 0.10000000149 for 0.1.
            hr = decimal_to_int(decimal_of_real(n.r4), 4, &scaled);
            break;
        case Number::Kind::decimal: hr = decimal_to_int(n.dec, 4, &scaled); break;
    }
    if (failed(hr)) return hr;
    return narrow(scaled, out);
}

template <class F>
F real_of_int(const Int& v) noexcept {
    // Goes straight from the 64-bit magnitude to F, so a float is rounded once and not a second
    // time by way of double.
    const F m = static_cast<F>(v.magnitude);
    return v.negative ? -m : m;
}

HRESULT r8_of_number(const Number& n, double* out) {
    switch (n.kind) {
        case Number::Kind::integer: *out = real_of_int<double>(n.i); return S_OK;
        case Number::Kind::real8: *out = n.r8; return S_OK;
        case Number::Kind::real4: *out = n.r4; return S_OK;
        // Goes through decimal text so that the result is the double nearest to the exact amount.
        case Number::Kind::currency: return decimal_to_real(decimal_of_currency(n.cy), out);
        case Number::Kind::decimal: return decimal_to_real(n.dec, out);
    }
    return DISP_E_TYPEMISMATCH;
}

HRESULT r4_of_number(const Number& n, float* out) {
    // The limit is compared in double, before narrowing, so a value just above the largest float
    // is refused and not rounded down to it.
    constexpr double kMax = std::numeric_limits<float>::max();
    switch (n.kind) {
        case Number::Kind::integer: *out = real_of_int<float>(n.i); return S_OK;
        case Number::Kind::real8:
            // Infinities and NaN carry over; finite values must lie in the float range.
            if (std::isfinite(n.r8) && std::fabs(n.r8) > kMax) return DISP_E_OVERFLOW;
            *out = static_cast<float>(n.r8);
            return S_OK;
        case Number::Kind::real4: *out = n.r4; return S_OK;
        case Number::Kind::currency: return decimal_to_real(decimal_of_currency(n.cy), out);
        case Number::Kind::decimal: return decimal_to_real(n.dec, out);
    }
    return DISP_E_TYPEMISMATCH;
}

// Tests the source as it stands, before any rounding: 0.001 is non-zero although it would round to
// the integer 0, and so is the text 1e-400, which is zero as a double.
bool is_nonzero(const Number& n) noexcept {
    switch (n.kind) {
        case Number::Kind::integer: return n.i.magnitude != 0;
        case Number::Kind::real8: return n.r8 != 0;  // NaN is non-zero
        case Number::Kind::real4: return n.r4 != 0;
        case Number::Kind::currency: return n.cy != 0;
        case Number::Kind::decimal: return !n.dec.digits.empty() || n.dec.tail;
    }
    return false;
}

// ---- the conversions ---------------------------------------------------------

// Objects whose value property is again an object are followed this far.
constexpr int kMaxValueDepth = 8;

// Declared ahead because from_object and convert call each other.
HRESULT convert(const Variant& src, VARTYPE vt, std::uint16_t flags, int depth, Variant* out);

// Make is the factory that tags the result. It is a separate parameter because one C++ type can
// serve two tags, as std::int32_t does for VT_I4 and VT_INT.
template <class T, Variant (*Make)(T) noexcept>
HRESULT store_integer(const Number& n, Variant* out) {
    Int v;
    HRESULT hr = int_of_number(n, &v);
    if (failed(hr)) return hr;
    T x{};
    hr = narrow(v, &x);
    if (failed(hr)) return hr;
    *out = Make(x);
    return S_OK;
}

// Text sources do not come here, since convert copies equal types. An empty source gives an empty
// string.
HRESULT to_text(const Variant& s, Variant* out) {
    std::u16string t;
    switch (s.vt()) {
        case VT_EMPTY: break;
        case VT_BOOL: t = s.as_bool() ? u"True" : u"False"; break;
        case VT_I1: t = format_integer(s.as_i1()); break;
        case VT_I2: t = format_integer(s.as_i2()); break;
        case VT_I4: case VT_INT: t = format_integer(s.as_i4()); break;
        case VT_I8: t = format_integer(s.as_i8()); break;
        case VT_UI1: t = format_integer(s.as_ui1()); break;
        case VT_UI2: t = format_integer(s.as_ui2()); break;
        case VT_UI4: case VT_UINT: t = format_integer(s.as_ui4()); break;
        case VT_UI8: t = format_integer(s.as_ui8()); break;
        case VT_R4: t = format_r4(s.as_r4()); break;
        case VT_R8: t = format_r8(s.as_r8()); break;
        case VT_CY: t = format_cy(s.as_cy()); break;
        case VT_DATE: {
            HRESULT hr = format_date(s.as_date(), &t);
            if (failed(hr)) return hr;
            break;
        }
        default: return DISP_E_TYPEMISMATCH;
    }
    *out = Variant(Bstr(std::move(t)));
    return S_OK;
}

HRESULT to_boolean(const Variant& s, Variant* out) {
    if (s.vt() == VT_BSTR) {
        const std::u16string_view t = trim(s.as_bstr().view());
        if (equals_ignore_case(t, u"True") || equals_ignore_case(t, u"False")) {
            *out = Variant::boolean(t.size() == 4);
            return S_OK;
        }
    }
    // Other text has to be a number: "0.5" is True, "0.0" is False and "yes" is a type mismatch.
    Number n;
    HRESULT hr = number_of(s, &n);
    if (failed(hr)) return hr;
    *out = Variant::boolean(is_nonzero(n));
    return S_OK;
}

HRESULT to_date_value(const Variant& s, Variant* out) {
    DATE d = 0;
    // Text is read as a date and not as a number; other sources are taken as a day number and must
    // pass the range check below.
    if (s.vt() == VT_BSTR) {
        HRESULT hr = parse_date(s.as_bstr().view(), &d);
        if (failed(hr)) return hr;
    } else {
        Number n;
        HRESULT hr = number_of(s, &n);
        if (succeeded(hr)) hr = r8_of_number(n, &d);
        if (failed(hr)) return hr;
        if (!is_valid_date(d)) return DISP_E_OVERFLOW;
    }
    *out = Variant::date(d);
    return S_OK;
}

HRESULT to_number(const Variant& s, VARTYPE vt, Variant* out) {
    Number n;
    HRESULT hr = number_of(s, &n);
    if (failed(hr)) return hr;
    switch (vt) {
        // Targets with a conversion of their own, such as text, Boolean and date, are taken out by
        // convert before this switch.
        case VT_I1: return store_integer<std::int8_t, &Variant::i1>(n, out);
        case VT_I2: return store_integer<std::int16_t, &Variant::i2>(n, out);
        case VT_I4: return store_integer<std::int32_t, &Variant::i4>(n, out);
        case VT_INT: return store_integer<std::int32_t, &Variant::int_>(n, out);
        case VT_I8: return store_integer<std::int64_t, &Variant::i8>(n, out);
        case VT_UI1: return store_integer<std::uint8_t, &Variant::ui1>(n, out);
        case VT_UI2: return store_integer<std::uint16_t, &Variant::ui2>(n, out);
        case VT_UI4: return store_integer<std::uint32_t, &Variant::ui4>(n, out);
        case VT_UINT: return store_integer<std::uint32_t, &Variant::uint_>(n, out);
        case VT_UI8: return store_integer<std::uint64_t, &Variant::ui8>(n, out);
        case VT_R4: {
            float f = 0;
            hr = r4_of_number(n, &f);
            if (succeeded(hr)) *out = Variant::r4(f);
            return hr;
        }
        case VT_R8: {
            double d = 0;
            hr = r8_of_number(n, &d);
            if (succeeded(hr)) *out = Variant::r8(d);
            return hr;
        }
        case VT_CY: {
            std::int64_t c = 0;
            hr = currency_of_number(n, &c);
            if (succeeded(hr)) *out = Variant::cy(Currency{c});
            return hr;
        }
        default: return DISP_E_BADVARTYPE;
    }
}

HRESULT from_object(const Variant& s, VARTYPE vt, std::uint16_t flags, int depth, Variant* out) {
    // Borrowed from s, and null when the Variant holds no object.
    IUnknown* p = s.as_unknown();
    if (vt == VT_EMPTY) {
        *out = Variant();
        return S_OK;
    }
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        // No object stays no object; just the tag changes.
        if (!p) {
            *out = vt == VT_UNKNOWN ? Variant::unknown(nullptr) : Variant::dispatch(nullptr);
            return S_OK;
        }
        if (vt == VT_UNKNOWN) {
            ComPtr<IUnknown> unk;
            // Asks the object instead of casting, because COM identity rests on the pointer that
            // QueryInterface returns for IUnknown.
            if (failed(p->QueryInterface(IUnknown::iid, unk.put_void())) || !unk) return DISP_E_TYPEMISMATCH;
            *out = Variant::unknown(unk.get());
        } else {
            ComPtr<IDispatch> disp;
            if (failed(p->QueryInterface(IDispatch::iid, disp.put_void())) || !disp) return DISP_E_TYPEMISMATCH;
            *out = Variant::dispatch(disp.get());
        }
        return S_OK;
    }
    // Any other type: the object's value property, converted in turn.
    if ((flags & VARIANT_NOVALUEPROP) || !p || depth >= kMaxValueDepth) return DISP_E_TYPEMISMATCH;
    ComPtr<IDispatch> disp;
    if (s.vt() == VT_DISPATCH)
        disp = s.as_dispatch();
    else if (failed(p->QueryInterface(IDispatch::iid, disp.put_void())))
        disp = nullptr;
    if (!disp) return DISP_E_TYPEMISMATCH;
    DispParams none;
    Variant value;
    // Reads the default property without arguments. Failures other than a missing member go back
    // to the caller unchanged.
    HRESULT hr = disp->Invoke(DISPID_VALUE, GUID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &value,
                              nullptr, nullptr);
    // An object without a value property simply has no value of that type.
    if (hr == DISP_E_MEMBERNOTFOUND || hr == DISP_E_UNKNOWNNAME) return DISP_E_TYPEMISMATCH;
    if (failed(hr)) return hr;
    // The value may be an object again. The depth ends a chain that leads back to itself: it
    // starts at 0, so at most eight values are read before the result is a type mismatch.
    return convert(value, vt, flags, depth + 1, out);
}

HRESULT convert(const Variant& src, VARTYPE vt, std::uint16_t flags, int depth, Variant* out) {
    // VT_VARIANT as a target means any type, with a reference resolved. Other by-reference targets
    // are refused, as there is no storage for them to point to.
    if (vt != VT_VARIANT && (!is_valid_vartype(vt) || (vt & VT_BYREF))) return DISP_E_BADVARTYPE;
    if (!is_valid_vartype(src.vt())) return DISP_E_BADVARTYPE;
    if (src.is_byref() && !src.as_byref()) return E_POINTER;
    // Holds the resolved value of a by-reference source. It is declared at this level because s
    // points to it until the function ends.
    Variant held;
    const Variant* s = &src;
    if (src.is_byref()) {
        held = src.deref();
        s = &held;
    }
    const VARTYPE sv = s->vt();
    if (vt == VT_VARIANT || sv == vt) {
        *out = *s;
        return S_OK;
    }
    // Arrays convert to the same array type only, which the copy above did.
    if ((sv & VT_ARRAY) || (vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
    if (sv == VT_DISPATCH || sv == VT_UNKNOWN) return from_object(*s, vt, flags, depth, out);
    // An error code converts to nothing but its own type, which the copy above has handled.
    if (sv == VT_ERROR || vt == VT_ERROR) return DISP_E_TYPEMISMATCH;
    if (sv == VT_NULL || vt == VT_NULL) {
        // Null pairs with Empty alone, in both directions. Null to a number or to text is a
        // mismatch, whereas Empty gives 0 or an empty string further down.
        if ((sv != VT_NULL && sv != VT_EMPTY) || (vt != VT_NULL && vt != VT_EMPTY)) return DISP_E_TYPEMISMATCH;
        *out = vt == VT_NULL ? Variant::null() : Variant();
        return S_OK;
    }
    switch (vt) {
        case VT_EMPTY: *out = Variant(); return S_OK;
        case VT_DISPATCH: case VT_UNKNOWN:
            // Empty becomes a null object; numbers and text have no object form.
            if (sv != VT_EMPTY) return DISP_E_TYPEMISMATCH;
            *out = vt == VT_UNKNOWN ? Variant::unknown(nullptr) : Variant::dispatch(nullptr);
            return S_OK;
        case VT_BSTR: return to_text(*s, out);
        case VT_BOOL: return to_boolean(*s, out);
        case VT_DATE: return to_date_value(*s, out);
        default: return to_number(*s, vt, out);
    }
}

// Common body of the typed readers: converts into a temporary and lets get extract the value. On
// failure *out keeps its old value.
template <class T, VARTYPE Vt, class Get>
HRESULT to_typed(const Variant& v, T* out, Get get) {
    if (!out) return E_POINTER;
    Variant r;
    HRESULT hr = change_type(r, v, Vt);
    if (succeeded(hr)) *out = get(r);
    return hr;
}

}  // namespace

HRESULT change_type(Variant& dst, const Variant& src, VARTYPE vt, std::uint16_t flags) {
    try {
        // dst is assigned after the conversion has finished, so src and dst may be the same
        // Variant.
        Variant result;
        HRESULT hr = convert(src, vt, flags, 0, &result);
        if (succeeded(hr)) dst = std::move(result);
        return hr;
    } catch (...) {
        // Conversions answer with a code alone, as every conversion of this layer does.
        return current_exception_code();
    }
}

HRESULT to_i1(const Variant& v, std::int8_t* out) {
    return to_typed<std::int8_t, VT_I1>(v, out, [](const Variant& r) { return r.as_i1(); });
}
HRESULT to_ui1(const Variant& v, std::uint8_t* out) {
    return to_typed<std::uint8_t, VT_UI1>(v, out, [](const Variant& r) { return r.as_ui1(); });
}
HRESULT to_i2(const Variant& v, std::int16_t* out) {
    return to_typed<std::int16_t, VT_I2>(v, out, [](const Variant& r) { return r.as_i2(); });
}
HRESULT to_ui2(const Variant& v, std::uint16_t* out) {
    return to_typed<std::uint16_t, VT_UI2>(v, out, [](const Variant& r) { return r.as_ui2(); });
}
HRESULT to_i4(const Variant& v, std::int32_t* out) {
    return to_typed<std::int32_t, VT_I4>(v, out, [](const Variant& r) { return r.as_i4(); });
}
HRESULT to_ui4(const Variant& v, std::uint32_t* out) {
    return to_typed<std::uint32_t, VT_UI4>(v, out, [](const Variant& r) { return r.as_ui4(); });
}
HRESULT to_i8(const Variant& v, std::int64_t* out) {
    return to_typed<std::int64_t, VT_I8>(v, out, [](const Variant& r) { return r.as_i8(); });
}
HRESULT to_ui8(const Variant& v, std::uint64_t* out) {
    return to_typed<std::uint64_t, VT_UI8>(v, out, [](const Variant& r) { return r.as_ui8(); });
}
HRESULT to_cy(const Variant& v, Currency* out) {
    return to_typed<Currency, VT_CY>(v, out, [](const Variant& r) { return r.as_cy(); });
}
HRESULT to_r4(const Variant& v, float* out) {
    return to_typed<float, VT_R4>(v, out, [](const Variant& r) { return r.as_r4(); });
}
HRESULT to_r8(const Variant& v, double* out) {
    return to_typed<double, VT_R8>(v, out, [](const Variant& r) { return r.as_r8(); });
}
HRESULT to_date(const Variant& v, DATE* out) {
    return to_typed<DATE, VT_DATE>(v, out, [](const Variant& r) { return r.as_date(); });
}
// Hands out the stored Boolean as it is, while the overload for bool reduces any non-zero value to
// true.
HRESULT to_bool(const Variant& v, VARIANT_BOOL* out) {
    return to_typed<VARIANT_BOOL, VT_BOOL>(v, out, [](const Variant& r) { return r.as_bool(); });
}
HRESULT to_bool(const Variant& v, bool* out) {
    return to_typed<bool, VT_BOOL>(v, out, [](const Variant& r) { return r.as_bool() != 0; });
}
HRESULT to_bstr(const Variant& v, Bstr* out) {
    return to_typed<Bstr, VT_BSTR>(v, out, [](const Variant& r) { return r.as_bstr(); });
}

// Fifteen digits hide binary noise: 0.1 + 0.2 needs 17 digits to read back exactly and is written
// as 0.3.
std::u16string format_r8(double v) { return widen(format_real(v, 15)); }
std::string format_r8_utf8(double v) { return format_real(v, 15); }
// Formatted as a float with up to 7 digits, so 0.1 stays 0.1.
std::u16string format_r4(float v) { return widen(format_real(v, 7)); }
std::string format_r4_utf8(float v) { return format_real(v, 7); }
std::u16string format_cy(Currency v) { return widen(format_currency(v.int64)); }

// Follows the same grammar as numeric text in a Variant. *out is written on success alone; text
// that is no number gives DISP_E_TYPEMISMATCH, and one too large gives DISP_E_OVERFLOW.
HRESULT parse_r8(std::u16string_view text, double* out) {
    if (!out) return E_POINTER;
    try {
        Decimal d;
        if (!parse_decimal(text, &d)) return DISP_E_TYPEMISMATCH;
        double v = 0;
        HRESULT hr = decimal_to_real(d, &v);
        if (succeeded(hr)) *out = v;
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace zeta::automation
