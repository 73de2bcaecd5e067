/*
 * Converts text between UTF-8 and UTF-16 and compares names without regard to case. Malformed
 * input does not stop a conversion: it is replaced by U+FFFD and decoding goes on behind it. The
 * comparison of narrow strings works on bytes while they are ASCII and otherwise converts both
 * sides and hands them to the UTF-16 comparison, so both follow the same folding rule. The
 * functions share no state.
 */
#include "platform/automation/bstr.h"

namespace zeta::automation {

std::u16string utf8_to_utf16(std::string_view in) {
    std::u16string out;
    // Enough for the whole result: no sequence yields more UTF-16 units than it has bytes, and
    // four bytes yield two units.
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        char32_t cp;
        std::size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        // The length is checked before the loop, so a sequence cut off by the end of the text is
        // not read past it. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
        bool ok = i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Reject overlong forms, surrogates and values past U+10FFFF.
        if (ok) {
            // Indexed by sequence length. C0 80 decodes to 0, below the 0x80 that two bytes must
            // reach, and is rejected.
            static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
        }
        if (!ok) {
            out.push_back(u'\uFFFD');
            // Continuation bytes behind the bad lead are skipped with it, so E2 82 followed by 'A'
            // gives one U+FFFD and then 'A'.
            ++i;
            while (i < n && (s[i] & 0xC0) == 0x80) ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // U+1F600 leaves 0xF600 after the subtraction and becomes D83D DE00.
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t cp = in[i];
        // The bound on i + 1 comes before the look ahead, so a high surrogate at the end of the
        // text falls through to the U+FFFD branch.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

char16_t fold_case(char16_t c) noexcept {
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
    // Latin-1 capitals except the multiplication sign.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
    return c;
}

bool equals_ignore_case(std::u16string_view a, std::u16string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && fold_case(a[i]) != fold_case(b[i])) return false;
    return true;
}

bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() == b.size()) {
        bool ascii = true;
        for (std::size_t i = 0; i < a.size(); ++i) {
            unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
            if (x >= 0x80 || y >= 0x80) {
                ascii = false;
                break;
            }
            if (fold_case(x) != fold_case(y)) return false;
        }
        if (ascii) return true;
    } else {
        // Unequal byte lengths settle the matter only for pure ASCII. The single byte FF and the
        // three bytes EF BF BD both convert to U+FFFD and so compare equal.
        bool ascii = true;
        for (char c : a) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        for (char c : b) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (ascii) return false;
    }
    return equals_ignore_case(utf8_to_utf16(a), utf8_to_utf16(b));
}

}  // namespace zeta::automation
