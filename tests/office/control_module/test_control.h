// The test control of the office host tests: a small embeddable control with two
// persisted properties, served by the module zeta_office_test_control.
#pragma once

#include <cstdint>

#include "platform/automation/bstr.h"
#include "platform/automation/dispatch.h"

namespace zeta::office::testing {

/// Text (1) and Number (2) are saved in the control's property bag; ContainerName (3)
/// is the Name of the workbook or document the control finds through its site's
/// container (empty when it has none); HasSite (4) tells whether a site was given.
struct ITestControl : automation::IDispatch {
    ZETA_INTERFACE("{6E0F2C41-9B7A-4D3E-A815-2C4B7E9D0F13}", automation::IDispatch);
    virtual automation::HRESULT get_Text(automation::Bstr* out) = 0;
    virtual automation::HRESULT put_Text(const automation::Bstr& v) = 0;
    virtual automation::HRESULT get_Number(std::int32_t* out) = 0;
    virtual automation::HRESULT put_Number(std::int32_t v) = 0;
    virtual automation::HRESULT get_ContainerName(automation::Bstr* out) = 0;
    virtual automation::HRESULT get_HasSite(std::int16_t* out) = 0;

protected:
    ~ITestControl() = default;
};

const automation::InterfaceTable<ITestControl>& dispatch_table(automation::dispatch_tag<ITestControl>);

inline constexpr automation::Guid CLSID_TestControl =
    automation::Guid::literal("{A3D7E915-6C2B-4F08-9E41-7B5C3A2D8E60}");
inline constexpr const char* kTestControlProgId = "ZetaOfficeTest.Control";

}  // namespace zeta::office::testing
