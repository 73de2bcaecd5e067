// The older-product state file reader's fuzz body, its seeds and a mutator aimed at
// the header (line feeds, carriage returns, blanks, "#", digits, the file's length).
// The libFuzzer target runs the body on every input; the state manager's unit test
// runs it on the seeds, on the corpus kept in fuzz/legacy_state/corpus/ and on
// mutations of them, so the ordinary build exercises it too.
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/common/fuzz_support.h"
#include "state_manager/legacy_state_file.h"

namespace zeta::fuzz::legacy_state {

using zeta::fuzz::SeedSequence;

struct Expected {
    std::string model;
    std::vector<std::uint8_t> data;
};

/// The file layout read a second way, plainly over a string: what the reader must
/// answer for any input.
inline std::optional<Expected> reference(std::span<const std::uint8_t> file) {
    if (file.size() < 100) return std::nullopt;
    const std::string header(file.begin(), file.begin() + 100);
    const std::size_t hash = header.find('#');
    if (hash == std::string::npos) return std::nullopt;
    if (hash + 1 >= header.size() || header[hash + 1] < '1' || header[hash + 1] > '9') return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(header[hash + 1] - '0');
    if (hash + 2 + n > header.size()) return std::nullopt;
    const std::string digits = header.substr(hash + 2, n);
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const std::uint64_t length = std::stoull(digits);
    const std::size_t start = hash + 2 + n;
    if (length > file.size() - start) return std::nullopt;

    std::string text;
    for (char c : header) {
        if (c == '\r') continue;
        if (c == '\n' && !text.empty() && text.back() == '\n') continue;
        text.push_back(c);
    }
    std::vector<std::string> lines(1);
    for (char c : text) {
        if (c == '\n')
            lines.emplace_back();
        else
            lines.back().push_back(c);
    }
    Expected e;
    const std::string line = lines.size() >= 4 ? lines[3] : std::string();
    const std::size_t blank = line.find(' ');
    e.model = blank == std::string::npos ? line : line.substr(blank + 1);
    e.data.assign(file.begin() + static_cast<std::ptrdiff_t>(start),
                  file.begin() + static_cast<std::ptrdiff_t>(start + length));
    return e;
}

/// Reads data as an older-product file and checks it against the reference, and that
/// the header alone (the first 100 bytes and the file's length) says the same as the
/// whole file. Returns "" when all holds.
inline std::string legacy_state_check(std::span<const std::uint8_t> data) {
    const auto got = state::parse_legacy_state_file(data);
    const auto want = reference(data);
    if (got.has_value() != want.has_value()) return got ? "a state file the layout refuses" : "a state file missed";
    const auto header = state::parse_legacy_header(data.first(std::min<std::size_t>(data.size(), 100)), data.size());
    if (header.has_value() != got.has_value()) return "the header alone and the whole file disagree";
    if (!got) return {};
    if (got->model != want->model) return "model \"" + got->model + "\", expected \"" + want->model + "\"";
    if (got->data != want->data) return "the state data differs";
    if (header->data_offset + header->data_length > data.size()) return "data beyond the file's end";
    return {};
}

inline std::vector<std::uint8_t> file_of(const std::string& head, std::size_t data_size, std::size_t pad = 0) {
    std::vector<std::uint8_t> out(head.begin(), head.end());
    for (std::size_t i = 0; i < data_size; ++i) out.push_back(static_cast<std::uint8_t>(i * 13));
    out.insert(out.end(), pad, ' ');
    return out;
}

inline std::vector<std::pair<std::string, std::vector<std::uint8_t>>> legacy_state_seeds() {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds;
    const std::string lines = "TESSARO\r\nSTATE FILE\r\n\r\nsaved 1999-12-01\r\nTessaro K2602B\r\n";
    seeds.emplace_back("plain", file_of(lines + "#3400", 400));
    seeds.emplace_back("small", file_of(lines + "#15", 5, 80));
    seeds.emplace_back("no_blank", file_of("a\nb\nc\nK2601B\n#14", 4, 90));
    seeds.emplace_back("promise", file_of(lines + "#41000", 999));
    seeds.emplace_back("head_at_end", file_of(std::string(95, 'h') + "#13", 3));
    seeds.emplace_back("no_hash", file_of(lines, 0, 100));
    seeds.emplace_back("short", file_of(lines + "#12", 2));
    return seeds;
}

/// One to three edits: bytes of the header set to the characters the layout cares
/// about, digits changed, bytes cut from or added at the end.
inline std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> b, SeedSequence& rng) {
    static constexpr std::uint8_t kInteresting[] = {'\n', '\r', ' ', '#', '0', '1', '9', 'K', 0, 0xFF};
    const std::size_t edits = 1 + rng.below(3);
    for (std::size_t e = 0; e < edits; ++e) {
        switch (rng.below(4)) {
            case 0:
                if (!b.empty()) b[rng.below(std::min<std::size_t>(b.size(), 110))] = kInteresting[rng.below(10)];
                break;
            case 1:
                if (!b.empty()) b[rng.below(b.size())] ^= static_cast<std::uint8_t>(1u << rng.below(8));
                break;
            case 2:
                if (!b.empty()) b.resize(b.size() - 1 - rng.below(std::min<std::size_t>(b.size(), 50)));
                break;
            default:
                b.insert(b.end(), 1 + rng.below(60), static_cast<std::uint8_t>(rng.below(256)));
                break;
        }
    }
    return b;
}

}  // namespace zeta::fuzz::legacy_state
