// SCPI error numbers and texts, the error queue, and the event status bit each
// error class sets. Internal to the simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace zeta::sim::detail {

/// Event status register bits.
inline constexpr std::uint8_t esr_opc = 0x01;  ///< operation complete
inline constexpr std::uint8_t esr_rqc = 0x02;  ///< request control (never set)
inline constexpr std::uint8_t esr_qye = 0x04;  ///< query error
inline constexpr std::uint8_t esr_dde = 0x08;  ///< device-dependent error
inline constexpr std::uint8_t esr_exe = 0x10;  ///< execution error
inline constexpr std::uint8_t esr_cme = 0x20;  ///< command error
inline constexpr std::uint8_t esr_urq = 0x40;  ///< user request (never set)
inline constexpr std::uint8_t esr_pon = 0x80;  ///< power on

/// Status byte bits.
inline constexpr std::uint8_t stb_eav = 0x04;  ///< error queue not empty
inline constexpr std::uint8_t stb_mav = 0x10;  ///< message available
inline constexpr std::uint8_t stb_esb = 0x20;  ///< event status summary
inline constexpr std::uint8_t stb_rqs = 0x40;  ///< request service / master summary

/// A failure raised by a command handler or the parser; never leaves the simulator.
struct ScpiError {
    int number;
};

/// The standard text of an error number ("Undefined header"); "Unknown error" for
/// numbers without one.
std::string_view scpi_error_text(int number);
/// The event status bit an error of this number sets (0 for 0).
std::uint8_t esr_bit_for_error(int number);
/// True for the command errors (-100 to -199): they end the parsing of a message.
inline bool is_command_error(int number) { return number <= -100 && number > -200; }

/// The error queue: first in, first out, at most `capacity` entries. When it is
/// full the newest entry becomes -350 "Queue overflow" and further errors are lost.
class ErrorQueue {
public:
    static constexpr std::size_t capacity = 30;

    void push(int number, std::string text);
    /// The oldest entry, or 0 "No error" when empty.
    std::pair<int, std::string> pop();
    /// The oldest entry formatted as an answer: -113,"Undefined header".
    std::string pop_answer();
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    void clear() { entries_.clear(); }

private:
    std::deque<std::pair<int, std::string>> entries_;
};

}  // namespace zeta::sim::detail
