// Interface and class identifiers: 128-bit GUIDs, parsed from and printed in the
// registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zeta::automation {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};

    friend constexpr bool operator==(const Guid&, const Guid&) = default;
    // Compares the fields in declaration order, which also sorts GUIDs as their printed text would
    // sort.
    friend constexpr auto operator<=>(const Guid&, const Guid&) = default;

    constexpr bool is_null() const { return *this == Guid{}; }

    /// Parses "{...}" (braces optional, hex digits in either case). Returns
    /// nothing for any other text.
    static constexpr std::optional<Guid> try_parse(std::string_view text);
    /// Parses a literal at compile time; a malformed literal does not compile.
    static consteval Guid literal(std::string_view text) {
        auto g = try_parse(text);
        // A throw reached during constant evaluation is not a constant expression, so a bad
        // literal stops the build here.
        if (!g) throw "malformed GUID literal";
        return *g;
    }
    /// Upper-case registry form with braces.
    std::string to_string() const;
    std::u16string to_u16string() const;
};

using IID = Guid;
using CLSID = Guid;
inline constexpr Guid GUID_NULL{};

constexpr std::optional<Guid> Guid::try_parse(std::string_view text) {
    // 38 characters is the braced form and 36 the bare one. A lone brace makes 37 and fails the
    // length test below.
    if (text.size() == 38) {
        if (text.front() != '{' || text.back() != '}') return std::nullopt;
        text = text.substr(1, 36);
    }
    if (text.size() != 36) return std::nullopt;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::uint8_t bytes[16]{};
    int n = 0;
    for (std::size_t i = 0; i < 36;) {
        // The digit runs between hyphens have even lengths (8, 4, 4, 4, 12), so reading in pairs
        // lands exactly on each hyphen and i + 1 stays below 36.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hex(text[i]), lo = hex(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The 32 digits fill exactly 16 bytes; "3f" gives 3 * 16 + 15 = 63.
        bytes[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    Guid g;
    // Joins bytes most significant first, as the text reads, whatever the machine's byte order: 00
    // 02 04 00 becomes 0x00020400.
    g.data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
    g.data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    g.data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
    return g;
}

}  // namespace zeta::automation

template <>
struct std::hash<zeta::automation::Guid> {
    std::size_t operator()(const zeta::automation::Guid& g) const noexcept {
        // Mixes in every field that equality compares, so equal GUIDs hash alike. Unsigned
        // overflow simply wraps.
        std::size_t h = g.data1;
        h = h * 31 + g.data2;
        h = h * 31 + g.data3;
        for (auto b : g.data4) h = h * 31 + b;
        return h;
    }
};
