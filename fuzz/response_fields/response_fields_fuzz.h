// The response parser's fuzz body and seed corpus. The libFuzzer target runs the
// body on every input; the parser's unit test runs it on the seeds and on mutations
// of them (with the block fuzzer's mutator), so the ordinary build exercises it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/ieee488_block/block_fuzz.h"
#include "platform/automation/error_info.h"
#include "platform/io_library/response.h"
#include "platform/io_library/response_fields.h"

namespace zeta::fuzz::fields {

using namespace zeta::automation;
using Bytes = std::vector<std::uint8_t>;

/// Array elements a Variant holds, 0 for a scalar.
inline std::size_t elements_of(const Variant& v) { return v.is_array() && v.as_array() ? v.as_array()->size() : 0; }

inline constexpr std::int32_t kKinds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x106, 0x107, 0x108, 0x109, 0x10A};

/// Parses data with one item kind and Option setting and checks what must hold for
/// any input: every failure is one of the parser's codes with a description; Count
/// and Item agree; a successful Next or Skip moves the cursor forward and never past
/// the data; no array has more elements than the data has bytes (one more for fields
/// around separators). Returns "" when all holds, else what broke.
inline std::string fields_check_one(const zeta::io::ResponseBytes& bytes, std::int32_t kind, bool option) {
    using namespace zeta::io;
    const std::size_t size = bytes->size();
    auto known_failure = [](const HResultError& e) {
        return (e.code() == NVLIO_E_FAILED || e.code() == DISP_E_BADINDEX) && e.what()[0] != '\0';
    };
    FieldParser p(bytes);
    p.set_kind(kind);
    p.set_option(option);
    std::int32_t count = -1;
    try {
        count = p.count();
    } catch (const HResultError& e) {
        if (!known_failure(e)) return std::string("Count failed with ") + e.what();
    }
    if (count > static_cast<std::int32_t>(size) + 1) return "more fields than bytes";
    for (std::int32_t i = 0; i < std::min(count, 8); ++i) {
        try {
            if (elements_of(p.item(i)) > size + 1) return "an item has more elements than the data allows";
        } catch (const HResultError& e) {
            if (!known_failure(e) || e.code() == DISP_E_BADINDEX) return std::string("Item failed: ") + e.what();
        }
    }
    // Walk the response as a caller does: Next, and Skip when Next stops.
    for (std::size_t steps = 0;; ++steps) {
        if (steps > 2 * size + 4) return "walking the response does not end";
        const std::size_t before = p.position();
        try {
            const Variant v = p.next();
            if (elements_of(v) > size + 1) return "Next gave more elements than the data allows";
            if (p.position() <= before) return "Next succeeded without moving";
        } catch (const HResultError& e) {
            if (!known_failure(e)) return std::string("Next failed with ") + e.what();
            try {
                p.skip();
                if (p.position() <= before) return "Skip succeeded without moving";
            } catch (const HResultError& s) {
                if (!known_failure(s)) return std::string("Skip failed with ") + s.what();
                break;
            }
        }
        if (p.position() > size) return "the cursor left the data";
    }
    return {};
}

/// Once through the automation object, for the error-information path: the
/// configuration of the analyzer server's three-trace read.
inline std::string fields_check_object(std::span<const std::uint8_t> data) {
    using namespace zeta::io;
    auto response = make_response(data);
    ComPtr<IResponseFields> f;
    if (failed(response->get_Fields(f.put()))) return "Fields failed";
    f->put_ItemKind(NvlIO_ItemKind_Real32Block);
    f->put_Option(VARIANT_TRUE);
    Variant v;
    if (failed(f->Next(&v)) && read_error_fields(take_error_info().get()).description.empty())
        return "a failing Next left no description";
    clear_error_info();
    return {};
}

/// Every item kind with Option off and on (the unit test's check).
inline std::string fields_check(std::span<const std::uint8_t> data) {
    const auto bytes = std::make_shared<std::vector<std::uint8_t>>(data.begin(), data.end());
    for (std::int32_t kind : kKinds)
        for (bool option : {false, true})
            if (std::string broken = fields_check_one(bytes, kind, option); !broken.empty())
                return broken + " (ItemKind " + std::to_string(kind) + (option ? ", Option true)" : ")");
    return fields_check_object(data);
}

/// The fuzzer's check: the first byte chooses one kind and Option for the rest of the
/// input, which is also read as identification fields and as the server's blocks.
inline std::string fields_check_selected(std::span<const std::uint8_t> data) {
    if (data.empty()) return fields_check(data);
    const std::uint8_t selector = data[0];
    const auto rest = data.subspan(1);
    const auto bytes = std::make_shared<std::vector<std::uint8_t>>(rest.begin(), rest.end());
    const std::int32_t kind = kKinds[(selector >> 1) % std::size(kKinds)];
    for (auto [k, option] : {std::pair{kind, (selector & 1) != 0}, std::pair{std::int32_t{11}, false},
                             std::pair{std::int32_t{9}, true}})
        if (std::string broken = fields_check_one(bytes, k, option); !broken.empty())
            return broken + " (ItemKind " + std::to_string(k) + (option ? ", Option true)" : ")");
    return fields_check_object(rest);
}

/// Named seeds: the answers the analyzer server reads, and some oddities.
inline std::vector<std::pair<std::string, Bytes>> fields_seeds() {
    using block::bytes_of;
    std::vector<std::pair<std::string, Bytes>> seeds;
    seeds.emplace_back("idn", bytes_of("Zeta Instruments,ZSA3,SN000123,A.03.03\n"));
    seeds.emplace_back("date", bytes_of("2000,12,20\n"));
    seeds.emplace_back("self_test", bytes_of("1,-330,\"Self-test failed\"\n"));
    seeds.emplace_back("options", bytes_of("\"B7J,1DN,UKB\"\n"));
    seeds.emplace_back("ascii_trace", bytes_of("-50.5,-60.25,1.5E+01;-1,-2\n"));
    for (auto& [name, bytes] : block::block_seeds()) seeds.emplace_back("block_" + name, bytes);
    return seeds;
}

}  // namespace zeta::fuzz::fields
