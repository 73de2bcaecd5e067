// The response parser's fuzz body and seed corpus. The libFuzzer target runs the
// body on every input; the parser's unit test runs it on the seeds and on mutations
// of them (with the block fuzzer's mutator), so the ordinary build exercises it too.
#pragma once

#include <cstdint>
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

/// Parses data with every item kind, Option off and on, and checks what must hold for
/// any input: every failure is one of the parser's codes with a description; Count
/// and Item agree; a successful Next or Skip moves the cursor forward and never past
/// the data; no array has more elements than the data has bytes. Returns "" when all
/// holds, else what broke.
inline std::string fields_check(std::span<const std::uint8_t> data) {
    using namespace zeta::io;
    const auto bytes = std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end());
    static constexpr std::int32_t kKinds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x106, 0x107, 0x108, 0x109, 0x10A};
    auto known_failure = [](const HResultError& e) {
        return (e.code() == NVLIO_E_FAILED || e.code() == DISP_E_BADINDEX) && e.what()[0] != '\0';
    };
    for (std::int32_t kind : kKinds) {
        for (bool option : {false, true}) {
            FieldParser p(bytes);
            p.set_kind(kind);
            p.set_option(option);
            std::int32_t count = -1;
            try {
                count = p.count();
            } catch (const HResultError& e) {
                if (!known_failure(e)) return std::string("Count failed with ") + e.what();
            }
            if (count > static_cast<std::int32_t>(data.size()) + 1) return "more fields than bytes";
            for (std::int32_t i = 0; i < std::min(count, 8); ++i) {
                try {
                    if (elements_of(p.item(i)) > data.size()) return "an item has more elements than the data bytes";
                } catch (const HResultError& e) {
                    if (!known_failure(e) || e.code() == DISP_E_BADINDEX)
                        return std::string("Item failed: ") + e.what();
                }
            }
            // Walk the response as a caller does: Next, and Skip when Next stops.
            for (std::size_t steps = 0;; ++steps) {
                if (steps > 2 * data.size() + 4) return "walking the response does not end";
                const std::size_t before = p.position();
                try {
                    const Variant v = p.next();
                    if (elements_of(v) > data.size()) return "Next gave more elements than the data bytes";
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
                if (p.position() > data.size()) return "the cursor left the data";
            }
        }
    }
    // Once through the automation object, for the error-information path.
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
