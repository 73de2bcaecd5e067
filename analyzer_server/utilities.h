// The utilities object (class Utilities, NvlZeta.Utilities): what clients hold for
// IUtilities. It forwards every member to the core's IUtilities and returns the
// core's result unchanged; it answers _InstallCore and ComponentProgID itself and
// re-reports a failed ReadStateData under its own message.
//
// Reference counting: while an owner (the top-level object) is set, every AddRef
// and Release of the utilities object is passed on to the owner first, so a client
// that holds only the utilities object keeps the top-level object, its core and the
// instrument connection alive. The owner itself holds one reference that it took
// before it set itself as owner, and clears the owner before it releases it.
#pragma once

#include <cstdint>
#include <string_view>

#include "analyzer_server/interfaces.h"
#include "io_contract/errors.h"
#include "platform/automation/object.h"

namespace zeta::server {

class CUtilities final : public automation::Object<CUtilities, automation::DispatchImpl<IUtilities>,
                                                   io::SupportsErrorInfo<IUtilities>> {
    using Base = automation::Object<CUtilities, automation::DispatchImpl<IUtilities>, io::SupportsErrorInfo<IUtilities>>;

public:
    static constexpr std::u16string_view kClassName = u"CUtilities";
    static constexpr std::u16string_view kInstanceName = u"Driver Utilities Wrapper";
    static constexpr std::u16string_view kMsgLinkFailed =
        u"The device automation server failed to initialize because it could not link its core object to one or "
        u"more subsystem objects";
    /// The lower-level text of a forwarded member called without a core.
    static constexpr std::u16string_view kMsgNoCore = u"No core object is installed in the utilities object";

    /// Builds the error handler ("CUtilities", "Driver Utilities Wrapper"). Throws
    /// std::bad_alloc.
    CUtilities();

    /// The owner whose count every AddRef and Release is passed on to (not counted);
    /// null stops the forwarding.
    void set_owner(IUnknown* owner) noexcept { owner_ = owner; }
    IUnknown* owner() const noexcept { return owner_; }

    std::uint32_t AddRef() override;
    std::uint32_t Release() override;

    // IComponentInfo
    HRESULT get_ComponentManufacturer(Bstr* value) override;
    HRESULT get_ComponentDescription(Bstr* value) override;
    HRESULT get_ComponentVersion(Bstr* value) override;
    /// The program identifier registered for ZetaEZ (not forwarded).
    HRESULT get_ComponentProgID(Bstr* value) override;
    HRESULT put_LogInterface(VARIANT_BOOL value) override;
    HRESULT get_LogInterface(VARIANT_BOOL* value) override;
    HRESULT get_InstanceName(Bstr* value) override;
    HRESULT put_InstanceName(const Bstr& value) override;

    // IUtilities
    HRESULT StatusBits(std::int32_t* Value) override;
    HRESULT get_RangeChecking(VARIANT_BOOL* pVal) override;
    HRESULT put_RangeChecking(VARIANT_BOOL newVal) override;
    HRESULT get_Timeout(std::int32_t* pVal) override;
    HRESULT put_Timeout(std::int32_t newVal) override;
    HRESULT VerifyDevice(const Bstr& Model, const Bstr& Version, const Bstr& SerialNumber,
                         VARIANT_BOOL* Verify) override;
    /// Releases the core held before and keeps Interface's IUtilities.
    HRESULT _InstallCore(IZetaCore* Interface) override;
    HRESULT ClearDevice() override;
    HRESULT ClearStatus() override;
    HRESULT get_DetectDeviceErrors(VARIANT_BOOL* pVal) override;
    HRESULT put_DetectDeviceErrors(VARIANT_BOOL newVal) override;
    HRESULT DisplayMessage(const Bstr& Message) override;
    HRESULT get_InstrumentManufacturer(Bstr* pVal) override;
    HRESULT put_InstrumentManufacturer(const Bstr& newVal) override;
    HRESULT get_InstrumentModel(Bstr* pVal) override;
    HRESULT put_InstrumentModel(const Bstr& newVal) override;
    HRESULT get_InstrumentSerialNumber(Bstr* pVal) override;
    HRESULT put_InstrumentSerialNumber(const Bstr& newVal) override;
    HRESULT get_InstrumentFirmwareVersion(Bstr* pVal) override;
    HRESULT put_InstrumentFirmwareVersion(const Bstr& newVal) override;
    HRESULT get_IO(IUnknown** pVal) override;
    HRESULT put_IO(IUnknown* newVal) override;
    HRESULT Options(Variant* Options) override;
    HRESULT get_PanelLock(VARIANT_BOOL* pVal) override;
    HRESULT put_PanelLock(VARIANT_BOOL newVal) override;
    HRESULT Preset() override;
    HRESULT QueryInstrumentError(std::int32_t* ErrorNumber, Bstr* ErrorDescription) override;
    /// Wraps a failure of the core in "IUtilities::ReadStateData method failed".
    HRESULT ReadStateData(Variant* StateData) override;
    HRESULT RecallState(std::int32_t StateNumber) override;
    HRESULT Reset() override;
    HRESULT SaveState(std::int32_t StateNumber) override;
    HRESULT SelfTest(std::int32_t* TestResult, Bstr* ResultMessage) override;
    HRESULT WriteStateData(const Variant& StateData) override;

protected:
    ~CUtilities() override = default;

private:
    /// Calls f(core) and returns its result; without a core, or when the call throws,
    /// reports the wrapper message through our own handler (E_FAIL, help).
    template <class F>
    HRESULT forward(std::u16string_view wrapper, std::uint32_t help, F&& f) noexcept;
    HRESULT report_wrapper(std::u16string_view wrapper, std::uint32_t help) noexcept;

    ComPtr<IErrorHandler> handler_;
    ComPtr<IUtilities> core_;
    IUnknown* owner_ = nullptr;
};

/// Class factory creator of Utilities (may be aggregated): a utilities object
/// without core and without owner.
HRESULT create_utilities(IUnknown* outer, const Guid& riid, void** out) noexcept;

}  // namespace zeta::server
