// GPIB address texts and time limits of the NI-488 I/O object: the check Connect
// makes of a connect string, the parser that turns an address into board, primary
// and secondary address, the address built from the object's settings, and the
// mapping of a time limit in milliseconds onto the NI-488.2 time-limit codes.
//
// Address forms: "GPIB<board>", "GPIB<board>::<primary>", "GPIB<board>::<primary>::
// <secondary>" and "GPIB<board>::<primary>::INSTR"; a comma may stand for "::"
// ("gpib1,7"), letters may be in any case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zeta::ni488 {

/// C atoi of a text: leading blanks, an optional sign, then digits up to the first
/// other character; 0 when there are none. Saturates instead of overflowing.
int c_atoi(std::u16string_view text) noexcept;

/// True for a text Connect accepts: at least 4 characters, "GPIB" in any case, and
/// when longer the atoi of the rest 0 to 9 ("GPIB12::3" and "GPB0" are refused).
bool is_valid_connect_string(std::u16string_view text) noexcept;

/// What the parser makes of an address; -1 for a part that is absent.
struct ParsedAddress {
    int board = -1;
    int primary = -1;
    int secondary = -1;
    /// The primary address when the text begins with "GPIB" (any case), else -1: -1
    /// means the address is opened by name.
    int yield = -1;
};

/// Scans the text left to right: a field ends at a comma, at "::", or at the last
/// character when that is a digit (a last character that is not a digit ends the
/// scan); a field's value is the run of digits just before its end (0 without
/// digits). Fields are board, primary and secondary address in that order.
ParsedAddress parse_address(std::u16string_view text);

/// The address of the settings: "GPIB%d::%d::%d" with board, primary and secondary
/// set, "GPIB%d::%d" with board and primary, "GPIB%d" with the board alone; empty
/// without a board number.
std::u16string address_from_settings(int board, int primary, int secondary);

/// An NI-488.2 time-limit code and the time it stands for.
struct TimeLimit {
    int code;
    std::int32_t ms;
};

/// The code for a requested limit, rounded up to the time of the code: 0 -> no
/// limit (code 0); 1 ms or less (negative included) -> 1 ms (5); ... above 30 s ->
/// 100 s (15).
TimeLimit time_limit_for(std::int32_t ms) noexcept;

}  // namespace zeta::ni488
