// Identification and option answers as the analyzer server reads them: "*IDN?" as
// four string fields (manufacturer, model, serial number, firmware) through the
// response's Fields object, the model looked up in the model table, and ":SYST:OPT?"
// through the option parser. The input up to the first NUL is the "*IDN?" answer,
// the rest the ":SYST:OPT?" answer.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <string>

#include "analyzer_server/model_table.h"
#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"
#include "platform/io_library/response.h"

namespace zeta::fuzz {

inline std::string identity_check(std::span<const std::uint8_t> data) {
    using namespace zeta::automation;
    const auto nul = std::find(data.begin(), data.end(), std::uint8_t{0});
    const std::span<const std::uint8_t> idn(data.begin(), nul);
    const std::span<const std::uint8_t> opt = nul == data.end() ? std::span<const std::uint8_t>()
                                                                : std::span<const std::uint8_t>(nul + 1, data.end());

    auto response = zeta::io::make_response(idn);
    ComPtr<zeta::io::IResponseFields> fields;
    if (failed(response->get_Fields(fields.put())) || !fields) return "no Fields object";
    if (failed(fields->put_ItemKind(zeta::io::NvlIO_ItemKind_String))) return "ItemKind String refused";
    for (std::int32_t i = 0; i < 4; ++i) {
        Variant item;
        if (failed(fields->get_Item(i, &item))) break;
        Bstr text;
        if (item.vt() == VT_BSTR) text = item.as_bstr();
        else if (failed(to_bstr(item, &text))) return "an identification field is not text";
        if (text.view().size() > idn.size()) return "a field longer than the answer";
        if (i == 1) {
            const std::int16_t row = zeta::server::find_model(text.view());
            if (row != -1 && !zeta::server::model_at(row)) return "find_model gave a row model_at does not have";
        }
    }
    clear_error_info();

    std::u16string answer;
    for (std::uint8_t b : opt) answer.push_back(static_cast<char16_t>(b));
    const std::uint32_t set = zeta::server::parse_option_answer(answer);
    std::uint32_t all = 0;
    for (const auto& o : zeta::server::option_table()) all |= o.bit;
    if (set & ~all) return "an option bit outside the table";
    if (zeta::server::option_descriptions(set).size() != static_cast<std::size_t>(std::popcount(set)))
        return "option descriptions do not match the set";
    return {};
}

}  // namespace zeta::fuzz
