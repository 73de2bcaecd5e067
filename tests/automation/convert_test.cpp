/*
 * Checks conversion between automation value types, and the formatting and parsing of real
 * numbers, against tables of inputs with the expected HRESULT and result. Scalar tables go through
 * convert_or_sentinel, which presets the destination and so also proves that a failed conversion
 * leaves it alone. Integer ranges are not listed by hand but generated from numeric_limits. Two
 * small objects, one with a value property and one without IDispatch, stand in for the object
 * sources; the first records how it was asked. The full type matrix is compared with a separately
 * written rule, must_mismatch.
 */
#include "platform/automation/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/automation/object.h"

using namespace zeta::automation;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// An object whose value property (DISPID_VALUE, property get) returns a stored value,
// and which records how it was asked.
class ValueObject : public Object<ValueObject, IDispatch> {
public:
    // With a failing result the object refuses to give its value, which lets a test see which
    // error codes reach the caller.
    explicit ValueObject(Variant value, HRESULT result = S_OK) : value_(std::move(value)), result_(result) {}

    HRESULT GetTypeInfoCount(std::uint32_t* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const Guid&, const char16_t* const*, std::uint32_t, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID member, const Guid& riid, LCID lcid, std::uint16_t flags, DispParams* params,
                   Variant* result, ExcepInfo*, std::uint32_t*) override {
        ++calls;
        // Overwritten on each call, so it describes the latest request and not the whole history.
        last_ok = member == DISPID_VALUE && riid == GUID_NULL && lcid == LOCALE_USER_DEFAULT &&
                  flags == DISPATCH_PROPERTYGET && params && params->cArgs == 0 && params->cNamedArgs == 0;
        if (failed(result_)) return result_;
        // Returns the object as its own value, an endless chain that the conversion has to give up
        // on.
        if (self_value) {
            *result = Variant::dispatch(this);
            return S_OK;
        }
        *result = value_;
        return S_OK;
    }

    int calls = 0;
    bool last_ok = false;
    bool self_value = false;

private:
    Variant value_;
    HRESULT result_;
};

struct IPlain : IUnknown {
    // Exists so that PlainObject has some interface to implement that is neither IDispatch nor an
    // event interface.
    ZETA_INTERFACE("{6A1C7E52-3F0B-4C1D-9E2A-5B8D4F6A7C31}", IUnknown);

protected:
    ~IPlain() = default;
};

// An object with no IDispatch, so no value.
class PlainObject : public Object<PlainObject, IPlain> {};

// Falls back to hexadecimal for codes without a name, so a failed comparison prints something
// readable.
std::string hr_text(HRESULT hr) {
    const auto name = hresult_name(hr);
    return name.empty() ? hresult_hex(hr) : std::string(name);
}

// Compares the texts and not the numbers, so a failure shows names such as DISP_E_OVERFLOW.
#define EXPECT_HR(expected, actual) EXPECT_EQ(hr_text(expected), hr_text(actual))

Variant convert_or_sentinel(const Variant& src, VARTYPE vt, HRESULT* hr, std::uint16_t flags = 0) {
    // The destination starts as text that no table expects. If the conversion fails, finding the
    // same text again proves that nothing was written.
    Variant dst = Variant::from_utf8("sentinel");
    *hr = change_type(dst, src, vt, flags);
    if (failed(*hr)) {
        EXPECT_EQ(dst, Variant::from_utf8("sentinel")) << "dst must be untouched on failure";
    }
    return dst;
}

// ---- integer ranges --------------------------------------------------------------

struct IntCase {
    std::string what;
    Variant src;
    HRESULT hr;
    // The same result in both readings, because no single 64-bit type holds both the lowest VT_I8
    // and the highest VT_UI8. run_boundaries reads the one that suits the signedness of the
    // target.
    std::int64_t value_signed = 0;
    std::uint64_t value_unsigned = 0;
};

// Text of min-1, min, max and max+1 of T, exact even where 64 bits cannot hold them.
template <class T>
std::vector<std::string> boundary_texts() {
    using L = std::numeric_limits<T>;
    std::vector<std::string> out;
    if constexpr (L::is_signed) {
        // Size of the minimum without negating it directly, which would overflow. For 8 bits:
        // -(-128 + 1) + 1 = 128, and the two texts become "-129" and "-128".
        const std::uint64_t mag = static_cast<std::uint64_t>(-(L::min() + 1)) + 1;
        out.push_back("-" + std::to_string(mag + 1));
        out.push_back("-" + std::to_string(mag));
    } else {
        // For an unsigned type the lower pair is fixed: -1 is just outside and 0 is the minimum.
        out.push_back("-1");
        out.push_back("0");
    }
    const std::uint64_t hi = static_cast<std::uint64_t>(L::max());
    out.push_back(std::to_string(hi));
    // At 64 bits hi + 1 would wrap round to 0, so 2^64 is written out as text.
    out.push_back(hi == std::numeric_limits<std::uint64_t>::max() ? "18446744073709551616" : std::to_string(hi + 1));
    return out;
}

template <class T>
std::vector<IntCase> boundary_cases() {
    using L = std::numeric_limits<T>;
    constexpr bool is_signed = L::is_signed;
    // Widened to 64 bits once, so the arithmetic below does not depend on the width of T.
    const std::int64_t lo = static_cast<std::int64_t>(L::min());
    const std::uint64_t hi = static_cast<std::uint64_t>(L::max());
    auto ok_lo = [&](std::string what, Variant v) {
        return IntCase{what, v, S_OK, lo, static_cast<std::uint64_t>(lo)};
    };
    auto ok_hi = [&](std::string what, Variant v) {
        return IntCase{what, v, S_OK, static_cast<std::int64_t>(hi), hi};
    };
    auto over = [](std::string what, Variant v) { return IntCase{what, v, DISP_E_OVERFLOW}; };
    std::vector<IntCase> c;

    // From 64-bit integers: min-1 and max+1 where they exist in I8/UI8.
    if (lo > std::numeric_limits<std::int64_t>::min()) c.push_back(over("I8 min-1", Variant::i8(lo - 1)));
    // The row before this one is left out for the 64-bit signed type, where lo - 1 would itself
    // overflow.
    c.push_back(ok_lo("I8 min", Variant::i8(lo)));
    // The unsigned 64-bit maximum does not fit a signed source, so that type gets no such row; its
    // maximum is covered by the UI8 row.
    if (hi <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        c.push_back(ok_hi("I8 max", Variant::i8(static_cast<std::int64_t>(hi))));
    c.push_back(ok_hi("UI8 max", Variant::ui8(hi)));
    // Left out for the 64-bit unsigned type, where hi + 1 would wrap to 0 and be in range.
    if (hi < std::numeric_limits<std::uint64_t>::max()) c.push_back(over("UI8 max+1", Variant::ui8(hi + 1)));

    // From doubles: exact below 2^53; the 64-bit ends use the nearest doubles.
    if constexpr (sizeof(T) < 8) {
        c.push_back(over("R8 min-1", Variant::r8(static_cast<double>(lo) - 1)));
        c.push_back(ok_lo("R8 min", Variant::r8(static_cast<double>(lo))));
        c.push_back(ok_hi("R8 max", Variant::r8(static_cast<double>(hi))));
        c.push_back(over("R8 max+1", Variant::r8(static_cast<double>(hi) + 1)));
        // Halves at the ends go to the even neighbour: in range only when that is.
        const double lo_half = static_cast<double>(lo) - 0.5, hi_half = static_cast<double>(hi) + 0.5;
        // For 8 bits signed, -128.5 lies between -129 and -128 and goes to the even -128, which
        // fits. 127.5 goes to the even 128, which does not.
        const bool lo_even = lo % 2 == 0, hi_even = hi % 2 == 0;
        c.push_back(lo_even ? ok_lo("R8 min-0.5", Variant::r8(lo_half)) : over("R8 min-0.5", Variant::r8(lo_half)));
        c.push_back(hi_even ? ok_hi("R8 max+0.5", Variant::r8(hi_half)) : over("R8 max+0.5", Variant::r8(hi_half)));
        // Slightly more than half is no longer a tie: 127.51 rounds to 128 and, in the next row,
        // -128.51 rounds to -129, both out of range.
        c.push_back(over("R8 max+0.51", Variant::r8(static_cast<double>(hi) + 0.51)));
        c.push_back(over("R8 min-0.51", Variant::r8(static_cast<double>(lo) - 0.51)));
    } else if constexpr (is_signed) {
        // -2^63 is exactly a double and in range, while 2^63 is the first one too large. The
        // neighbour below it is 2^63 - 1024, as doubles of that size are 1024 apart.
        c.push_back(ok_lo("R8 -2^63", Variant::r8(-9223372036854775808.0)));
        c.push_back(over("R8 2^63", Variant::r8(9223372036854775808.0)));
        c.push_back(IntCase{"R8 below 2^63", Variant::r8(9223372036854774784.0), S_OK, 9223372036854774784});
    } else {
        c.push_back(over("R8 2^64", Variant::r8(18446744073709551616.0)));
        // The largest double below 2^64 is 2^64 - 2048. It fits just the unsigned reading, so the
        // signed field is left at 0 and is not read.
        c.push_back(IntCase{"R8 below 2^64", Variant::r8(18446744073709549568.0), S_OK, 0, 18446744073709549568u});
        c.push_back(over("R8 -1", Variant::r8(-1.0)));
        // Rounding comes before the range check: -0.5 goes to the even 0 and is accepted, although
        // the source is negative and the target unsigned.
        c.push_back(IntCase{"R8 -0.5", Variant::r8(-0.5), S_OK, 0, 0});
    }

    // From text, exactly.
    const auto t = boundary_texts<T>();
    // The texts stand in the order min-1, min, max, max+1. The blanks around the minimum show that
    // surrounding space is ignored.
    c.push_back(over("text min-1", Variant::from_utf8(t[0])));
    c.push_back(ok_lo("text min", Variant::from_utf8(" " + t[1] + " ")));
    c.push_back(ok_hi("text max", Variant::from_utf8(t[2])));
    c.push_back(over("text max+1", Variant::from_utf8(t[3])));
    // A fraction below one half is dropped: "127.4" still gives 127, so the limit applies to the
    // rounded number.
    c.push_back(ok_hi("text max.4", Variant::from_utf8(t[2] + ".4")));
    return c;
}

template <class T>
void run_boundaries(VARTYPE vt) {
    // The trace names target and source, because the cases come from a generator and have no line
    // of their own to point to.
    for (const auto& c : boundary_cases<T>()) {
        SCOPED_TRACE(vartype_name(vt) + " from " + c.what);
        HRESULT hr = S_OK;
        const Variant r = convert_or_sentinel(c.src, vt, &hr);
        EXPECT_HR(c.hr, hr);
        // Values are compared when both sides succeeded; a wrong HRESULT was already reported, and
        // the sentinel text would add a second, confusing failure.
        if (succeeded(hr) && succeeded(c.hr)) {
            EXPECT_EQ(r.vt(), vt);
            if constexpr (std::numeric_limits<T>::is_signed)
                EXPECT_EQ(r.as_i8(), c.value_signed);
            else
                EXPECT_EQ(r.as_ui8(), c.value_unsigned);
        }
    }
}

// VT_INT and VT_UINT are run with the 32-bit types, which fixes their range to that of VT_I4 and
// VT_UI4.
TEST(ChangeType, IntegerRangesAtEveryBoundary) {
    run_boundaries<std::int8_t>(VT_I1);
    run_boundaries<std::int16_t>(VT_I2);
    run_boundaries<std::int32_t>(VT_I4);
    run_boundaries<std::int32_t>(VT_INT);
    run_boundaries<std::int64_t>(VT_I8);
    run_boundaries<std::uint8_t>(VT_UI1);
    run_boundaries<std::uint16_t>(VT_UI2);
    run_boundaries<std::uint32_t>(VT_UI4);
    run_boundaries<std::uint32_t>(VT_UINT);
    run_boundaries<std::uint64_t>(VT_UI8);
}

struct RoundCase {
    Variant src;
    VARTYPE vt;
    HRESULT hr;
    // The result as a 64-bit integer. For a currency target it counts ten-thousandths, so 1.23456
    // is expected as 12346.
    std::int64_t value;
};

TEST(ChangeType, RealsAndCurrencyRoundHalfToEven) {
    // A tie goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4. Currency sources are in
    // ten-thousandths: 25000 is 2.5 and gives 2, while 25001 is past the tie and gives 3. At the
    // top of the currency range, .58065 ties to the even .5806 and fits, but .58075 ties to .5808,
    // one step above the maximum .5807, and overflows.
    const RoundCase cases[] = {
        {Variant(2.5), VT_I4, S_OK, 2},
        {Variant(3.5), VT_I4, S_OK, 4},
        {Variant(-2.5), VT_I4, S_OK, -2},
        {Variant(-3.5), VT_I4, S_OK, -4},
        {Variant(0.5), VT_I2, S_OK, 0},
        {Variant(-0.5), VT_I2, S_OK, 0},
        {Variant(1.5), VT_I1, S_OK, 2},
        {Variant(2.4999999999999996), VT_I4, S_OK, 2},
        {Variant(2.5000000000000004), VT_I4, S_OK, 3},
        {Variant(-1e-300), VT_I4, S_OK, 0},
        {Variant(4503599627370497.0), VT_I8, S_OK, 4503599627370497},
        {Variant(2.5f), VT_I2, S_OK, 2},
        {Variant(kNaN), VT_I4, DISP_E_OVERFLOW, 0},
        {Variant(kNaN), VT_UI1, DISP_E_OVERFLOW, 0},
        {Variant(kInf), VT_I8, DISP_E_OVERFLOW, 0},
        {Variant(-kInf), VT_I2, DISP_E_OVERFLOW, 0},
        {Variant::date(36880.5), VT_I4, S_OK, 36880},
        {Variant::cy({25000}), VT_I4, S_OK, 2},
        {Variant::cy({35000}), VT_I4, S_OK, 4},
        {Variant::cy({-25000}), VT_I4, S_OK, -2},
        {Variant::cy({25001}), VT_I4, S_OK, 3},
        {Variant::cy({-5000}), VT_UI1, S_OK, 0},
        {Variant::cy({-5001}), VT_UI1, DISP_E_OVERFLOW, 0},
        {Variant::cy({std::numeric_limits<std::int64_t>::min()}), VT_I8, S_OK, -922337203685478},
        {Variant(u"2.5"), VT_I4, S_OK, 2},
        {Variant(u"-3.5"), VT_I4, S_OK, -4},
        {Variant(u" 42 "), VT_I4, S_OK, 42},
        {Variant(u"1e3"), VT_I2, S_OK, 1000},
        {Variant(u".5e1"), VT_I2, S_OK, 5},
        {Variant(u"2.5000000000000000001"), VT_I4, S_OK, 3},
        {Variant(u"-0.4"), VT_UI4, S_OK, 0},
        {Variant(u"1e-400"), VT_I4, S_OK, 0},
        {Variant(u"1e400"), VT_I4, DISP_E_OVERFLOW, 0},
        {Variant(u"1e99999999999999999999999"), VT_UI8, DISP_E_OVERFLOW, 0},
        // To currency: halves to even at the fourth decimal, reals as they print.
        {Variant(0.00015), VT_CY, S_OK, 2},
        {Variant(0.00025), VT_CY, S_OK, 2},
        {Variant(1.23456), VT_CY, S_OK, 12346},
        {Variant(-1.23455), VT_CY, S_OK, -12346},
        {Variant(0.1f), VT_CY, S_OK, 1000},
        {Variant(922337203685477.5), VT_CY, S_OK, 9223372036854775000},
        {Variant(922337203685478.0), VT_CY, DISP_E_OVERFLOW, 0},
        {Variant(kNaN), VT_CY, DISP_E_OVERFLOW, 0},
        {Variant(u"922337203685477.5807"), VT_CY, S_OK, std::numeric_limits<std::int64_t>::max()},
        {Variant(u"922337203685477.58065"), VT_CY, S_OK, std::numeric_limits<std::int64_t>::max() - 1},
        {Variant(u"922337203685477.58075"), VT_CY, DISP_E_OVERFLOW, 0},
        {Variant(u"922337203685477.5808"), VT_CY, DISP_E_OVERFLOW, 0},
        {Variant(u"-922337203685477.5808"), VT_CY, S_OK, std::numeric_limits<std::int64_t>::min()},
        {Variant(u"0.00005"), VT_CY, S_OK, 0},
        {Variant(u"0.00015"), VT_CY, S_OK, 2},
        {Variant::i8(922337203685477), VT_CY, S_OK, 9223372036854770000},
        {Variant::i8(922337203685478), VT_CY, DISP_E_OVERFLOW, 0},
        {Variant::ui8(std::numeric_limits<std::uint64_t>::max()), VT_CY, DISP_E_OVERFLOW, 0},
        {Variant(true), VT_CY, S_OK, -10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug_string(c.src) + " to " + vartype_name(c.vt));
        HRESULT hr = S_OK;
        const Variant r = convert_or_sentinel(c.src, c.vt, &hr);
        EXPECT_HR(c.hr, hr);
        if (succeeded(hr) && succeeded(c.hr)) {
            // as_i8 is read for integer and currency results alike; for currency it yields the
            // scaled integer that the table lists.
            EXPECT_EQ(r.as_i8(), c.value);
        }
    }
}

TEST(ChangeType, RealTargets) {
    struct Case {
        Variant src;
        VARTYPE vt;
        HRESULT hr;
        // Kept as a double for both targets. Rows for VT_R4 therefore state the float widened to
        // double, such as 0.0001f and not 0.0001.
        double value;
    };
    const double fmax = std::numeric_limits<float>::max();
    // Too large and too small are treated differently: 3.5e38 is an overflow for VT_R4, while
    // 1e-50 quietly becomes 0. An infinite source is not an overflow and stays infinite. The fmax
    // * 1.0000001 row is a finite double that lies past the rounding limit of a float.
    const Case cases[] = {
        {Variant::i8(std::numeric_limits<std::int64_t>::min()), VT_R8, S_OK, -9223372036854775808.0},
        {Variant::ui8(std::numeric_limits<std::uint64_t>::max()), VT_R8, S_OK, 18446744073709551616.0},
        {Variant::cy({-12345}), VT_R8, S_OK, -1.2345},
        {Variant::cy({1}), VT_R4, S_OK, static_cast<double>(0.0001f)},
        {Variant(true), VT_R8, S_OK, -1.0},
        {Variant(), VT_R8, S_OK, 0.0},
        {Variant(0.1f), VT_R8, S_OK, static_cast<double>(0.1f)},
        {Variant(fmax), VT_R4, S_OK, fmax},
        {Variant(fmax * 1.0000001), VT_R4, DISP_E_OVERFLOW, 0},
        {Variant(-1e39), VT_R4, DISP_E_OVERFLOW, 0},
        {Variant(1e-50), VT_R4, S_OK, 0.0},
        {Variant(kInf), VT_R4, S_OK, kInf},
        {Variant(u"3.4028235e38"), VT_R4, S_OK, fmax},
        {Variant(u"3.5e38"), VT_R4, DISP_E_OVERFLOW, 0},
        {Variant(u"1e-50"), VT_R4, S_OK, 0.0},
        {Variant(u"1e308"), VT_R8, S_OK, 1e308},
        {Variant(u"-1e309"), VT_R8, DISP_E_OVERFLOW, 0},
        {Variant(u"0.1"), VT_R8, S_OK, 0.1},
        {Variant::date(-1.25), VT_R8, S_OK, -1.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug_string(c.src) + " to " + vartype_name(c.vt));
        HRESULT hr = S_OK;
        const Variant r = convert_or_sentinel(c.src, c.vt, &hr);
        EXPECT_HR(c.hr, hr);
        if (succeeded(hr) && succeeded(c.hr)) {
            EXPECT_EQ(r.vt(), c.vt);
            // Widening a float to double is exact, so the comparison can be exact too.
            EXPECT_EQ(c.vt == VT_R4 ? static_cast<double>(r.as_r4()) : r.as_r8(), c.value);
        }
    }
    Variant r;
    ASSERT_EQ(change_type(r, Variant(kNaN), VT_R4), S_OK);
    // NaN is not equal to itself, so it cannot be a row in the table above and is tested by
    // itself.
    EXPECT_TRUE(std::isnan(r.as_r4()));
}

TEST(ChangeType, DateTargetsCheckTheDateRange) {
    struct Case {
        Variant src;
        HRESULT hr;
        double value;
    };
    // The accepted range runs from day -657434 up to, but not including, 2958466. -657434.99 still
    // counts, because in a negative date the fraction is the time within that day and does not
    // move to the day before. Text that is only a number ("36880") is no date, and a day that does
    // not exist is a mismatch, but a year past the range is an overflow.
    const Case cases[] = {
        {Variant(-657434.0), S_OK, -657434.0},
        {Variant(-657434.99), S_OK, -657434.99},
        {Variant(-657435.0), DISP_E_OVERFLOW, 0},
        {Variant(2958465.999), S_OK, 2958465.999},
        {Variant(2958466.0), DISP_E_OVERFLOW, 0},
        {Variant(kNaN), DISP_E_OVERFLOW, 0},
        {Variant::i4(3000000), DISP_E_OVERFLOW, 0},
        {Variant(true), S_OK, -1.0},
        {Variant::cy({15000}), S_OK, 1.5},
        {Variant(u"12/20/2000"), S_OK, 36880.0},
        {Variant(u"12:00 PM"), S_OK, 0.5},
        {Variant(u"36880"), DISP_E_TYPEMISMATCH, 0},
        {Variant(u"2/30/2001"), DISP_E_TYPEMISMATCH, 0},
        {Variant(u"1/1/10000"), DISP_E_OVERFLOW, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug_string(c.src));
        HRESULT hr = S_OK;
        const Variant r = convert_or_sentinel(c.src, VT_DATE, &hr);
        EXPECT_HR(c.hr, hr);
        if (succeeded(hr) && succeeded(c.hr)) {
            // Comparing whole variants checks the type VT_DATE along with the number.
            EXPECT_EQ(r, Variant::date(c.value));
        }
    }
}

// ---- Booleans --------------------------------------------------------------------

TEST(ChangeType, BooleansAreMinusOneAndTrueFalseText) {
    struct Case {
        Variant src;
        VARTYPE vt;
        Variant expected;  // VT_EMPTY: DISP_E_TYPEMISMATCH expected
    };
    // True is -1, that is all bits set, so it becomes 255 in VT_UI1 and 65535 in VT_UI2 instead of
    // overflowing. A raw boolean of 1 is brought to -1 as well. In the other direction whatever is
    // not zero is true, including NaN. Text is judged by its digits: "1e-9999" is true although it
    // would round to 0 as a double. Empty text is a mismatch, while an empty variant is false.
    const Case cases[] = {
        {Variant(true), VT_I2, Variant::i2(-1)},
        {Variant(true), VT_I8, Variant::i8(-1)},
        {Variant(true), VT_UI1, Variant::ui1(255)},
        {Variant(true), VT_UI2, Variant::ui2(65535)},
        {Variant(true), VT_UI8, Variant::ui8(std::numeric_limits<std::uint64_t>::max())},
        {Variant(false), VT_UI4, Variant::ui4(0)},
        {Variant(true), VT_BSTR, Variant(u"True")},
        {Variant(false), VT_BSTR, Variant(u"False")},
        {Variant::bool_raw(1), VT_I4, Variant::i4(-1)},
        {Variant::bool_raw(1), VT_BSTR, Variant(u"True")},
        {Variant::i4(2), VT_BOOL, Variant(true)},
        {Variant::ui8(1ull << 63), VT_BOOL, Variant(true)},
        {Variant(0.1), VT_BOOL, Variant(true)},
        {Variant(-0.0), VT_BOOL, Variant(false)},
        {Variant(kNaN), VT_BOOL, Variant(true)},
        {Variant::cy({1}), VT_BOOL, Variant(true)},
        {Variant::date(0), VT_BOOL, Variant(false)},
        {Variant(), VT_BOOL, Variant(false)},
        {Variant(u"True"), VT_BOOL, Variant(true)},
        {Variant(u"  fAlSe "), VT_BOOL, Variant(false)},
        {Variant(u"TRUE"), VT_BOOL, Variant(true)},
        {Variant(u"-1"), VT_BOOL, Variant(true)},
        {Variant(u"0.0"), VT_BOOL, Variant(false)},
        {Variant(u"1e-9999"), VT_BOOL, Variant(true)},
        {Variant(u"1e99999"), VT_BOOL, Variant(true)},
        {Variant(u"yes"), VT_BOOL, Variant()},
        {Variant(u"Truee"), VT_BOOL, Variant()},
        {Variant(u""), VT_BOOL, Variant()},
        {Variant(Bstr()), VT_BOOL, Variant()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug_string(c.src) + " to " + vartype_name(c.vt));
        HRESULT hr = S_OK;
        const Variant r = convert_or_sentinel(c.src, c.vt, &hr);
        // An empty expected value marks a row that must fail; no conversion in the table yields
        // VT_EMPTY, so the marker is unambiguous.
        if (c.expected.is_empty()) {
            EXPECT_HR(DISP_E_TYPEMISMATCH, hr);
        } else {
            EXPECT_HR(S_OK, hr);
            EXPECT_EQ(r, c.expected);
        }
    }
}

// ---- text --------------------------------------------------------------------------

TEST(FormatR8, ShortestUpToFifteenDigitsAndExponentThresholds) {
    struct Case {
        double v;
        const char* text;
    };
    // The value is rounded to 15 significant digits first and the notation is chosen afterwards:
    // 999999999999999.9 needs 16 digits, rounds up to 10^15 and so prints as "1E+15". Plain
    // notation is used from 0.00001 up to 15 digits before the point. The exponent has at least
    // two digits, and negative zero loses its sign.
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {1.0, "1"},
        {-2.5, "-2.5"},
        {100.0, "100"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.3"},
        {1.0 / 3.0, "0.333333333333333"},
        {2.0 / 3.0, "0.666666666666667"},
        {123456789012345.0, "123456789012345"},
        {99999999999999.9, "99999999999999.9"},
        {999999999999999.0, "999999999999999"},
        {999999999999999.9, "1E+15"},
        {1e14, "100000000000000"},
        {1e15, "1E+15"},
        {1e16, "1E+16"},
        {1234567890123456.0, "1.23456789012346E+15"},
        {-1.5e20, "-1.5E+20"},
        {0.00001, "0.00001"},
        {0.0000123, "0.0000123"},
        {0.000001, "1E-06"},
        {1.5e-7, "1.5E-07"},
        {1e-100, "1E-100"},
        {1e308, "1E+308"},
        {std::numeric_limits<double>::max(), "1.79769313486232E+308"},
        {std::numeric_limits<double>::denorm_min(), "5E-324"},
        {2.2250738585072014e-308, "2.2250738585072E-308"},
        {0.1234567890123456789, "0.123456789012346"},
        {kNaN, "NaN"},
        {kInf, "Infinity"},
        {-kInf, "-Infinity"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_r8_utf8(c.v), c.text) << c.text;
        // The UTF-16 variant must agree with the UTF-8 one on the same rows.
        EXPECT_EQ(format_r8(c.v), utf8_to_utf16(c.text)) << c.text;
    }
}

TEST(FormatR4, SevenDigits) {
    struct Case {
        float v;
        const char* text;
    };
    // The limit is seven digits here: 1234567 stays plain, while 16777216 has eight and becomes
    // 1.677722E+07. The switch for small numbers lies where it does for doubles, between 0.00001
    // and 0.000001.
    const Case cases[] = {
        {0.1f, "0.1"},        {1.0f / 3.0f, "0.3333333"}, {1234567.0f, "1234567"},
        {12345678.0f, "1.234568E+07"}, {16777216.0f, "1.677722E+07"}, {-2.5f, "-2.5"},
        {1e-5f, "0.00001"},   {1e-6f, "1E-06"},           {std::numeric_limits<float>::max(), "3.402823E+38"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_r4_utf8(c.v), c.text) << c.text;
}

TEST(FormatR8, ReadsBackWithinFifteenDigits) {
    // Values with at most 15 significant digits read back exactly, at every magnitude.
    const char* mantissas[] = {"1",          "1.5", "9.99999999999999", "1.23456789012345", "7.00000000000001",
                               "2.2250738585072"};
    int checked = 0;
    for (const char* m : mantissas) {
        // The step of 7 samples the exponents from -300 to 295 and keeps them within the normal
        // range of a double for these mantissas.
        for (int e = -300; e <= 300; e += 7) {
            const std::string text = std::string(m) + "e" + std::to_string(e);
            double v = 0;
            ASSERT_EQ(parse_r8(utf8_to_utf16(text), &v), S_OK) << text;
            double back = 0;
            // parse_r8 reads both the original text and the printed one, so the comparison needs
            // no expected bit pattern.
            ASSERT_EQ(parse_r8(format_r8(v), &back), S_OK) << text;
            EXPECT_EQ(back, v) << text << " printed as " << format_r8_utf8(v);
            ++checked;
        }
    }
    // Guards against loops that do no work: 6 mantissas by 86 exponents make 516 values.
    EXPECT_GT(checked, 500);
}

TEST(ParseR8, AcceptsPlainDecimalText) {
    struct Case {
        std::u16string text;
        HRESULT hr;
        double value;
    };
    using namespace std::string_literals;
    // Enough zeros to push the decimal point far beyond the range of a double, in either
    // direction.
    const std::u16string many_zeros(10000, u'0');
    // Digit position and exponent have to be combined before the range is judged: a 1 with 10000
    // zeros overflows alone, but with e-10000 it is exactly 1. Underflow succeeds with 0, overflow
    // fails. The s suffix on two rows keeps the embedded zero character in the string; a bare
    // literal would end there, and "1" would be accepted.
    const Case cases[] = {
        {u"0", S_OK, 0.0},
        {u"  -1.5e3 ", S_OK, -1500.0},
        {u"+.5", S_OK, 0.5},
        {u"5.", S_OK, 5.0},
        {u"1E+16", S_OK, 1e16},
        {u"1.5E-07", S_OK, 1.5e-7},
        {u"\t7\r\n", S_OK, 7.0},
        {u"00012.50", S_OK, 12.5},
        {u"1e309", DISP_E_OVERFLOW, 0},
        {u"-1e309", DISP_E_OVERFLOW, 0},
        {u"1e99999999999999999999999999", DISP_E_OVERFLOW, 0},
        {u"1e-400", S_OK, 0.0},
        {u"1e-99999999999999999999999999", S_OK, 0.0},
        {u"4.9e-324", S_OK, std::numeric_limits<double>::denorm_min()},
        {u"1" + many_zeros, DISP_E_OVERFLOW, 0},
        {u"1" + many_zeros + u"e-10000", S_OK, 1.0},
        {u"0." + many_zeros + u"1e10001", S_OK, 1.0},
        {u"0." + many_zeros + u"1", S_OK, 0.0},
        {u"", DISP_E_TYPEMISMATCH, 0},
        {u"   ", DISP_E_TYPEMISMATCH, 0},
        {u".", DISP_E_TYPEMISMATCH, 0},
        {u"-", DISP_E_TYPEMISMATCH, 0},
        {u"1,000", DISP_E_TYPEMISMATCH, 0},
        {u"1,5", DISP_E_TYPEMISMATCH, 0},
        {u"1.2.3", DISP_E_TYPEMISMATCH, 0},
        {u"e5", DISP_E_TYPEMISMATCH, 0},
        {u"1e", DISP_E_TYPEMISMATCH, 0},
        {u"1e+", DISP_E_TYPEMISMATCH, 0},
        {u"--1", DISP_E_TYPEMISMATCH, 0},
        {u"+-1", DISP_E_TYPEMISMATCH, 0},
        {u"0x10", DISP_E_TYPEMISMATCH, 0},
        {u"inf", DISP_E_TYPEMISMATCH, 0},
        {u"NaN", DISP_E_TYPEMISMATCH, 0},
        {u"1 2", DISP_E_TYPEMISMATCH, 0},
        {u"1.5 e3", DISP_E_TYPEMISMATCH, 0},
        {u"1\0"s, DISP_E_TYPEMISMATCH, 0},
        {u"\0" u"1"s, DISP_E_TYPEMISMATCH, 0},
        {u"\xD800" u"1", DISP_E_TYPEMISMATCH, 0},
        {u"1\xDC00", DISP_E_TYPEMISMATCH, 0},
        {u"\x0661", DISP_E_TYPEMISMATCH, 0},  // a digit, but not one of ours
        {u"\xFF11", DISP_E_TYPEMISMATCH, 0},  // fullwidth one
        {u"\x00A0" u"1", DISP_E_TYPEMISMATCH, 0},
    };
    for (const auto& c : cases) {
        // Cuts the text to 40 characters, since some rows hold more than ten thousand, and gives
        // the full length beside it.
        SCOPED_TRACE(utf16_to_utf8(c.text.substr(0, 40)) + " (" + std::to_string(c.text.size()) + " chars)");
        // A preset value that no row expects, used to see whether a failed parse wrote to the
        // output.
        double v = 42;
        EXPECT_HR(c.hr, parse_r8(c.text, &v));
        if (succeeded(c.hr))
            EXPECT_EQ(v, c.value);
        else
            EXPECT_EQ(v, 42) << "out must be untouched";
    }
    EXPECT_HR(E_POINTER, parse_r8(u"1", nullptr));
}

TEST(ParseR8, LongDigitStringsRoundCorrectly) {
    // Digits far past what is kept still decide a tie.
    const std::u16string zeros(2000, u'0');
    // 2.5 is a tie and goes to 2. A single 1 after two thousand zeros lifts it above the tie, so
    // it must go to 3. A parser may shorten the digits it keeps, but it has to remember that
    // something other than zero was cut off.
    const struct {
        std::u16string text;
        std::int32_t value;
    } cases[] = {
        {u"2.5" + zeros, 2},
        {u"2.5" + zeros + u"1", 3},
        {u"-2.5" + zeros + u"1", -3},
        {u"3.5" + zeros, 4},
        {u"0.4" + std::u16string(2000, u'9'), 0},
    };
    for (const auto& c : cases) {
        std::int32_t v = 99;
        // Goes through to_i4, so the text is rounded straight to an integer. Rounding to a double
        // first would lose the last digit and give 2 for the second row.
        ASSERT_EQ(to_i4(Variant(Bstr(c.text)), &v), S_OK);
        EXPECT_EQ(v, c.value) << utf16_to_utf8(c.text.substr(0, 8)) << "... " << c.text.size();
    }
    // A correctly rounded double from 3000 digits of a value just above 1.
    double v = 0;
    ASSERT_EQ(parse_r8(u"1." + std::u16string(3000, u'0') + u"1", &v), S_OK);
    EXPECT_EQ(v, 1.0);
    // The other side of 1: three thousand nines are closer to 1.0 than to the next double below
    // it.
    ASSERT_EQ(parse_r8(u"0." + std::u16string(3000, u'9'), &v), S_OK);
    EXPECT_EQ(v, 1.0);
}

TEST(ChangeType, TextOfEveryKind) {
    struct Case {
        Variant src;
        const char16_t* text;
    };
    // The minimum of VT_I4 is written as a subtraction because 2147483648 does not fit an int
    // before the sign is applied. Currency loses its trailing zeros, so -125000 prints as "-12.5".
    // A date of 0.5 lies on day zero and prints as a time without a day.
    const Case cases[] = {
        {Variant(), u""},
        {Variant::i1(-128), u"-128"},
        {Variant::ui1(255), u"255"},
        {Variant::i4(-2147483647 - 1), u"-2147483648"},
        {Variant::ui4(4294967295u), u"4294967295"},
        {Variant::i8(std::numeric_limits<std::int64_t>::min()), u"-9223372036854775808"},
        {Variant::ui8(std::numeric_limits<std::uint64_t>::max()), u"18446744073709551615"},
        {Variant::int_(7), u"7"},
        {Variant::uint_(7), u"7"},
        {Variant(1.5e-7), u"1.5E-07"},
        {Variant(0.1f), u"0.1"},
        {Variant::cy({-125000}), u"-12.5"},
        {Variant::cy({1}), u"0.0001"},
        {Variant::cy({0}), u"0"},
        {Variant::cy({std::numeric_limits<std::int64_t>::min()}), u"-922337203685477.5808"},
        {Variant::date(36880.677523148148), u"12/20/2000 4:15:38 PM"},
        {Variant::date(0.5), u"12:00:00 PM"},
        {Variant(true), u"True"},
    };
    for (const auto& c : cases) {
        Variant r;
        ASSERT_EQ(change_type(r, c.src, VT_BSTR), S_OK) << debug_string(c.src);
        EXPECT_EQ(r, Variant(c.text)) << debug_string(c.src);
        // Even an empty source must give a real, zero-length string and not a null one.
        EXPECT_FALSE(r.as_bstr().is_null());
    }
    Variant r;
    // Such a date can be stored in a variant without complaint; the range is judged when it is
    // turned into text.
    EXPECT_HR(DISP_E_OVERFLOW, change_type(r, Variant::date(1e10), VT_BSTR));
    // Text and back through a date keeps the value to the second.
    ASSERT_EQ(change_type(r, Variant(u"12/20/2000 4:15:38 PM"), VT_DATE), S_OK);
    // Source and destination are the same variant, so the date has to be read before the text is
    // written.
    ASSERT_EQ(change_type(r, r, VT_BSTR), S_OK);
    EXPECT_EQ(r, Variant(u"12/20/2000 4:15:38 PM"));
}

// ---- the whole matrix ------------------------------------------------------------

const VARTYPE kScalarTypes[] = {VT_EMPTY, VT_NULL, VT_I1, VT_I2, VT_I4, VT_I8, VT_UI1, VT_UI2, VT_UI4, VT_UI8, VT_INT,
                                VT_UINT, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR, VT_BOOL, VT_ERROR, VT_DISPATCH,
                                VT_UNKNOWN};

// What the type number alone does not tell about a sample: whether its text reads as a number or a
// date, and whether its object can deliver a value.
enum class Flavour { plain, numeric_text, date_text, object_with_value, object_without_value };

struct Sample {
    Variant value;
    Flavour flavour = Flavour::plain;
};

// Which pairs must mismatch, written out from the rules rather than the code.
bool must_mismatch(VARTYPE target, const Sample& s) {
    const VARTYPE src = s.value.vt();
    auto is_null_or_empty = [](VARTYPE t) { return t == VT_NULL || t == VT_EMPTY; };
    // The order of these tests matters. Same type comes first, so null to null and error to error
    // pass before the stricter rules below can refuse them.
    if (target == src) return false;
    // Null pairs with empty, in both directions, and with nothing else.
    if (src == VT_NULL || target == VT_NULL) return !(is_null_or_empty(src) && is_null_or_empty(target));
    if (src == VT_ERROR || target == VT_ERROR) return true;
    // Placed before the object rules, since becoming empty asks neither for a value nor for an
    // interface.
    if (target == VT_EMPTY) return false;
    const bool src_object = src == VT_DISPATCH || src == VT_UNKNOWN;
    if (target == VT_DISPATCH || target == VT_UNKNOWN) {
        if (src == VT_EMPTY) return false;
        if (!src_object) return true;
        // An object given as VT_UNKNOWN becomes VT_DISPATCH if it has that interface. The way from
        // dispatch to unknown is open to both kinds of object.
        return target == VT_DISPATCH && s.flavour == Flavour::object_without_value;
    }
    if (s.flavour == Flavour::object_without_value) return true;
    // The text "1" converts to numbers and booleans but is not a date, and the date text in the
    // next line is the reverse.
    if (s.flavour == Flavour::numeric_text) return target == VT_DATE;
    if (s.flavour == Flavour::date_text) return target != VT_BSTR && target != VT_DATE;
    return false;
}

TEST(ChangeType, EveryPairOfScalarTypes) {
    // The samples hold the number 1 or something that converts to it, so no range can be exceeded
    // and a failure can just be a mismatch. The two texts and the plain object give VT_BSTR and
    // VT_UNKNOWN a second sample.
    auto obj = make_object<ValueObject>(Variant::i4(1));
    auto plain = make_object<PlainObject>();
    const std::vector<Sample> samples = {
        {Variant()},
        {Variant::null()},
        {Variant::i1(1)},
        {Variant::i2(1)},
        {Variant::i4(1)},
        {Variant::i8(1)},
        {Variant::ui1(1)},
        {Variant::ui2(1)},
        {Variant::ui4(1)},
        {Variant::ui8(1)},
        {Variant::int_(1)},
        {Variant::uint_(1)},
        {Variant::r4(1)},
        {Variant::r8(1)},
        {Variant::cy({10000})},
        {Variant::date(1)},
        {Variant(u"1"), Flavour::numeric_text},
        {Variant(u"1/2/2000"), Flavour::date_text},
        {Variant(true)},
        {Variant::error(DISP_E_PARAMNOTFOUND)},
        {Variant::dispatch(obj.get()), Flavour::object_with_value},
        {Variant::unknown(static_cast<IUnknown*>(obj.get())), Flavour::object_with_value},
        {Variant::unknown(plain.get()), Flavour::object_without_value},
    };
    int pairs = 0, mismatches = 0;
    for (const VARTYPE target : kScalarTypes) {
        for (const Sample& s : samples) {
            const bool expect_mismatch = must_mismatch(target, s);
            // A copy to point at, as the by-reference form needs a changeable variant that lives
            // as long as the inner loop.
            Variant by_ref_target = s.value;
            const Variant forms[] = {s.value, Variant::byref(VT_VARIANT, &by_ref_target)};
            // A reference to a variant must behave exactly like the variant itself, so both forms
            // share one expectation.
            for (const Variant& src : forms) {
                SCOPED_TRACE(debug_string(s.value) + " to " + vartype_name(target) +
                             (src.is_byref() ? " (by ref)" : ""));
                HRESULT hr = S_OK;
                const Variant r = convert_or_sentinel(src, target, &hr);
                if (expect_mismatch) {
                    EXPECT_HR(DISP_E_TYPEMISMATCH, hr);
                } else {
                    EXPECT_HR(S_OK, hr);
                    EXPECT_EQ(r.vt(), target);
                }
                // VT_VARIANT takes anything as it is.
                Variant copy;
                EXPECT_HR(S_OK, change_type(copy, src, VT_VARIANT));
                // Compared with the plain sample for both forms: the copy of a reference holds the
                // value and not the reference.
                EXPECT_EQ(copy, s.value);
            }
            ++pairs;
            mismatches += expect_mismatch;
        }
    }
    // 21 target types by 23 samples. The number has to follow when either list grows.
    EXPECT_EQ(pairs, 21 * 23);
    // A lower bound that would expose must_mismatch if it began to allow nearly everything.
    EXPECT_GT(mismatches, 100);
    EXPECT_GT(obj->calls, 0);
    EXPECT_TRUE(obj->last_ok) << "value property asked as DISPID_VALUE, property get, no arguments";
}

TEST(ChangeType, EmptyGivesZeroValues) {
    // Empty is accepted as a source for both object types and gives a null pointer, not a failure.
    // Text comes out as an empty string.
    const struct {
        VARTYPE vt;
        Variant expected;
    } cases[] = {
        {VT_I4, Variant::i4(0)},        {VT_UI8, Variant::ui8(0)},     {VT_R8, Variant::r8(0)},
        {VT_CY, Variant::cy({0})},      {VT_DATE, Variant::date(0)},   {VT_BOOL, Variant(false)},
        {VT_BSTR, Variant(u"")},        {VT_NULL, Variant::null()},    {VT_DISPATCH, Variant::dispatch(nullptr)},
        {VT_UNKNOWN, Variant::unknown(nullptr)},
    };
    for (const auto& c : cases) {
        Variant r;
        ASSERT_EQ(change_type(r, Variant(), c.vt), S_OK) << vartype_name(c.vt);
        EXPECT_EQ(r, c.expected);
    }
}

// ---- references, arrays, type numbers ------------------------------------------

TEST(ChangeType, ReadsThroughReferences) {
    // The variants below store the addresses of these locals, so the locals have to stay alive and
    // in place until the loop is done.
    std::int16_t i2 = -7;
    Bstr text(u" 2.5 ");
    double r8 = 3.5;
    Currency cy{25000};
    VARIANT_BOOL b = VARIANT_TRUE;
    Variant inner(u"12");
    // outer is already a reference to a variant. Referring to it once more in the table gives two
    // steps to follow before the text "12" is reached.
    Variant outer = Variant::byref(VT_VARIANT, &inner);
    const struct {
        Variant src;
        VARTYPE vt;
        Variant expected;
    } cases[] = {
        {Variant::byref(VT_I2, &i2), VT_I4, Variant::i4(-7)},
        {Variant::byref(VT_I2, &i2), VT_BSTR, Variant(u"-7")},
        {Variant::byref(VT_BSTR, &text), VT_I4, Variant::i4(2)},
        {Variant::byref(VT_R8, &r8), VT_I1, Variant::i1(4)},
        {Variant::byref(VT_CY, &cy), VT_R8, Variant(2.5)},
        {Variant::byref(VT_BOOL, &b), VT_UI1, Variant::ui1(255)},
        {Variant::byref(VT_VARIANT, &inner), VT_UI2, Variant::ui2(12)},
        {Variant::byref(VT_VARIANT, &outer), VT_R8, Variant(12.0)},
        {Variant::byref(VT_I2, &i2), VT_I2, Variant::i2(-7)},
    };
    for (const auto& c : cases) {
        Variant r;
        ASSERT_EQ(change_type(r, c.src, c.vt), S_OK) << debug_string(c.src) << " to " << vartype_name(c.vt);
        EXPECT_EQ(r, c.expected);
        // The result owns its value, so it stays valid after the variable that was referred to is
        // gone.
        EXPECT_FALSE(r.is_byref());
    }
    Variant r;
    // A reference that points nowhere is reported as a bad pointer and not as a mismatch. The next
    // line shows that range rules still hold behind a reference: -7 has no unsigned form.
    EXPECT_HR(E_POINTER, change_type(r, Variant::byref(VT_I4, nullptr), VT_I4));
    EXPECT_HR(DISP_E_OVERFLOW, change_type(r, Variant::byref(VT_I2, &i2), VT_UI4));
}

TEST(ChangeType, ArraysOnlyToTheSameArrayType) {
    const Variant a(SafeArray::vector(VT_I4, 3, 1));
    Variant r;
    // An array is copied whole when the element types agree. No element is converted, so even
    // VT_I4 to an array of VT_VARIANT is refused below.
    ASSERT_EQ(change_type(r, a, VT_ARRAY | VT_I4), S_OK);
    EXPECT_EQ(r, a);
    ASSERT_EQ(change_type(r, a, VT_VARIANT), S_OK);
    EXPECT_EQ(r, a);
    SafeArray storage = SafeArray::vector(VT_R8, 2);
    ASSERT_EQ(change_type(r, Variant::byref(VT_ARRAY | VT_R8, &storage), VT_ARRAY | VT_R8), S_OK);
    EXPECT_EQ(r.vt(), VT_ARRAY | VT_R8);
    // VT_EMPTY is in this list although scalars other than null and error convert to it: an array
    // does not.
    for (VARTYPE vt : {VARTYPE(VT_ARRAY | VT_R8), VARTYPE(VT_ARRAY | VT_VARIANT), VARTYPE(VT_I4), VARTYPE(VT_BSTR),
                       VARTYPE(VT_EMPTY)})
        EXPECT_HR(DISP_E_TYPEMISMATCH, change_type(r, a, vt)) << vartype_name(vt);
    EXPECT_HR(DISP_E_TYPEMISMATCH, change_type(r, Variant::i4(1), VT_ARRAY | VT_I4));
}

TEST(ChangeType, InvalidTypeNumbers) {
    Variant r;
    // The source is a plain 1, so the target type itself must be the reason for the refusal. A
    // by-reference type can be a source but not a target, and an array of empty or null has no
    // meaning.
    for (VARTYPE vt : {VARTYPE(15), VARTYPE(VT_DECIMAL), VARTYPE(VT_VOID), VARTYPE(VT_HRESULT), VARTYPE(99),
                       VARTYPE(VT_BYREF | VT_I4), VARTYPE(0x8000 | VT_I4), VARTYPE(VT_ARRAY | VT_EMPTY),
                       VARTYPE(VT_ARRAY | VT_NULL), VARTYPE(VT_ARRAY | VT_BYREF | VT_I4)})
        EXPECT_HR(DISP_E_BADVARTYPE, change_type(r, Variant::i4(1), vt)) << vartype_name(vt);
}

TEST(ChangeType, DestinationMayBeTheSource) {
    Variant v(u" 41.5 ");
    // 41.5 is a tie and goes to the even 42. The text being read is also the destination, so it
    // must not be cleared before the conversion is done.
    ASSERT_EQ(change_type(v, v, VT_I4), S_OK);
    EXPECT_EQ(v, Variant::i4(42));
    ASSERT_EQ(change_type(v, v, VT_BSTR), S_OK);
    EXPECT_EQ(v, Variant(u"42"));
    // Even here, where source and destination are one variant, a refused conversion keeps the old
    // value.
    EXPECT_HR(DISP_E_TYPEMISMATCH, change_type(v, v, VT_ERROR));
    EXPECT_EQ(v, Variant(u"42"));
}

// ---- objects -----------------------------------------------------------------------

TEST(ChangeType, ObjectsConvertThroughTheirValueProperty) {
    auto obj = make_object<ValueObject>(Variant(u"2.5"));
    const Variant v = Variant::dispatch(obj.get());
    Variant r;
    // Two steps: the object delivers the text "2.5", which then rounds to the even 2 as any other
    // text would.
    ASSERT_EQ(change_type(r, v, VT_I4), S_OK);
    EXPECT_EQ(r, Variant::i4(2));
    EXPECT_TRUE(obj->last_ok);
    ASSERT_EQ(change_type(r, v, VT_BSTR), S_OK);
    EXPECT_EQ(r, Variant(u"2.5"));
    ASSERT_EQ(change_type(r, v, VT_VARIANT), S_OK);
    EXPECT_EQ(r, v) << "VT_VARIANT copies the reference, it does not ask for the value";

    // Remembered to show that the flag stops the conversion before the object is asked at all, not
    // after.
    const int calls = obj->calls;
    EXPECT_HR(DISP_E_TYPEMISMATCH, change_type(r, v, VT_I4, VARIANT_NOVALUEPROP));
    EXPECT_EQ(obj->calls, calls);

    // The value of a value is followed; an object that is its own value is not followed forever.
    auto outer = make_object<ValueObject>(v);
    // The value of outer is itself a dispatch variant holding obj, so the conversion asks twice
    // before it reaches the text.
    ASSERT_EQ(change_type(r, Variant::dispatch(outer.get()), VT_R8), S_OK);
    EXPECT_EQ(r, Variant(2.5));
    auto loop = make_object<ValueObject>(Variant());
    loop->self_value = true;
    // The chain never ends by itself, so a limit in the conversion must stop it; the result is a
    // mismatch and not an overflowing stack.
    EXPECT_HR(DISP_E_TYPEMISMATCH, change_type(r, Variant::dispatch(loop.get()), VT_I4));

    // No value property is a mismatch; other failures come back as they are.
    auto none = make_object<ValueObject>(Variant(), DISP_E_MEMBERNOTFOUND);
    EXPECT_HR(DISP_E_TYPEMISMATCH, change_type(r, Variant::dispatch(none.get()), VT_I4));
    auto failing = make_object<ValueObject>(Variant(), DISP_E_EXCEPTION);
    EXPECT_HR(DISP_E_EXCEPTION, change_type(r, Variant::dispatch(failing.get()), VT_I4));
    auto big = make_object<ValueObject>(Variant::i4(300));
    // The object delivers 300 without trouble. The failure comes from the second step, as a VT_UI1
    // ends at 255.
    EXPECT_HR(DISP_E_OVERFLOW, change_type(r, Variant::dispatch(big.get()), VT_UI1));

    // A null object has no value to ask for and is refused, unlike an empty variant, which gives
    // 0.
    EXPECT_HR(DISP_E_TYPEMISMATCH, change_type(r, Variant::dispatch(nullptr), VT_I4));
}

TEST(ChangeType, UnknownAndDispatchByQueryInterface) {
    auto obj = make_object<ValueObject>(Variant::i4(5));
    auto plain = make_object<PlainObject>();
    // Taken before the object is put into a variant, to be compared at the end.
    const std::uint32_t refs = obj->ref_count();
    Variant r;
    ASSERT_EQ(change_type(r, Variant::unknown(static_cast<IUnknown*>(obj.get())), VT_DISPATCH), S_OK);
    EXPECT_EQ(r.as_dispatch(), obj.get());
    ASSERT_EQ(change_type(r, Variant::dispatch(obj.get()), VT_UNKNOWN), S_OK);
    // Compares identity because the IUnknown pointer need not have the same address as the
    // IDispatch pointer.
    EXPECT_TRUE(same_object(r.as_unknown(), obj.get()));
    ASSERT_EQ(change_type(r, Variant::unknown(static_cast<IUnknown*>(obj.get())), VT_I2), S_OK);
    // An object known just as IUnknown is first asked for IDispatch and then for its value. The
    // plain object below fails at that first question.
    EXPECT_EQ(r, Variant::i2(5));
    EXPECT_HR(DISP_E_TYPEMISMATCH, change_type(r, Variant::unknown(plain.get()), VT_DISPATCH));
    EXPECT_HR(DISP_E_TYPEMISMATCH, change_type(r, Variant::unknown(plain.get()), VT_I4));
    // There is no object to ask for an interface, so null stays null and the conversion succeeds.
    ASSERT_EQ(change_type(r, Variant::unknown(nullptr), VT_DISPATCH), S_OK);
    EXPECT_EQ(r, Variant::dispatch(nullptr));
    // Makes sure the result variant holds nothing before the references are counted.
    r.clear();
    EXPECT_EQ(obj->ref_count(), refs) << "conversions leave no reference behind";
}

TEST(TypedShortcuts, LeaveOutputUntouchedOnFailure) {
    std::int32_t i = 7;
    // 3e9 is above the largest signed 32-bit number, 2147483647.
    EXPECT_HR(DISP_E_OVERFLOW, to_i4(Variant(3e9), &i));
    EXPECT_EQ(i, 7);
    EXPECT_HR(E_POINTER, to_i4(Variant(1), nullptr));
    bool b = false;
    ASSERT_EQ(to_bool(Variant(u"true"), &b), S_OK);
    EXPECT_TRUE(b);
    Bstr s;
    ASSERT_EQ(to_bstr(Variant(2.5), &s), S_OK);
    EXPECT_EQ(s, u"2.5");
    Currency c;
    ASSERT_EQ(to_cy(Variant(u"1.23455"), &c), S_OK);
    // 1.23455 is 12345.5 ten-thousandths, a tie that goes to the even 12346.
    EXPECT_EQ(c.int64, 12346);
    std::uint64_t u = 0;
    ASSERT_EQ(to_ui8(Variant(u"18446744073709551615"), &u), S_OK);
    // Would come out as 18446744073709551616 if the text passed through a double, so the digits
    // have to be converted exactly.
    EXPECT_EQ(u, std::numeric_limits<std::uint64_t>::max());
    float f = 0;
    ASSERT_EQ(to_r4(Variant(u"0.1"), &f), S_OK);
    EXPECT_EQ(f, 0.1f);
    DATE d = 0;
    ASSERT_EQ(to_date(Variant(u"1/1/2000"), &d), S_OK);
    // Automation dates count days from 30 December 1899, which makes 1 January 2000 day 36526.
    EXPECT_EQ(d, 36526.0);
}

}  // namespace
