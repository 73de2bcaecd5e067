// The standard conversions between automation values: ranges checked (overflow
// is DISP_E_OVERFLOW, an impossible pair DISP_E_TYPEMISMATCH), reals rounded half
// to even into integers, Booleans as -1/0 and "True"/"False", numbers formatted
// and parsed with a period as decimal separator whatever the process locale.
//
// Which pairs convert (after by-reference sources are read through):
//   - any value to VT_VARIANT: a copy;
//   - arrays only to the same array type; no scalar becomes an array;
//   - VT_NULL only to VT_NULL and VT_EMPTY, and only VT_NULL and VT_EMPTY to VT_NULL;
//   - VT_ERROR only to VT_ERROR, and only VT_ERROR to VT_ERROR;
//   - every other scalar to VT_EMPTY (the value is dropped);
//   - VT_EMPTY to 0, "", False, 30 December 1899, or a null object reference;
//   - numbers, Booleans, currency, dates and text among each other (text to a date
//     only when it is date text, see date.h);
//   - objects to VT_DISPATCH and VT_UNKNOWN by QueryInterface, to other types through
//     their value property (an unknown is first asked for IDispatch).
// Integers with a value out of the target's range, non-finite reals to integers or
// currency, and reals out of the target's range are DISP_E_OVERFLOW.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/automation/variant.h"

namespace zeta::automation {

// Flags of change_type.
inline constexpr std::uint16_t VARIANT_NOVALUEPROP = 0x01;  ///< do not ask objects for their value property
inline constexpr std::uint16_t VARIANT_ALPHABOOL = 0x02;    ///< Boolean to text as "True"/"False" (the default here too)

/// Converts src (by-reference values are read through) into a new value of type vt
/// in dst. dst is untouched on failure. dst and src may be the same object.
/// Objects convert through their value property (DISPID_VALUE) unless
/// VARIANT_NOVALUEPROP is given. A plain helper: it sets no thread error information
/// (a failing value property may have set its own).
HRESULT change_type(Variant& dst, const Variant& src, VARTYPE vt, std::uint16_t flags = 0);

// Typed shortcuts over change_type; out is untouched on failure.
HRESULT to_i1(const Variant& v, std::int8_t* out);
HRESULT to_ui1(const Variant& v, std::uint8_t* out);
HRESULT to_i2(const Variant& v, std::int16_t* out);
HRESULT to_ui2(const Variant& v, std::uint16_t* out);
HRESULT to_i4(const Variant& v, std::int32_t* out);
HRESULT to_ui4(const Variant& v, std::uint32_t* out);
HRESULT to_i8(const Variant& v, std::int64_t* out);
HRESULT to_ui8(const Variant& v, std::uint64_t* out);
HRESULT to_cy(const Variant& v, Currency* out);
HRESULT to_r4(const Variant& v, float* out);
HRESULT to_r8(const Variant& v, double* out);
HRESULT to_date(const Variant& v, DATE* out);
HRESULT to_bool(const Variant& v, VARIANT_BOOL* out);
HRESULT to_bool(const Variant& v, bool* out);
HRESULT to_bstr(const Variant& v, Bstr* out);

/// Text of a double: the shortest form of at most 15 significant digits that reads
/// back as the same double (else the value rounded to 15 digits), period as decimal
/// separator, no trailing zeros, "0" for both zeros. Plain form for magnitudes from
/// 1E-05 up to (not including) 1E+15, as in "123456789012345" and "0.00001";
/// exponent form outside it: "1E+15", "1.5E-07", "-2.5E+300" (the exponent has a
/// sign and at least two digits). "NaN", "Infinity" and "-Infinity" for the others.
std::u16string format_r8(double v);
std::string format_r8_utf8(double v);
/// Text of a float as format_r8 with 7 significant digits; plain form from 1E-05 up
/// to (not including) 1E+07: "1234567", "1.234568E+07".
std::u16string format_r4(float v);
std::string format_r4_utf8(float v);
/// Text of a currency value: exact, plain, no trailing zeros ("-12.5", "0.0001").
std::u16string format_cy(Currency v);

/// Parses a decimal number with optional surrounding blanks (space, tab, CR, LF,
/// VT, FF), sign, fraction and exponent ("  -1.5e3 ", ".5", "5."). No thousands
/// separators, no hexadecimal, no "inf" or "nan". DISP_E_TYPEMISMATCH for anything
/// else, DISP_E_OVERFLOW when the magnitude is beyond the largest double; a
/// magnitude below the smallest one reads as zero.
HRESULT parse_r8(std::u16string_view text, double* out);

}  // namespace zeta::automation
