/*
 * Turns automation values into text and JSON, and typed text back into automation values. Output
 * starts in variant_text or variant_json: both resolve a by-reference value, treat arrays element
 * by element by calling themselves again, and choose the form by the value's type. Input goes
 * through argument_value, which tries parse_number, parse_bool or the date readers depending on
 * the target type and leaves the rest to the standard conversions. No state is kept between calls.
 */
#include "apps/zeta/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "platform/automation/convert.h"
#include "platform/automation/date.h"

namespace zeta::cli {

using namespace automation;

namespace {

// Folds only the letters A to Z by hand, so the process locale has no influence; other bytes must
// match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Infinity and NaN are answered first. The 1e15 bound keeps the cast to a 64-bit integer in range;
// larger whole numbers go on to to_chars.
std::string shortest(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Whole numbers as they are written on an analyzer's panel: 3100000000, not 3.1e+09.
    if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<std::int64_t>(v));
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back as the same double,
    // at most 24 characters, so the buffer cannot run out.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Kept apart from the double form because widening first would show digits the float never had:
// 0.1f would print as 0.10000000149011612 instead of 0.1.
std::string shortest(float v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

nlohmann::json real_json(double v) {
    if (!std::isfinite(v)) return nullptr;  // JSON has no such numbers
    return v;
}

// The elements of a one- or two-dimensional array in JSON; more dimensions are
// written flat (no server member returns them).
nlohmann::json array_json(const SafeArray& a) {
    nlohmann::json out = nlohmann::json::array();
    if (a.dims() == 2) {
        // Elements lie with the first index running fastest, so row r, column c is at r + c *
        // rows. With 3 rows, row 1 of column 2 is element 1 + 2 * 3 = 7.
        const std::uint32_t rows = a.count(1), cols = a.count(2);
        for (std::uint32_t r = 0; r < rows; ++r) {
            nlohmann::json row = nlohmann::json::array();
            for (std::uint32_t c = 0; c < cols; ++c)
                row.push_back(variant_json(a.at(r + static_cast<std::size_t>(c) * rows)));
            out.push_back(std::move(row));
        }
        return out;
    }
    for (std::size_t i = 0; i < a.size(); ++i) out.push_back(variant_json(a.at(i)));
    return out;
}

}  // namespace

std::string iso_date(DATE d) {
    DateParts p;
    // The conversion rounds to whole milliseconds; a date it refuses gives an empty string, which
    // variant_json also passes on as "" and not as null.
    if (failed(date_to_parts(d, &p, DateRounding::millisecond))) return {};
    std::string text =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour, p.minute, p.second);
    // Padded to three digits, so 5 ms is written as .005 and not as .5.
    if (p.millisecond) text += fmt::format(".{:03}", p.millisecond);
    return text;
}

std::string variant_text(const Variant& v0, std::string_view sep) {
    // The dereferenced value stays in this local for the whole call, since the array pointer below
    // is taken from it.
    const Variant v = v0.is_byref() ? v0.deref() : v0;
    if (v.is_array()) {
        const SafeArray* a = v.as_array();
        std::string out;
        // A value can have an array type and yet hold no array; that prints as nothing.
        if (!a) return out;
        if (a->dims() == 2) {
            // One row per index of the first dimension, columns separated by tabs.
            const std::uint32_t rows = a->count(1), cols = a->count(2);
            for (std::uint32_t r = 0; r < rows; ++r) {
                // Separators go between rows and not after the last one, so the caller decides how
                // the text ends.
                if (r) out += sep;
                for (std::uint32_t c = 0; c < cols; ++c) {
                    if (c) out += '\t';
                    out += variant_text(a->at(r + static_cast<std::size_t>(c) * rows), sep);
                }
            }
            return out;
        }
        for (std::size_t i = 0; i < a->size(); ++i) {
            if (i) out += sep;
            out += variant_text(a->at(i), sep);
        }
        return out;
    }
    switch (v.vt()) {
        case VT_EMPTY:
        case VT_NULL: return {};
        case VT_R4: return shortest(v.as_r4());
        case VT_R8: return shortest(v.as_r8());
        case VT_BOOL: return v.as_bool() ? "true" : "false";
        case VT_DATE: return iso_date(v.as_date());
        case VT_BSTR: return v.as_bstr().utf8();
        case VT_ERROR:
            // A missing optional argument also travels as VT_ERROR, so it has to be told apart
            // from a real error code before formatting.
            return v.is_missing() ? std::string()
                                  : fmt::format("error 0x{:08X}", static_cast<std::uint32_t>(v.as_error()));
        case VT_DISPATCH:
        case VT_UNKNOWN: return v.as_unknown() ? "(object)" : "(nothing)";
        default: {
            Bstr text;
            // The types not named above, such as the integers and currency, use the standard
            // conversion to text. If that fails, the type's name in parentheses stands in for the
            // value.
            if (succeeded(to_bstr(v, &text))) return text.utf8();
            return "(" + vartype_name(v.vt()) + ")";
        }
    }
}

nlohmann::json variant_json(const Variant& v0) {
    const Variant v = v0.is_byref() ? v0.deref() : v0;
    if (v.is_array()) return v.as_array() ? array_json(*v.as_array()) : nlohmann::json::array();
    switch (v.vt()) {
        case VT_I1: return v.as_i1();
        case VT_UI1: return v.as_ui1();
        case VT_I2: return v.as_i2();
        case VT_UI2: return v.as_ui2();
        case VT_I4:
        case VT_INT: return v.as_i4();
        case VT_UI4:
        case VT_UINT: return v.as_ui4();
        case VT_I8: return v.as_i8();
        case VT_UI8: return v.as_ui8();
        case VT_R4: return real_json(static_cast<double>(v.as_r4()));
        case VT_R8: return real_json(v.as_r8());
        // Currency is a 64-bit integer counting ten-thousandths: 12345 becomes 1.2345. Very large
        // amounts lose their last digits in the double.
        case VT_CY: return static_cast<double>(v.as_cy().int64) / 10000.0;
        // An automation true is stored as -1; the comparison makes it a JSON Boolean instead of a
        // number.
        case VT_BOOL: return v.as_bool() != 0;
        case VT_DATE: return iso_date(v.as_date());
        case VT_BSTR: return v.as_bstr().utf8();
        case VT_ERROR:
            if (v.is_missing()) return nullptr;
            return v.as_error();
        default: return nullptr;
    }
}

std::optional<double> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view t = text;
    if (t.front() == '+') t.remove_prefix(1);  // from_chars takes no plus sign
    // Refuses a lone plus sign and a doubled one such as "++5".
    if (t.empty() || t.front() == '+') return std::nullopt;
    double v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    // The number must use up the whole text: "20ms" stops at the m and is refused. A value too
    // large for a double, such as 1e999, is refused through the error code.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    // from_chars also accepts the words inf and nan, which are not wanted as numbers here.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<bool> parse_bool(std::string_view text) {
    for (std::string_view w : {"true", "on", "yes", "1"})
        if (iequals(text, w)) return true;
    for (std::string_view w : {"false", "off", "no", "0"})
        if (iequals(text, w)) return false;
    return std::nullopt;
}

// Writes *out only on success; on a failed HRESULT the caller's value is left as it was.
HRESULT argument_value(std::string_view text, VARTYPE vt, Variant* out) {
    if (vt == VT_VARIANT) {
        // Tested before any guessing, so "str:42" gives the text 42 and not an integer.
        if (text.substr(0, 4) == "str:") {
            *out = Variant::from_utf8(text.substr(4));
            return S_OK;
        }
        if (auto n = parse_number(text)) {
            const double d = *n;
            // Decided by the spelling and not by the value: "5" becomes VT_I4, while "5.0" and
            // "1e3" stay VT_R8. "3000000000" is spelled as an integer but exceeds 2147483647, so
            // it is VT_R8 too.
            const bool integral = text.find_first_of(".eE") == std::string_view::npos;
            if (integral && d >= std::numeric_limits<std::int32_t>::min() &&
                d <= std::numeric_limits<std::int32_t>::max())
                *out = Variant(static_cast<std::int32_t>(d));
            else
                *out = Variant(d);
            return S_OK;
        }
        // Numbers were tried first, so "1" and "0" have already become integers; only words such
        // as "on" or "no" get this far.
        if (auto b = parse_bool(text)) {
            *out = Variant::boolean(*b);
            return S_OK;
        }
        *out = Variant::from_utf8(text);
        return S_OK;
    }
    // Taken as typed: the "str:" prefix has no meaning here and stays in the text.
    if (vt == VT_BSTR) {
        *out = Variant::from_utf8(text);
        return S_OK;
    }
    // Only the words of parse_bool count, so "2" is a type mismatch even though it is a number.
    if (vt == VT_BOOL) {
        if (auto b = parse_bool(text)) {
            *out = Variant::boolean(*b);
            return S_OK;
        }
        return DISP_E_TYPEMISMATCH;
    }
    if (vt == VT_DATE) {
        // ISO text first ("2026-12-19T05:41:53" or with a blank), then the general date text.
        int y, mo, d, h = 0, mi = 0, s = 0;
        char sepc = 0;
        std::string t(text);
        // Three fields read mean that year, month and day are set; they have no initial value, so
        // fewer must not pass. Time fields not typed stay 0: "2026-12-19" is midnight. The %c
        // takes the T or the blank.
        if (std::sscanf(t.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sepc, &h, &mi, &s) >= 3) {
            DateParts p;
            p.year = y;
            p.month = mo;
            p.day = d;
            p.hour = h;
            p.minute = mi;
            p.second = s;
            DATE value = 0;
            const HRESULT hr = date_from_parts(p, &value);
            // Text that looks like an ISO date but names an impossible one fails here and is not
            // tried again as general date text.
            if (failed(hr)) return hr;
            *out = Variant::date(value);
            return S_OK;
        }
        DATE value = 0;
        const HRESULT hr = parse_date(utf8_to_utf16(text), &value);
        if (failed(hr)) return hr;
        *out = Variant::date(value);
        return S_OK;
    }
    // Numbers: read without the locale, then converted (range-checked) to the target.
    if (auto n = parse_number(text)) {
        Variant converted;
        const HRESULT hr = change_type(converted, Variant(*n), vt);
        if (failed(hr)) return hr;
        *out = std::move(converted);
        return S_OK;
    }
    // Text that parse_number refuses gets a last chance with the standard conversion from a
    // string, whose failure code goes to the caller.
    Variant converted;
    const HRESULT hr = change_type(converted, Variant::from_utf8(text), vt);
    if (failed(hr)) return hr;
    *out = std::move(converted);
    return S_OK;
}

}  // namespace zeta::cli
