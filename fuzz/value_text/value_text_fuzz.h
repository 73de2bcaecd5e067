// Values and units as a user types them on the command line: numbers, Booleans,
// arguments converted to a member's parameter type, and every setting's value with
// its unit. A number that is read prints in a form that reads back as the same
// number; every refusal says why.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "apps/zeta/settings.h"
#include "apps/zeta/value_text.h"
#include "platform/automation/error_info.h"
#include "platform/automation/variant.h"

namespace zeta::fuzz {

inline std::string value_text_check(std::span<const std::uint8_t> data) {
    using namespace zeta::automation;
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (auto number = zeta::cli::parse_number(text); number && std::isfinite(*number)) {
        const std::string printed = zeta::cli::variant_text(Variant(*number));
        auto again = zeta::cli::parse_number(printed);
        if (!again || *again != *number) return "a number prints as a text that reads otherwise: " + printed;
    }
    (void)zeta::cli::parse_bool(text);
    for (VARTYPE vt : {VT_I2, VT_I4, VT_R4, VT_R8, VT_BOOL, VT_BSTR, VT_DATE, VT_VARIANT, VT_UI1, VT_CY, VT_ERROR}) {
        Variant out;
        if (!failed(zeta::cli::argument_value(text, vt, &out))) {
            (void)zeta::cli::variant_text(out);
            (void)zeta::cli::variant_json(out);
        }
        clear_error_info();
    }
    for (const auto& setting : zeta::cli::settings()) {
        std::string why;
        auto value = zeta::cli::parse_setting_value(setting, text, &why);
        if (!value && why.empty()) return "a setting's value refused without a reason (" + std::string(setting.name) + ")";
    }
    return {};
}

}  // namespace zeta::fuzz
