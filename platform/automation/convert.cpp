// Placeholder until the conversion matrix lands: same-type copies only.
#include "platform/automation/convert.h"

#include <fmt/format.h>

namespace zeta::automation {

HRESULT change_type(Variant& dst, const Variant& src, VARTYPE vt, std::uint16_t) {
    Variant v = src.deref();
    if (v.vt() != vt) return DISP_E_TYPEMISMATCH;
    dst = std::move(v);
    return S_OK;
}

std::string format_r8_utf8(double v) { return fmt::format("{:.15g}", v); }

}  // namespace zeta::automation
