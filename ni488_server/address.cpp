/*
 * Turns GPIB address texts into numbers and back, and maps a limit in milliseconds onto a
 * time-limit code. Two number readers do the digit work under different rules: c_atoi reads
 * forward from the start of a text and takes a sign, while field_value reads backward from the end
 * of a field, which lets parse_address pass over the GPIB prefix without looking for it. The
 * functions share no state, and -1 marks an absent part both when parsing and when building.
 */
#include "ni488_server/address.h"

#include <climits>
#include <string>
#include <vector>

namespace zeta::ni488 {

namespace {

constexpr bool is_digit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }

constexpr char16_t upper(char16_t c) noexcept { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool starts_with_gpib(std::u16string_view text) noexcept {
    if (text.size() < 4) return false;
    constexpr std::u16string_view kGpib = u"GPIB";
    for (std::size_t i = 0; i < 4; ++i)
        if (upper(text[i]) != kGpib[i]) return false;
    return true;
}

/// The run of digits that ends a field, as a number (saturated); 0 without one.
int field_value(std::u16string_view field) noexcept {
    std::size_t begin = field.size();
    while (begin > 0 && is_digit(field[begin - 1])) --begin;
    // At most INT_MAX is carried into the next step, so the product stays far inside long long.
    // "GPIB12" gives 1, then 12.
    long long v = 0;
    for (std::size_t i = begin; i < field.size(); ++i) {
        v = v * 10 + (field[i] - u'0');
        if (v > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(v);
}

std::u16string decimal(int v) {
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

struct Limit {
    std::int32_t up_to;
    TimeLimit limit;
};

// Each code covers the requests above the previous row's up to its own time.
constexpr Limit kLimits[] = {
    {1, {5, 1}},         {3, {6, 3}},         {10, {7, 10}},       {30, {8, 30}},
    {100, {9, 100}},     {300, {10, 300}},    {1000, {11, 1000}},  {3000, {12, 3000}},
    {10000, {13, 10000}}, {30000, {14, 30000}},
};

}  // namespace

int c_atoi(std::u16string_view text) noexcept {
    std::size_t i = 0;
    const auto blank = [](char16_t c) {
        return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
    };
    while (i < text.size() && blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    long long v = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        v = v * 10 + (text[i] - u'0');
        // One past INT_MAX is let through because -2147483648 needs it before the sign is applied;
        // the clamps below bring +2147483648 down to INT_MAX.
        if (v > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (negative) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

bool is_valid_connect_string(std::u16string_view text) noexcept {
    if (!starts_with_gpib(text)) return false;
    if (text.size() == 4) return true;
    // "GPIB::3" passes as board 0, since the number ends at the first colon.
    const int board = c_atoi(text.substr(4));
    return board >= 0 && board <= 9;
}

ParsedAddress parse_address(std::u16string_view text) {
    std::u16string s(text);
    std::vector<int> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = upper(s[i]);
        const bool last = i + 1 == s.size();
        if (s[i] == u',') {
            fields.push_back(field_value(std::u16string_view(s).substr(start, i - start)));
            start = i + 1;
        } else if (s[i] == u':' && !last && s[i + 1] == u':') {
            fields.push_back(field_value(std::u16string_view(s).substr(start, i - start)));
            // Both colons are consumed: start moves past the pair, and the extra ++i keeps the
            // second one from being examined again.
            start = i + 2;
            ++i;
        } else if (last) {
            // A trailing digit ends the field it belongs to; anything else (the
            // "INSTR" of a resource name) just ends the scan.
            if (is_digit(s[i])) fields.push_back(field_value(std::u16string_view(s).substr(start, i + 1 - start)));
        }
    }
    ParsedAddress p;
    if (fields.size() > 0) p.board = fields[0];
    if (fields.size() > 1) p.primary = fields[1];
    if (fields.size() > 2) p.secondary = fields[2];
    p.yield = starts_with_gpib(s) ? p.primary : -1;
    return p;
}

std::u16string address_from_settings(int board, int primary, int secondary) {
    if (board == -1) return {};
    std::u16string a = u"GPIB" + decimal(board);
    // The first -1 ends the text, so a secondary address without a primary is left out.
    if (primary == -1) return a;
    a += u"::" + decimal(primary);
    if (secondary == -1) return a;
    return a + u"::" + decimal(secondary);
}

TimeLimit time_limit_for(std::int32_t ms) noexcept {
    if (ms == 0) return {0, 0};
    // The rows rise, so the first match is the tightest code: 31 misses the 30 row and gets code
    // 9, 100 ms.
    for (const Limit& l : kLimits)
        if (ms <= l.up_to) return l.limit;
    return {15, 100000};
}

}  // namespace zeta::ni488
