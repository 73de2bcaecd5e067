// The object-file reader's fuzz body, its seeds and a mutator aimed at the fields of
// a compound file (sector numbers, sizes, counts). The libFuzzer target runs the
// body on every input; the host utilities' unit test runs it on the seeds, on the
// corpus kept in fuzz/object_file/corpus/ (files of an independent writer) and on
// mutations of them, so the ordinary build exercises it too.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/common/fuzz_support.h"
#include "host_utilities/object_file.h"

namespace zeta::fuzz::object_file {

using zeta::fuzz::SeedSequence;

/// Reads data as an object file and checks what must hold for any input: a failure
/// says what is wrong and gives no bytes; a success gives no more bytes than the
/// file holds, the same bytes a second time, and the same bytes again after they
/// are written to a new object file and read back. Returns "" when all holds.
inline std::string object_file_check(std::span<const std::uint8_t> data) {
    const hostutil::ObjectFileData first = hostutil::decode_object_file(data);
    if (!first.ok()) {
        if (first.error.empty()) return "a failure without a description";
        if (!first.payload.empty()) return "a failure that still gives bytes";
        return {};
    }
    if (first.payload.size() + 4 > data.size()) return "more bytes than the file holds";
    const hostutil::ObjectFileData second = hostutil::decode_object_file(data);
    if (!second.ok() || second.payload != first.payload) return "a second read differs";

    std::vector<storage::StreamEntry> streams(1);
    streams[0].name = hostutil::kObjectStreamName;
    streams[0].bytes = hostutil::encode_object_stream(first.payload);
    std::vector<std::uint8_t> again;
    const storage::StorageResult built = storage::build_compound_file(streams, &again);
    if (!built.ok()) return "cannot write the bytes again: " + built.detail;
    const hostutil::ObjectFileData third = hostutil::decode_object_file(again);
    if (!third.ok()) return "what was written again does not read: " + third.error;
    if (third.payload != first.payload) return "what was written again reads differently";
    return {};
}

/// Object files written by our writer: empty, small (mini stream), large (whole
/// sectors), with bytes behind the counted ones, and with a count past the stream.
inline std::vector<std::pair<std::string, std::vector<std::uint8_t>>> object_file_seeds() {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds;
    auto add = [&](std::string name, std::vector<std::uint8_t> stream, std::string stream_name = "Object") {
        std::vector<storage::StreamEntry> streams(1);
        streams[0].name = std::move(stream_name);
        streams[0].bytes = std::move(stream);
        std::vector<std::uint8_t> file;
        if (storage::build_compound_file(streams, &file).ok()) seeds.emplace_back(std::move(name), std::move(file));
    };
    std::vector<std::uint8_t> bag = {'Z', 'B', 'A', 'G', 1, 0, 0, 0, 0, 0, 0, 0};
    add("empty", hostutil::encode_object_stream({}));
    add("small", hostutil::encode_object_stream(bag));
    std::vector<std::uint8_t> large(5000);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
    add("large", hostutil::encode_object_stream(large));
    std::vector<std::uint8_t> tail = hostutil::encode_object_stream(bag);
    tail.insert(tail.end(), 300, 0xEE);
    add("tail", tail);
    add("count_past_stream", {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3});
    add("other_stream", hostutil::encode_object_stream(bag), "Other");
    return seeds;
}

/// One to three edits: 32-bit words at 4-byte positions set to values that break
/// sector chains and sizes, bit flips, truncation, and runs of the file duplicated.
inline std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> b, SeedSequence& rng) {
    static constexpr std::uint32_t kInteresting[] = {0,          1,          2,          3,          0x7F,
                                                     0x1000,     0x0FFF,     0x7FFFFFFF, 0x80000000, 0xFFFFFFFA,
                                                     0xFFFFFFFC, 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF, 109};
    const std::size_t edits = 1 + rng.below(3);
    for (std::size_t e = 0; e < edits && !b.empty(); ++e) {
        switch (rng.below(4)) {
            case 0: {
                const std::size_t at = rng.below(b.size() / 4) * 4;
                if (at + 4 > b.size()) break;
                const std::uint32_t v = kInteresting[rng.below(std::size(kInteresting))];
                for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
                break;
            }
            case 1: {
                const std::size_t at = rng.below(b.size());
                b[at] ^= static_cast<std::uint8_t>(1u << rng.below(8));
                break;
            }
            case 2:
                b.resize(rng.below(b.size() + 1));
                break;
            default: {
                const std::size_t at = rng.below(b.size());
                const std::size_t n = 1 + rng.below(std::min<std::size_t>(512, b.size() - at));
                std::vector<std::uint8_t> run(b.begin() + static_cast<std::ptrdiff_t>(at),
                                              b.begin() + static_cast<std::ptrdiff_t>(at + n));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng.below(b.size() + 1)), run.begin(), run.end());
                break;
            }
        }
    }
    return b;
}

}  // namespace zeta::fuzz::object_file
