// The interface and class identifiers of the sample module zeta_sample_module, a
// small in-process server that tests and the demo load by class identifier and by
// program identifier.
#pragma once

#include <cstdint>

#include "platform/automation/bstr.h"
#include "platform/automation/dispatch.h"

namespace zeta::sample {

using automation::Bstr;
using automation::Guid;
using automation::HRESULT;

/// A counter with a name, dual: Count (1), Name (2), Increment (3). put_Count and
/// Increment refuse to make the count negative with E_INVALIDARG and error
/// information.
struct ISample : automation::IDispatch {
    ZETA_INTERFACE("{8BECE67B-4C12-47D4-9F50-7ABE6C212527}", automation::IDispatch);
    virtual HRESULT get_Count(std::int32_t* out) = 0;
    virtual HRESULT put_Count(std::int32_t value) = 0;
    virtual HRESULT get_Name(Bstr* out) = 0;
    virtual HRESULT put_Name(const Bstr& value) = 0;
    /// Adds by to the count and returns the new count.
    virtual HRESULT Increment(std::int32_t by, std::int32_t* result) = 0;

protected:
    ~ISample() = default;
};

/// The member table of ISample (defined in the module).
const automation::InterfaceTable<ISample>& dispatch_table(automation::dispatch_tag<ISample>);

/// "Sample": apartment-threaded, can be aggregated.
inline constexpr Guid CLSID_Sample = Guid::literal("{B1EDB6B0-CAB6-4BA0-8F42-A2FDEDE57D1B}");
inline constexpr const char* kSampleProgId = "Zeta.Sample.1";
inline constexpr const char* kSampleVersionIndependentProgId = "Zeta.Sample";

/// "SharedSample": usable from any thread ("Both"), cannot be aggregated.
inline constexpr Guid CLSID_SharedSample = Guid::literal("{9399CB9C-C77A-4AF7-B56A-D2937B97FBD0}");
inline constexpr const char* kSharedSampleProgId = "Zeta.SharedSample.1";
inline constexpr const char* kSharedSampleVersionIndependentProgId = "Zeta.SharedSample";

/// The module's type library.
inline constexpr Guid LIBID_SampleLib = Guid::literal("{CC9FACBD-C95C-4218-B623-892B9B748B10}");

}  // namespace zeta::sample
