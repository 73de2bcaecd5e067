// The IEEE 488.2 block decoder's fuzz body, its seed corpus and a deterministic
// mutator. The libFuzzer target runs the body on every input; the decoder's unit test
// runs it on the seeds and on mutations of them, so the ordinary build exercises it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/common/fuzz_support.h"
#include "platform/ieee488/block.h"

namespace zeta::fuzz::block {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

/// Decodes data as a block with every element size, and as a ";"-separated sequence
/// of blocks, and checks what must hold for any input: a good block's payload lies
/// inside the data right after its header, it re-encodes to a block with the same
/// payload, and its typed decodings have payload/size elements; a failed one names
/// an offset inside the data and has a text; walking a sequence always ends. Returns
/// "" when all holds, else what broke.
inline std::string block_check(std::span<const std::uint8_t> data) {
    using namespace zeta::ieee488;
    for (std::size_t size : {1u, 2u, 4u, 8u}) {
        const Block b = decode_block(data, size);
        if (!b.ok()) {
            if (b.error_offset > data.size()) return "error offset beyond the data";
            if (b.consumed != 0 || !b.payload.empty()) return "a failed block has a payload";
            if (block_error_name(b.error) == "unknown") return "error without a name";
            if (describe(b).empty()) return "error without a text";
            continue;
        }
        if (b.consumed > data.size()) return "consumed more than the data";
        if (b.payload.size() % size != 0) return "payload not a multiple of the element size";
        if (b.payload.data() != data.data() + b.header_size) return "payload does not follow the header";
        if (b.header_size + b.payload.size() > b.consumed) return "payload reaches past consumed";
        if (!b.indefinite && b.header_size + b.payload.size() != b.consumed) return "definite block size mismatch";
        const Bytes again = encode_block(b.payload);
        const Block c = decode_block(again, size);
        if (!c.ok() || c.consumed != again.size() || !std::equal(c.payload.begin(), c.payload.end(), b.payload.begin(),
                                                                 b.payload.end()))
            return "re-encoded block does not decode to the same payload";
        const Block single = decode_single_block(data, size);
        if (single.ok() && single.payload.size() != b.payload.size()) return "single-block decode differs";
        if (size == 4) {
            const auto r4 = decode_elements<float>(b.payload, ByteOrder::big);
            if (r4.size() != b.payload.size() / 4) return "wrong number of reals";
            const auto back = encode_elements<float>(r4, ByteOrder::big);
            if (!std::equal(back.begin(), back.end(), b.payload.begin(), b.payload.end()))
                return "reals do not encode back to the payload";
        }
        if (size == 8 && decode_elements<double>(b.payload, ByteOrder::little).size() != b.payload.size() / 8)
            return "wrong number of 64-bit reals";
    }
    // A compound answer: blocks separated by ";" until something else comes.
    std::size_t pos = 0;
    for (int guard = 0; pos < data.size(); ++guard) {
        if (guard > static_cast<int>(data.size())) return "walking the blocks does not end";
        const Block b = decode_block(data.subspan(pos));
        if (!b.ok()) break;
        if (b.consumed == 0) return "a good block consumed nothing";
        pos += b.consumed;
        const std::size_t next = skip_unit_separator(data, pos);
        if (next == pos) break;
        if (next > data.size()) return "separator skip ran past the data";
        pos = next;
    }
    return {};
}

/// Named seeds: good blocks of each kind, compound answers and typical faults.
inline std::vector<std::pair<std::string, Bytes>> block_seeds() {
    std::vector<std::pair<std::string, Bytes>> seeds;
    seeds.emplace_back("empty_block", bytes_of("#10"));
    seeds.emplace_back("bytes", bytes_of("#15hello\n"));
    const float trace[] = {-50.5f, -72.25f, 0.0f, 1e-3f};
    seeds.emplace_back("reals_be", ieee488::encode_typed_block<float>(trace, ieee488::ByteOrder::big));
    const double wide[] = {1.5, -2.0};
    seeds.emplace_back("reals64_le", ieee488::encode_typed_block<double>(wide, ieee488::ByteOrder::little));
    Bytes three;
    for (int i = 0; i < 3; ++i) {
        if (i) three.push_back(';');
        ieee488::append_block(three, ieee488::encode_elements<float>(trace, ieee488::ByteOrder::big));
    }
    three.push_back('\n');
    seeds.emplace_back("three_traces", three);
    seeds.emplace_back("indefinite", bytes_of("#0abcdefgh\n"));
    seeds.emplace_back("leading_zeros", bytes_of("#4000312;#13xyz"));
    seeds.emplace_back("truncated", bytes_of("#3100abc"));
    seeds.emplace_back("huge", bytes_of("#9999999999x"));
    seeds.emplace_back("bad_digit", bytes_of("#A12"));
    seeds.emplace_back("bad_length", bytes_of("#31x0abc"));
    return seeds;
}

// ---- mutations -------------------------------------------------------------------

using zeta::fuzz::SeedSequence;

/// One to three random edits: bit flips, bytes that matter to the framing ('#',
/// digits, ';', ',', '"', LF), insertions, deletions, truncation and duplicated runs.
inline Bytes mutate(Bytes b, SeedSequence& rng) {
    static constexpr std::uint8_t kInteresting[] = {'#', '0', '1', '4', '9', ';', ',', '"', '\n', '\r', ' ', 0, 0xFF};
    const std::size_t edits = 1 + rng.below(3);
    for (std::size_t e = 0; e < edits; ++e) {
        const std::size_t at = rng.below(b.size() + 1);
        switch (rng.below(6)) {
            case 0:
                if (at < b.size()) b[at] ^= static_cast<std::uint8_t>(1u << rng.below(8));
                break;
            case 1:
                if (at < b.size()) b[at] = kInteresting[rng.below(std::size(kInteresting))];
                break;
            case 2:
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), kInteresting[rng.below(std::size(kInteresting))]);
                break;
            case 3:
                if (at < b.size()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            case 4:
                b.resize(at);
                break;
            default:
                if (at < b.size()) {
                    const std::size_t n = 1 + rng.below(std::min<std::size_t>(16, b.size() - at));
                    Bytes run(b.begin() + static_cast<std::ptrdiff_t>(at),
                              b.begin() + static_cast<std::ptrdiff_t>(at + n));
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
                }
                break;
        }
    }
    return b;
}

}  // namespace zeta::fuzz::block
