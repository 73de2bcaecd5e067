/*
 * Turns error numbers into texts and event status bits, and holds raised errors until they are
 * read back. The text table also serves the queue, which takes its overflow and empty entries from
 * it. An error enters through push with the text its caller supplies and leaves through pop,
 * directly or by way of pop_answer, which adds the quoting. The lookups keep no state; the queue
 * object does.
 */
#include "simulator/scpi_error.h"

#include <algorithm>
#include <iterator>

namespace zeta::sim::detail {

namespace {

struct ErrorText {
    int number;
    // Points at a string literal, so the view that scpi_error_text returns stays valid for the
    // whole run.
    std::string_view text;
};

// Sorted by number for binary search.
constexpr ErrorText kTexts[] = {
    {-440, "Query UNTERMINATED after indefinite response"},
    {-430, "Query DEADLOCKED"},
    {-420, "Query UNTERMINATED"},
    {-410, "Query INTERRUPTED"},
    {-400, "Query error"},
    {-363, "Input buffer overrun"},
    {-350, "Queue overflow"},
    {-330, "Self-test failed"},
    {-321, "Out of memory"},
    {-310, "System error"},
    {-300, "Device-specific error"},
    {-258, "Media protected"},
    {-257, "File name error"},
    {-256, "File name not found"},
    {-254, "Media full"},
    {-252, "Missing media"},
    {-250, "Mass storage error"},
    {-241, "Hardware missing"},
    {-230, "Data corrupt or stale"},
    {-225, "Out of memory"},
    {-224, "Illegal parameter value"},
    {-223, "Too much data"},
    {-222, "Data out of range"},
    {-221, "Settings conflict"},
    {-220, "Parameter error"},
    {-213, "Init ignored"},
    {-211, "Trigger ignored"},
    {-210, "Trigger error"},
    {-200, "Execution error"},
    {-178, "Expression data not allowed"},
    {-171, "Invalid expression"},
    {-170, "Expression error"},
    {-168, "Block data not allowed"},
    {-161, "Invalid block data"},
    {-160, "Block data error"},
    {-158, "String data not allowed"},
    {-151, "Invalid string data"},
    {-150, "String data error"},
    {-148, "Character data not allowed"},
    {-144, "Character data too long"},
    {-141, "Invalid character data"},
    {-140, "Character data error"},
    {-138, "Suffix not allowed"},
    {-134, "Suffix too long"},
    {-131, "Invalid suffix"},
    {-130, "Suffix error"},
    {-128, "Numeric data not allowed"},
    {-124, "Too many digits"},
    {-123, "Exponent too large"},
    {-121, "Invalid character in number"},
    {-120, "Numeric data error"},
    {-114, "Header suffix out of range"},
    {-113, "Undefined header"},
    {-112, "Program mnemonic too long"},
    {-111, "Header separator error"},
    {-110, "Command header error"},
    {-109, "Missing parameter"},
    {-108, "Parameter not allowed"},
    {-104, "Data type error"},
    {-103, "Invalid separator"},
    {-102, "Syntax error"},
    {-101, "Invalid character"},
};

}  // namespace

std::string_view scpi_error_text(int number) {
    // The table stops at -101, so 0 and -100 have to be answered before the search.
    if (number == 0) return "No error";
    if (number == -100) return "Command error";
    const auto it = std::lower_bound(std::begin(kTexts), std::end(kTexts), number,
                                     [](const ErrorText& e, int n) { return e.number < n; });
    // The search gives the first entry not below the number, which need not be a match: -115 lands
    // on -114, and a positive number lands on the end.
    if (it != std::end(kTexts) && it->number == number) return it->text;
    return "Unknown error";
}

// For example -113 gives esr_cme, -222 esr_exe and -410 esr_qye. Numbers that no range claims end
// at esr_dde, among them -1 to -99 and -500 or lower.
std::uint8_t esr_bit_for_error(int number) {
    if (number == 0) return 0;
    if (number <= -100 && number > -200) return esr_cme;
    if (number <= -200 && number > -300) return esr_exe;
    if (number <= -400 && number > -500) return esr_qye;
    // -300 to -399 and the instrument's own positive numbers.
    return esr_dde;
}

void ErrorQueue::push(int number, std::string text) {
    // With 30 entries held, the 31st push overwrites the 30th and the size stays at 30. Later
    // pushes do the same until a pop frees a place.
    if (entries_.size() >= capacity) {
        entries_.back() = {-350, std::string(scpi_error_text(-350))};
        return;
    }
    entries_.emplace_back(number, std::move(text));
}

std::pair<int, std::string> ErrorQueue::pop() {
    if (entries_.empty()) return {0, std::string(scpi_error_text(0))};
    // Moved out first, because pop_front destroys the element.
    auto e = std::move(entries_.front());
    entries_.pop_front();
    return e;
}

// Removes the entry it formats. Number 5 with the text a"b becomes 5,"a""b", and an empty queue
// answers 0,"No error".
std::string ErrorQueue::pop_answer() {
    const auto [number, text] = pop();
    std::string out = std::to_string(number) + ",\"";
    for (char c : text) {
        out += c;
        if (c == '"') out += '"';  // a quote inside a string is doubled
    }
    out += '"';
    return out;
}

}  // namespace zeta::sim::detail
