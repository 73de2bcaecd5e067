/*
 * Creates the top-level object that clients talk to and passes nearly all of its interface calls
 * on to a core object it owns. FinalConstruct builds the error handler, the core and the utilities
 * object in that order, links them and stops at the first failure. After that the forwarded
 * members run through forward(), which hands back the core's result and turns an exception into a
 * reported error code. Log messages travel the other way, from ForwardWriteLog to the sinks on the
 * connection point. The core and the utilities object both point back here, so the destructor
 * unlinks them before releasing them.
 */
#include "analyzer_server/zeta_ez.h"

#include <utility>

#include "analyzer_server/error_handler.h"
#include "analyzer_server/type_library.h"
#include "analyzer_server/zeta_core.h"
#include "io_contract/interfaces.h"
#include "platform/automation/error_info.h"

namespace zeta::server {

using namespace automation;

// A reference member has to be bound in the initializer list; the container base that supplies the
// point is constructed before it. The dispatch kind matches the fire_dispatch call in
// ForwardWriteLog.
CZetaEZ::CZetaEZ() : log_point_(add_connection_point(io::ILogEvents::iid, SinkKind::dispatch)) {}

// Shared exit for creation steps that fail once the handler exists: it reports kMsgInitFailed with
// the code and returns whatever the handler returns. Being noexcept, it has to catch what building
// the Bstr may throw.
HRESULT CZetaEZ::fail_creation(HRESULT hr) noexcept {
    // A step can fail while its code still reads as success, as when the core comes back null with
    // hr left at S_OK. That case becomes E_FAIL so that creation cannot appear to succeed; a real
    // failure such as E_NOINTERFACE passes through as it is.
    const HRESULT code = failed(hr) ? hr : E_FAIL;
    if (!handler_) return code;
    try {
        return handler_->ReportException(Bstr(kMsgInitFailed), code);
    } catch (...) {
        // Only the copy of the message can fail: the code goes back without a report.
        return code;
    }
}

// The order matters: fail_creation() reports through the handler, so that comes first, and the
// utilities object needs the core's link, so it comes last. An early return leaves the members
// built so far in place; the destructor therefore tests the core and the utilities object before
// unlinking them.
HRESULT CZetaEZ::FinalConstruct() {
    // Type information through IDispatch comes from the published library.
    publish_zeta_type_library();
    try {
        handler_ = make_error_handler(kClassName, kInstanceName);
    } catch (...) {
        // No error handler to report through yet.
        return hresult_from_current_exception(IZetaEZ::iid);
    }

    // Starts as success because make_zeta_core reports its failure code through this variable; the
    // null test on core_, not hr, decides whether the step worked.
    HRESULT hr = S_OK;
    core_ = make_zeta_core(&hr);
    if (!core_) return fail_creation(hr);

    // core_ is held as IZetaEZ because that is the interface forward() calls, while linking needs
    // IZetaCore on the same object. This second reference lasts only for this function, so the
    // destructor has to query for the interface again.
    ComPtr<IZetaCore> core_link = core_.try_query<IZetaCore>();
    if (!core_link) return fail_creation(E_NOINTERFACE);
    // The back pointer is our own IZetaEZ; the core does not count it.
    hr = core_link->_InstallEasy(static_cast<IZetaEZ*>(this));
    if (failed(hr)) return fail_creation(hr);

    // Building the utilities object signals failure by throwing, unlike the core, which returns
    // null. The exception is reduced to a code here so that both kinds of failure leave through
    // fail_creation().
    try {
        utilities_ = make_object<CUtilities>();
    } catch (...) {
        return fail_creation(current_exception_code());
    }
    // Our reference to the utilities object was taken before we became its owner, so
    // it does not count on us; every later one does.
    utilities_->set_owner(controlling_unknown());
    // The utilities object gets the very core that forward() uses, so both work on the same
    // connection. This runs after _InstallEasy has succeeded, so the core already knows its
    // top-level object when it is handed on.
    hr = utilities_->_InstallCore(core_link.get());
    if (failed(hr)) return fail_creation(hr);
    return S_OK;
}

// Also runs after a FinalConstruct that stopped half-way, so the core or the utilities object may
// be missing. An exception leaving a destructor would end the process, hence the try around the
// whole body.
CZetaEZ::~CZetaEZ() {
    try {
        if (utilities_) {
            // The owner is cleared before the release because our own reference was never counted
            // on this object. Releasing with the owner still set would charge that release to an
            // object already being destroyed.
            utilities_->set_owner(nullptr);
            utilities_.reset();
        }
        if (core_) {
            // The core's back pointer is not counted, so it would dangle if another reference kept
            // the core alive beyond this point. The query yields null when creation failed for
            // lack of IZetaCore, and then there is no link to undo.
            if (ComPtr<IZetaCore> link = core_.try_query<IZetaCore>()) link->_InstallEasy(nullptr);
        }
        // Left to the member destructors, the core would go before the handler, since members are
        // destroyed in reverse order of declaration. The explicit resets release the handler first
        // and keep both releases inside the try.
        handler_.reset();
        core_.reset();
    } catch (...) {
        // Nothing may escape a release.
    }
}

// Runs one call against the core and returns its HRESULT untouched, failures included; only an
// exception brings in the wrapper message. If Enter's call throws, for example, the exception's
// own text is recorded first, then the handler is given "IZetaEZ::Enter method failed" with E_FAIL
// and help number 13.
template <class F>
HRESULT CZetaEZ::forward(std::u16string_view wrapper, std::uint32_t help, F&& f) noexcept {
    try {
        // Thrown rather than returned so that a missing core takes the same reporting path as an
        // exception from the call itself.
        if (!core_) throw HResultError(E_FAIL, "The top-level object has no core object");
        return std::forward<F>(f)(core_.get());
    } catch (...) {
        // The exception's text becomes the lower-level error under the wrapper message.
        hresult_from_current_exception(IZetaEZ::iid);
        // The code of the original exception is not passed on: the handler is given E_FAIL, and
        // E_FAIL is also the result when there is no handler. The inner try is needed because
        // forward() is noexcept and copying the wrapper text can throw.
        try {
            return handler_ ? handler_->ReportExceptionEx(Bstr(wrapper), E_FAIL, help) : E_FAIL;
        } catch (...) {
            // Only the copy of the message can fail; the lower-level report stands.
            return E_FAIL;
        }
    }
}

// ---- IEZ ----

HRESULT CZetaEZ::Close() {
    // Capturing by reference is sound here and in the forwarding members below, because forward()
    // runs the lambda before it returns and does not keep it.
    return forward(u"IZetaEZ::Close method failed", 0, [&](IZetaEZ* c) { return c->Close(); });
}

HRESULT CZetaEZ::Connect(const Bstr& ConnectionName, const Bstr& IOProgID) {
    return forward(u"IZetaEZ::Connect method failed", 0,
                   [&](IZetaEZ* c) { return c->Connect(ConnectionName, IOProgID); });
}

// pVal is not tested before the call, so what a null pointer does is up to the core, here and in
// the other forwarded getters. get_Utilities is the exception and tests its own.
HRESULT CZetaEZ::get_ConnectionName(Bstr* pVal) {
    return forward(u"IZetaEZ::ConnectionName (read) property failed", 0,
                   [&](IZetaEZ* c) { return c->get_ConnectionName(pVal); });
}

// ---- IZetaEZ ----

HRESULT CZetaEZ::Enter(Variant* Result, const Bstr& Format) {
    return forward(u"IZetaEZ::Enter method failed", 13, [&](IZetaEZ* c) { return c->Enter(Result, Format); });
}

HRESULT CZetaEZ::Output(const Variant& OutputBuffer) {
    return forward(u"IZetaEZ::Output method failed", 14, [&](IZetaEZ* c) { return c->Output(OutputBuffer); });
}

// Answered from utilities_ without going through forward(), since the core plays no part. The
// output is nulled before anything can fail, so a caller that ignores the result does not read a
// stale pointer.
HRESULT CZetaEZ::get_Utilities(IUtilities** pVal) {
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    if (!utilities_) {
        try {
            return handler_->ReportErrorEx(Bstr(u"IZetaEZ::Utilities (read) property failed"), E_FAIL, 0);
        } catch (...) {
            // Only the copy of the message can fail: without memory there is no report to make.
            return E_FAIL;
        }
    }
    // The reference given out counts on this object through the owner set in FinalConstruct. A
    // client that keeps only the utilities pointer therefore keeps the top-level object, and with
    // it the core, alive.
    return utilities_->QueryInterface(IUtilities::iid, reinterpret_cast<void**>(pVal));
}

HRESULT CZetaEZ::GetScreenImage(Nvl_ImageFormat Format, IDispatch** pVal) {
    return forward(u"IZetaEZ::GetScreenImage method failed", 11,
                   [&](IZetaEZ* c) { return c->GetScreenImage(Format, pVal); });
}

HRESULT CZetaEZ::SaveScreenImage(const Bstr& filename, Nvl_ImageFormat Format) {
    return forward(u"IZetaEZ::SaveScreenImage method failed", 20,
                   [&](IZetaEZ* c) { return c->SaveScreenImage(filename, Format); });
}

HRESULT CZetaEZ::GetTrace(std::int16_t traceNum, VARIANT_BOOL newTrace, Variant* pVal) {
    return forward(u"IZetaEZ::GetTrace method failed", 23,
                   [&](IZetaEZ* c) { return c->GetTrace(traceNum, newTrace, pVal); });
}

HRESULT CZetaEZ::GetAllTraces(VARIANT_BOOL newTrace, Variant* pVal) {
    return forward(u"IZetaEZ::GetAllTraces method failed", 0,
                   [&](IZetaEZ* c) { return c->GetAllTraces(newTrace, pVal); });
}

// The getter and setter of a property share one help number and differ only in the (read) or
// (write) of the message. The numbers rise by one per property, from 24 here to 32 for the
// resolution bandwidth.
HRESULT CZetaEZ::get_StartFrequency(double* pVal) {
    return forward(u"IZetaEZ::StartFrequency (read) method failed", 24,
                   [&](IZetaEZ* c) { return c->get_StartFrequency(pVal); });
}

// newVal goes to the core without a range check or unit conversion, as in the other setters below.
HRESULT CZetaEZ::put_StartFrequency(double newVal) {
    return forward(u"IZetaEZ::StartFrequency (write) method failed", 24,
                   [&](IZetaEZ* c) { return c->put_StartFrequency(newVal); });
}

HRESULT CZetaEZ::get_StopFrequency(double* pVal) {
    return forward(u"IZetaEZ::StopFrequency (read) method failed", 25,
                   [&](IZetaEZ* c) { return c->get_StopFrequency(pVal); });
}

HRESULT CZetaEZ::put_StopFrequency(double newVal) {
    return forward(u"IZetaEZ::StopFrequency (write) method failed", 25,
                   [&](IZetaEZ* c) { return c->put_StopFrequency(newVal); });
}

HRESULT CZetaEZ::get_CenterFrequency(double* pVal) {
    return forward(u"IZetaEZ::CenterFrequency (read) method failed", 26,
                   [&](IZetaEZ* c) { return c->get_CenterFrequency(pVal); });
}

HRESULT CZetaEZ::put_CenterFrequency(double newVal) {
    return forward(u"IZetaEZ::CenterFrequency (write) method failed", 26,
                   [&](IZetaEZ* c) { return c->put_CenterFrequency(newVal); });
}

HRESULT CZetaEZ::get_SpanFrequency(double* pVal) {
    return forward(u"IZetaEZ::SpanFrequency (read) method failed", 27,
                   [&](IZetaEZ* c) { return c->get_SpanFrequency(pVal); });
}

HRESULT CZetaEZ::put_SpanFrequency(double newVal) {
    return forward(u"IZetaEZ::SpanFrequency (write) method failed", 27,
                   [&](IZetaEZ* c) { return c->put_SpanFrequency(newVal); });
}

HRESULT CZetaEZ::get_InputAttenuation(double* pVal) {
    return forward(u"IZetaEZ::InputAttenuation (read) method failed", 28,
                   [&](IZetaEZ* c) { return c->get_InputAttenuation(pVal); });
}

HRESULT CZetaEZ::put_InputAttenuation(double newVal) {
    return forward(u"IZetaEZ::InputAttenuation (write) method failed", 28,
                   [&](IZetaEZ* c) { return c->put_InputAttenuation(newVal); });
}

HRESULT CZetaEZ::get_ReferenceLevel(double* pVal) {
    return forward(u"IZetaEZ::ReferenceLevel (read) method failed", 29,
                   [&](IZetaEZ* c) { return c->get_ReferenceLevel(pVal); });
}

HRESULT CZetaEZ::put_ReferenceLevel(double newVal) {
    return forward(u"IZetaEZ::ReferenceLevel (write) method failed", 29,
                   [&](IZetaEZ* c) { return c->put_ReferenceLevel(newVal); });
}

HRESULT CZetaEZ::get_SweepTime(double* pVal) {
    return forward(u"IZetaEZ::SweepTime (read) method failed", 30,
                   [&](IZetaEZ* c) { return c->get_SweepTime(pVal); });
}

HRESULT CZetaEZ::put_SweepTime(double newVal) {
    return forward(u"IZetaEZ::SweepTime (write) method failed", 30,
                   [&](IZetaEZ* c) { return c->put_SweepTime(newVal); });
}

HRESULT CZetaEZ::get_VideoBandwidth(double* pVal) {
    return forward(u"IZetaEZ::VideoBandwidth (read) method failed", 31,
                   [&](IZetaEZ* c) { return c->get_VideoBandwidth(pVal); });
}

HRESULT CZetaEZ::put_VideoBandwidth(double newVal) {
    return forward(u"IZetaEZ::VideoBandwidth (write) method failed", 31,
                   [&](IZetaEZ* c) { return c->put_VideoBandwidth(newVal); });
}

HRESULT CZetaEZ::get_ResolutionBandwidth(double* pVal) {
    return forward(u"IZetaEZ::ResolutionBandwidth (read) method failed", 32,
                   [&](IZetaEZ* c) { return c->get_ResolutionBandwidth(pVal); });
}

HRESULT CZetaEZ::put_ResolutionBandwidth(double newVal) {
    return forward(u"IZetaEZ::ResolutionBandwidth (write) method failed", 32,
                   [&](IZetaEZ* c) { return c->put_ResolutionBandwidth(newVal); });
}

HRESULT CZetaEZ::GetSweepNumPoints(std::int32_t* pVal) {
    return forward(u"IZetaEZ::GetSweepNumPoints method failed", 0,
                   [&](IZetaEZ* c) { return c->GetSweepNumPoints(pVal); });
}

HRESULT CZetaEZ::GetInstrumentDateTime(Variant* pVal) {
    return forward(u"IZetaEZ::GetInstrumentDateTime method failed", 0,
                   [&](IZetaEZ* c) { return c->GetInstrumentDateTime(pVal); });
}

HRESULT CZetaEZ::get_UnitsOfMeasure(Bstr* pVal) {
    return forward(u"IZetaEZ::PowerUnits (read) method failed", 0,
                   [&](IZetaEZ* c) { return c->get_UnitsOfMeasure(pVal); });
}

HRESULT CZetaEZ::get_ScaleType(Bstr* pVal) {
    return forward(u"IZetaEZ::ScaleType method failed", 33, [&](IZetaEZ* c) { return c->get_ScaleType(pVal); });
}

HRESULT CZetaEZ::get_ScalePerDivision(double* pVal) {
    return forward(u"IZetaEZ::ScalePerDivision method failed", 34,
                   [&](IZetaEZ* c) { return c->get_ScalePerDivision(pVal); });
}

HRESULT CZetaEZ::get_TraceMode(std::int16_t traceNum, Bstr* pVal) {
    return forward(u"IZetaEZ::TraceMode (read) property failed", 35,
                   [&](IZetaEZ* c) { return c->get_TraceMode(traceNum, pVal); });
}

HRESULT CZetaEZ::get_SweepMode(NvlZeta_SweepMode* pVal) {
    return forward(u"IZetaEZ::SweepMode (read) property failed", 0,
                   [&](IZetaEZ* c) { return c->get_SweepMode(pVal); });
}

HRESULT CZetaEZ::get_ConnectedStatus(VARIANT_BOOL* pVal) {
    return forward(u"IZetaEZ::GetConnectedStatus (read) method failed", 0,
                   [&](IZetaEZ* c) { return c->get_ConnectedStatus(pVal); });
}

HRESULT CZetaEZ::get_SupportedModels(Variant* pVal) {
    return forward(u"IZetaEZ::SupportedModels (read) method failed", 19,
                   [&](IZetaEZ* c) { return c->get_SupportedModels(pVal); });
}

HRESULT CZetaEZ::get_InstrumentConfiguration(Bstr* pVal) {
    return forward(u"IZetaEZ::InstrumentConfiguration (read) property failed", 0,
                   [&](IZetaEZ* c) { return c->get_InstrumentConfiguration(pVal); });
}

// ---- IForwardWriteLog ----

HRESULT CZetaEZ::ForwardWriteLog(const Bstr& Source, std::int32_t Logging, const Bstr& LogMessage) {
    // WriteLog(Source, Logging, LogMessage): dispatch identifier 1, user default locale.
    fire_dispatch(log_point_, io::DISPID_WRITE_LOG, LOCALE_USER_DEFAULT, Source, Logging, LogMessage);
    return S_OK;
}

HRESULT create_zeta_ez(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance<CZetaEZ>(outer, riid, out);
}

// With no outer object the new instance is its own controlling unknown. The cast fits because the
// identifier asked for is that of the pointer type being filled.
HRESULT make_zeta_ez(IZetaEZ** out) noexcept {
    return create_instance<CZetaEZ>(nullptr, IZetaEZ::iid, reinterpret_cast<void**>(out));
}

}  // namespace zeta::server
