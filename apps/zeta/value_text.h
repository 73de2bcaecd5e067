// Automation values as the command line prints and reads them: text for standard
// output, JSON for --json, and arguments typed on the command line converted to the
// type a member's parameter declares. Numbers are written and read without the
// process locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/automation/variant.h"

namespace zeta::cli {

/// One line of text for a value: numbers in their shortest form ("1000000000",
/// "-45.25"), Booleans "true"/"false", dates ISO 8601 ("2026-12-19T05:41:53"),
/// strings as they are, an empty value as "", an object as "(object)". Arrays are
/// their elements separated by sep.
std::string variant_text(const automation::Variant& v, std::string_view sep = "\n");

/// The value in JSON: numbers, Booleans, strings (dates as ISO 8601 text), null for
/// empty, null, missing and objects; arrays as nested arrays (the first index
/// outermost for two dimensions, that is [row][column] with rows along dimension 1).
nlohmann::json variant_json(const automation::Variant& v);

/// A date as ISO 8601 ("2026-12-19T05:41:53", milliseconds when not zero); "" when
/// it is not a valid date.
std::string iso_date(automation::DATE d);

/// Reads a decimal number (no locale, surrounding blanks not allowed); nullopt
/// when the whole text is not one.
std::optional<double> parse_number(std::string_view text);

/// Reads a Boolean: true/false, on/off, yes/no, 1/0 (any letter case).
std::optional<bool> parse_bool(std::string_view text);

/// A command-line argument as an automation value for a parameter of type vt
/// (without VT_BYREF): the text converted by the standard conversions, with the
/// Boolean words of parse_bool for VT_BOOL and ISO or general date text for VT_DATE.
/// For VT_VARIANT the value is guessed: an integer that fits 32 bits is VT_I4, another
/// number VT_R8, a Boolean word VT_BOOL, anything else VT_BSTR; a leading "str:"
/// keeps the rest as text. Fails with the conversion's HRESULT.
automation::HRESULT argument_value(std::string_view text, automation::VARTYPE vt, automation::Variant* out);

}  // namespace zeta::cli
