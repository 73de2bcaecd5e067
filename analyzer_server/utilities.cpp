/*
 * Gives clients an IUtilities object that stands in front of the core's. Most members pass a small
 * lambda to forward(), which calls the installed core and hands its result back. A missing core or
 * a thrown exception is reported in two layers, first a lower-level error and then the member's
 * own message through handler_. _InstallCore has to succeed before the forwarded members can work,
 * whereas get_ComponentProgID needs no core. AddRef and Release also count on the owner, if one is
 * set, which ties the two lifetimes together.
 */
#include "analyzer_server/utilities.h"

#include <string>
#include <utility>

#include "analyzer_server/error_handler.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"

namespace zeta::server {

using namespace automation;

namespace {

// These values are named because both members use them at two exits, which must give the same
// message and help number whichever way the failure arises.
constexpr std::uint32_t kHelpComponentProgID = 38;
constexpr std::uint32_t kHelpReadStateData = 57;
constexpr std::u16string_view kMsgComponentProgID = u"IUtilities::ComponentProgID (read) property failed";
constexpr std::u16string_view kMsgReadStateData = u"IUtilities::ReadStateData method failed";

}  // namespace

CUtilities::CUtilities() : handler_(make_error_handler(kClassName, kInstanceName)) {}

std::uint32_t CUtilities::AddRef() {
    if (IUnknown* owner = owner_) owner->AddRef();
    return Base::AddRef();
}

// Example: a client's reference is the last one on the owner, and our own count is 2 (client and
// owner). owner->Release() ends the owner, which clears owner_ and calls Release() again; that
// nested call finds no owner and takes the count to 1. The outer call then takes it to 0 through
// Base::Release().
std::uint32_t CUtilities::Release() {
    // The owner may let go of us while it goes (it clears owner_ and releases its own
    // reference), so our own count changes only afterwards.
    if (IUnknown* owner = owner_) owner->Release();
    return Base::Release();
}

// Puts the member's message over the lower-level error, so callers set that error first. The code
// passed is E_FAIL whatever went wrong underneath.
HRESULT CUtilities::report_wrapper(std::u16string_view wrapper, std::uint32_t help) noexcept {
    try {
        return handler_->ReportExceptionEx(Bstr(wrapper), E_FAIL, help);
    } catch (...) {
        // Only the copy of the message can fail: without memory there is no report to make.
        return E_FAIL;
    }
}

// Defined in this source file, so only code here can instantiate it. A failed HRESULT from f is
// not an exception and gets no wrapper message: if the core answers E_POINTER, the client receives
// E_POINTER with whatever error information the core left.
template <class F>
HRESULT CUtilities::forward(std::u16string_view wrapper, std::uint32_t help, F&& f) noexcept {
    try {
        if (!core_) {
            // Must come before report_wrapper, which would otherwise have no cause to place its
            // message over.
            report_error(E_FAIL, IUtilities::iid, {}, kMsgNoCore);
            return report_wrapper(wrapper, help);
        }
        return std::forward<F>(f)(core_.get());
    } catch (...) {
        // The exception's text becomes the lower-level error under the wrapper message.
        hresult_from_current_exception(IUtilities::iid);
        return report_wrapper(wrapper, help);
    }
}

// ---- IComponentInfo ----

HRESULT CUtilities::get_ComponentManufacturer(Bstr* value) {
    // The pointer is not checked here; a null one travels on, and CZetaCore answers it with
    // E_POINTER. Capturing by reference works because forward() runs the lambda before it returns.
    return forward(u"IUtilities::ComponentManufacturer (read) property failed", 37,
                   [&](IUtilities* c) { return c->get_ComponentManufacturer(value); });
}

HRESULT CUtilities::get_ComponentDescription(Bstr* value) {
    return forward(u"IUtilities::ComponentDescription (read) property failed", 36,
                   [&](IUtilities* c) { return c->get_ComponentDescription(value); });
}

HRESULT CUtilities::get_ComponentVersion(Bstr* value) {
    return forward(u"IUtilities::ComponentVersion (read) property failed", 39,
                   [&](IUtilities* c) { return c->get_ComponentVersion(value); });
}

// Looks up CLSID_ZetaEZ, the class clients create. CZetaCore's own member looks up CLSID_ZetaCore,
// so forwarding this call would yield another class's identifier.
HRESULT CUtilities::get_ComponentProgID(Bstr* value) {
    if (!value) return E_POINTER;
    try {
        std::string progid;
        // An empty identifier counts as a failure too. The lookup itself succeeded then, so
        // pending error information cannot explain the problem and is cleared, or it would pass
        // for the cause. After a failed lookup it is kept.
        if (const HRESULT hr = progid_from_clsid(CLSID_ZetaEZ, &progid); failed(hr) || progid.empty()) {
            if (succeeded(hr)) clear_error_info();
            return handler_->ReportExceptionEx(Bstr(kMsgComponentProgID), E_FAIL, kHelpComponentProgID);
        }
        *value = Bstr::from_utf8(progid);
        return S_OK;
    } catch (...) {
        hresult_from_current_exception(IUtilities::iid);
        return report_wrapper(kMsgComponentProgID, kHelpComponentProgID);
    }
}

HRESULT CUtilities::put_LogInterface(VARIANT_BOOL value) {
    return forward(u"IUtilities::LogInterface (write) property failed", 49,
                   [&](IUtilities* c) { return c->put_LogInterface(value); });
}

HRESULT CUtilities::get_LogInterface(VARIANT_BOOL* value) {
    return forward(u"IUtilities::LogInterface (read) property failed", 49,
                   [&](IUtilities* c) { return c->get_LogInterface(value); });
}

HRESULT CUtilities::get_InstanceName(Bstr* value) {
    return forward(u"IUtilities::InstanceName (read) property failed", 47,
                   [&](IUtilities* c) { return c->get_InstanceName(value); });
}

HRESULT CUtilities::put_InstanceName(const Bstr& value) {
    return forward(u"IUtilities::InstanceName (write) property failed", 47,
                   [&](IUtilities* c) { return c->put_InstanceName(value); });
}

// ---- IUtilities ----

HRESULT CUtilities::StatusBits(std::int32_t* Value) {
    // CZetaCore puts the event status in the upper 16 bits and the status byte in the lower ones:
    // event status 32 and status byte 4 give 32 * 65536 + 4 = 2097156.
    return forward(u"IUtilities::StatusBits method failed", 15, [&](IUtilities* c) { return c->StatusBits(Value); });
}

HRESULT CUtilities::get_RangeChecking(VARIANT_BOOL* pVal) {
    return forward(u"IUtilities::RangeChecking (read) property failed", 17,
                   [&](IUtilities* c) { return c->get_RangeChecking(pVal); });
}

HRESULT CUtilities::put_RangeChecking(VARIANT_BOOL newVal) {
    return forward(u"IUtilities::RangeChecking (write) property failed", 17,
                   [&](IUtilities* c) { return c->put_RangeChecking(newVal); });
}

HRESULT CUtilities::get_Timeout(std::int32_t* pVal) {
    // Reading is not free of side effects: CZetaCore also stores the value it reads as its
    // configured timeout.
    return forward(u"IUtilities::Timeout (read) property failed", 38,
                   [&](IUtilities* c) { return c->get_Timeout(pVal); });
}

HRESULT CUtilities::put_Timeout(std::int32_t newVal) {
    return forward(u"IUtilities::Timeout (write) property failed", 38,
                   [&](IUtilities* c) { return c->put_Timeout(newVal); });
}

HRESULT CUtilities::VerifyDevice(const Bstr& Model, const Bstr& Version, const Bstr& SerialNumber,
                                 VARIANT_BOOL* Verify) {
    return forward(u"IUtilities::VerifyDevice method failed", 16,
                   [&](IUtilities* c) { return c->VerifyDevice(Model, Version, SerialNumber, Verify); });
}

// The old core is released before the new one is asked for, so a failed call, or one with null,
// leaves no core installed, and forwarded members report kMsgNoCore until a later call succeeds.
// The result of QueryInterface is not examined; the pointer it fills decides.
HRESULT CUtilities::_InstallCore(IZetaCore* Interface) {
    core_.reset();
    ComPtr<IUtilities> core;
    if (Interface) Interface->QueryInterface(IUtilities::iid, core.put_void());
    if (!core) {
        try {
            return handler_->ReportException(Bstr(kMsgLinkFailed), E_FAIL);
        } catch (...) {
            // Only the copy of the message can fail: without memory there is no report to make.
            return E_FAIL;
        }
    }
    core_ = std::move(core);
    return S_OK;
}

HRESULT CUtilities::ClearDevice() {
    return forward(u"IUtilities::ClearDevice method is not implemented", 56,
                   [&](IUtilities* c) { return c->ClearDevice(); });
}

HRESULT CUtilities::ClearStatus() {
    return forward(u"IUtilities::ClearStatus method failed", 55, [&](IUtilities* c) { return c->ClearStatus(); });
}

HRESULT CUtilities::get_DetectDeviceErrors(VARIANT_BOOL* pVal) {
    return forward(u"IUtilities::DeviceDetectErrors (read) property failed", 47,
                   [&](IUtilities* c) { return c->get_DetectDeviceErrors(pVal); });
}

HRESULT CUtilities::put_DetectDeviceErrors(VARIANT_BOOL newVal) {
    return forward(u"IUtilities::DeviceDetectErrors (write) property failed", 47,
                   [&](IUtilities* c) { return c->put_DetectDeviceErrors(newVal); });
}

HRESULT CUtilities::DisplayMessage(const Bstr& Message) {
    // CZetaCore limits the text to 44 characters, counting a surrogate pair as one, and takes an
    // empty message as the order to switch the display off.
    return forward(u"IUtilities::DisplayMessage method failed", 48,
                   [&](IUtilities* c) { return c->DisplayMessage(Message); });
}

HRESULT CUtilities::get_InstrumentManufacturer(Bstr* pVal) {
    return forward(u"IUtilities::InstrumentManufacturer (read) property failed", 42,
                   [&](IUtilities* c) { return c->get_InstrumentManufacturer(pVal); });
}

HRESULT CUtilities::put_InstrumentManufacturer(const Bstr& newVal) {
    return forward(u"IUtilities::InstrumentManufacturer (write) property failed", 42,
                   [&](IUtilities* c) { return c->put_InstrumentManufacturer(newVal); });
}

HRESULT CUtilities::get_InstrumentModel(Bstr* pVal) {
    return forward(u"IUtilities::InstrumentModel (read) property failed", 43,
                   [&](IUtilities* c) { return c->get_InstrumentModel(pVal); });
}

HRESULT CUtilities::put_InstrumentModel(const Bstr& newVal) {
    return forward(u"IUtilities::InstrumentModel (write) property failed", 43,
                   [&](IUtilities* c) { return c->put_InstrumentModel(newVal); });
}

HRESULT CUtilities::get_InstrumentSerialNumber(Bstr* pVal) {
    return forward(u"IUtilities::InstrumentSerialNumber (read) property failed", 44,
                   [&](IUtilities* c) { return c->get_InstrumentSerialNumber(pVal); });
}

HRESULT CUtilities::put_InstrumentSerialNumber(const Bstr& newVal) {
    return forward(u"IUtilities::InstrumentSerialNumber (write) property failed", 44,
                   [&](IUtilities* c) { return c->put_InstrumentSerialNumber(newVal); });
}

HRESULT CUtilities::get_InstrumentFirmwareVersion(Bstr* pVal) {
    return forward(u"IUtilities::InstrumentFirmwareVersion (read) property failed", 46,
                   [&](IUtilities* c) { return c->get_InstrumentFirmwareVersion(pVal); });
}

HRESULT CUtilities::put_InstrumentFirmwareVersion(const Bstr& newVal) {
    return forward(u"IUtilities::InstrumentFirmwareVersion (write) property failed", 46,
                   [&](IUtilities* c) { return c->put_InstrumentFirmwareVersion(newVal); });
}

HRESULT CUtilities::get_IO(IUnknown** pVal) {
    return forward(u"IUtilities::IO (read) property failed", 0, [&](IUtilities* c) { return c->get_IO(pVal); });
}

HRESULT CUtilities::put_IO(IUnknown* newVal) {
    return forward(u"IUtilities::IO (write) property failed", 0, [&](IUtilities* c) { return c->put_IO(newVal); });
}

HRESULT CUtilities::Options(Variant* Options) {
    return forward(u"IUtilities::Options method failed", 54, [&](IUtilities* c) { return c->Options(Options); });
}

HRESULT CUtilities::get_PanelLock(VARIANT_BOOL* pVal) {
    // CZetaCore answers E_NOTIMPL with error information cleared. Since forward() adds nothing to
    // a returned failure, the client sees the bare code; the wrapper text appears only without a
    // core or after an exception.
    return forward(u"IUtilities::PanelLock (read) property failed", 0,
                   [&](IUtilities* c) { return c->get_PanelLock(pVal); });
}

HRESULT CUtilities::put_PanelLock(VARIANT_BOOL newVal) {
    return forward(u"IUtilities::PanelLock (write) property failed", 0,
                   [&](IUtilities* c) { return c->put_PanelLock(newVal); });
}

HRESULT CUtilities::Preset() {
    return forward(u"IUtilities::PresetDevice method is not implemented", 49,
                   [&](IUtilities* c) { return c->Preset(); });
}

HRESULT CUtilities::QueryInstrumentError(std::int32_t* ErrorNumber, Bstr* ErrorDescription) {
    // The result may be S_FALSE, when CZetaCore finds no token in the instrument's answer. Both
    // outputs are then left unwritten, so a caller that tests only for failure would read stale
    // values.
    return forward(u"IUtilities::QueryInstrumentError method failed", 50,
                   [&](IUtilities* c) { return c->QueryInstrumentError(ErrorNumber, ErrorDescription); });
}

HRESULT CUtilities::ReadStateData(Variant* StateData) {
    // forward() does not report a returned failure, so the lambda makes the report itself and
    // passes the core's own code instead of E_FAIL. The core is tested before the pointer: a null
    // StateData gives the missing-core report when no core is installed, and a plain E_POINTER
    // otherwise.
    return forward(kMsgReadStateData, kHelpReadStateData, [&](IUtilities* c) -> HRESULT {
        // The state goes into a temporary first, so the caller's value is untouched
        // when the core fails; the core's report becomes the lower-level error.
        if (!StateData) return E_POINTER;
        Variant data;
        const HRESULT hr = c->ReadStateData(&data);
        if (failed(hr)) return handler_->ReportExceptionEx(Bstr(kMsgReadStateData), hr, kHelpReadStateData);
        *StateData = std::move(data);
        return hr;
    });
}

HRESULT CUtilities::RecallState(std::int32_t StateNumber) {
    // The register number is passed on unchecked; CZetaCore accepts 2 to 30, here and in
    // SaveState, and refuses 1 or 31 before anything is sent.
    return forward(u"IUtilities::RecallState method failed", 58,
                   [&](IUtilities* c) { return c->RecallState(StateNumber); });
}

HRESULT CUtilities::Reset() {
    return forward(u"IUtilities::ResetDevice method failed", 51, [&](IUtilities* c) { return c->Reset(); });
}

HRESULT CUtilities::SaveState(std::int32_t StateNumber) {
    return forward(u"IUtilities::SaveState method failed", 52,
                   [&](IUtilities* c) { return c->SaveState(StateNumber); });
}

HRESULT CUtilities::SelfTest(std::int32_t* TestResult, Bstr* ResultMessage) {
    // May block for as long as the instrument tests itself, as CZetaCore raises the timeout
    // meanwhile. It fills both outputs before its final device error check, so a failed result
    // does not mean they are unchanged.
    return forward(u"IUtilities::SelfTest method failed", 53,
                   [&](IUtilities* c) { return c->SelfTest(TestResult, ResultMessage); });
}

HRESULT CUtilities::WriteStateData(const Variant& StateData) {
    return forward(u"IUtilities::WriteStateData method failed", 59,
                   [&](IUtilities* c) { return c->WriteStateData(StateData); });
}

// The new object answers forwarded members with the missing-core report until _InstallCore
// succeeds, and it counts references alone until set_owner is called.
HRESULT create_utilities(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance<CUtilities>(outer, riid, out);
}

}  // namespace zeta::server
