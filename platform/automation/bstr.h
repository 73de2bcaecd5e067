// Automation strings: length-counted UTF-16 text that may be null. A null string
// reads as empty everywhere unless a caller asks is_null(). UTF-8 at the edges.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace zeta::automation {

/// UTF-8 to UTF-16; malformed sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

/// Case-insensitive comparison of automation names and registry names: ASCII and
/// Latin-1 letters fold, other characters compare as they are.
bool equals_ignore_case(std::u16string_view a, std::u16string_view b) noexcept;
bool equals_ignore_case(std::string_view a, std::string_view b) noexcept;
char16_t fold_case(char16_t c) noexcept;

class Bstr {
public:
    /// A null string.
    Bstr() = default;
    Bstr(std::nullptr_t) {}
    Bstr(std::u16string_view s) : s_(std::u16string(s)) {}
    Bstr(const char16_t* s) : Bstr(s ? std::optional<std::u16string>(s) : std::nullopt) {}
    Bstr(std::u16string s) : s_(std::move(s)) {}
    static Bstr from_utf8(std::string_view s) { return Bstr(utf8_to_utf16(s)); }

    bool is_null() const noexcept { return !s_.has_value(); }
    bool empty() const noexcept { return !s_ || s_->empty(); }
    std::size_t size() const noexcept { return s_ ? s_->size() : 0; }
    std::u16string_view view() const noexcept { return s_ ? std::u16string_view(*s_) : std::u16string_view{}; }
    const char16_t* c_str() const noexcept { return s_ ? s_->c_str() : u""; }
    std::u16string str() const { return s_.value_or(std::u16string{}); }
    std::string utf8() const { return utf16_to_utf8(view()); }
    operator std::u16string_view() const noexcept { return view(); }

    Bstr& operator+=(std::u16string_view more) {
        if (!s_) s_.emplace();
        s_->append(more);
        return *this;
    }

    /// Null and empty compare equal, as automation clients see them.
    friend bool operator==(const Bstr& a, const Bstr& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const Bstr& a, std::u16string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const Bstr& a, const char16_t* b) noexcept { return a.view() == std::u16string_view(b ? b : u""); }
    friend auto operator<=>(const Bstr& a, const Bstr& b) noexcept { return a.view() <=> b.view(); }

private:
    Bstr(std::optional<std::u16string> s) : s_(std::move(s)) {}
    std::optional<std::u16string> s_;
};

}  // namespace zeta::automation
