// The standard conversions between automation values: ranges checked (overflow
// is DISP_E_OVERFLOW, an impossible pair DISP_E_TYPEMISMATCH), reals rounded half
// to even into integers, Booleans as -1/0 and "True"/"False", numbers formatted
// and parsed with a period as decimal separator whatever the process locale.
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
/// VARIANT_NOVALUEPROP is given.
HRESULT change_type(Variant& dst, const Variant& src, VARTYPE vt, std::uint16_t flags = 0);

// Typed shortcuts over change_type; out is untouched on failure.
HRESULT to_i1(const Variant& v, std::int8_t* out);
HRESULT to_ui1(const Variant& v, std::uint8_t* out);
HRESULT to_i2(const Variant& v, std::int16_t* out);
HRESULT to_ui2(const Variant& v, std::uint16_t* out);
HRESULT to_i4(const Variant& v, std::int32_t* out);
HRESULT to_ui4(const Variant& v, std::uint32_t* out);
HRESULT to_i8(const Variant& v, std::int64_t* out);
HRESULT to_r4(const Variant& v, float* out);
HRESULT to_r8(const Variant& v, double* out);
HRESULT to_date(const Variant& v, DATE* out);
HRESULT to_bool(const Variant& v, VARIANT_BOOL* out);
HRESULT to_bool(const Variant& v, bool* out);
HRESULT to_bstr(const Variant& v, Bstr* out);

/// Text of a double: up to 15 significant digits, exponent form ("1.5E+20",
/// "1E-07") for very large or small magnitudes, period as decimal separator.
std::u16string format_r8(double v);
std::string format_r8_utf8(double v);
/// Text of a float: up to 7 significant digits, otherwise as format_r8.
std::u16string format_r4(float v);

/// Parses a decimal number with optional surrounding blanks, sign, fraction and
/// exponent ("  -1.5e3 "). DISP_E_TYPEMISMATCH for anything else, DISP_E_OVERFLOW
/// when out of the range of a double.
HRESULT parse_r8(std::u16string_view text, double* out);

}  // namespace zeta::automation
