// The top-level object of the analyzer server (class ZetaEZ, NvlZeta.ZetaEZ): what a
// client creates. It builds a core and a utilities object for itself, forwards every
// IZetaEZ member to the core (returning the core's result unchanged), hands out its
// one utilities object, and fires the core's log messages as ILogEvents WriteLog
// events to the sinks connected through its one connection point.
//
//   ComPtr<IZetaEZ> ez;
//   HRESULT hr = make_zeta_ez(ez.put());          // or create<IZetaEZ>("NvlZeta.ZetaEZ")
//   ez->Connect(Bstr(u"SIM::bench"), Bstr());
//   ComPtr<IUtilities> u;
//   ez->get_Utilities(u.put());
#pragma once

#include <cstdint>
#include <string_view>

#include "analyzer_server/interfaces.h"
#include "analyzer_server/utilities.h"
#include "io_contract/errors.h"
#include "platform/automation/connection_point.h"
#include "platform/automation/object.h"

namespace zeta::server {

class CZetaEZ final
    : public automation::Object<CZetaEZ, automation::DispatchImpl<IZetaEZ>, IForwardWriteLog,
                                automation::ConnectionPointContainer, io::SupportsErrorInfo<IZetaEZ>> {
public:
    static constexpr std::u16string_view kClassName = u"CZetaEZ";
    static constexpr std::u16string_view kInstanceName = u"Norvale Technologies K2600 Server Top-Level Wrapper";
    static constexpr std::u16string_view kMsgInitFailed =
        u"The device automation server failed to initialize because it could not create one or more subsystem "
        u"objects";

    /// Adds the ILogEvents connection point. Throws std::bad_alloc.
    CZetaEZ();

    /// Builds the error handler, the core and the utilities object and links them
    /// (create_instance calls it). A failure is reported and fails the creation.
    HRESULT FinalConstruct();

    // IEZ
    HRESULT Close() override;
    HRESULT Connect(const Bstr& ConnectionName, const Bstr& IOProgID) override;
    HRESULT get_ConnectionName(Bstr* pVal) override;

    // IZetaEZ
    HRESULT Enter(Variant* Result, const Bstr& Format) override;
    HRESULT Output(const Variant& OutputBuffer) override;
    /// The one utilities object, the same on every call.
    HRESULT get_Utilities(IUtilities** pVal) override;
    HRESULT GetScreenImage(Nvl_ImageFormat Format, IDispatch** pVal) override;
    HRESULT SaveScreenImage(const Bstr& filename, Nvl_ImageFormat Format) override;
    HRESULT GetTrace(std::int16_t traceNum, VARIANT_BOOL newTrace, Variant* pVal) override;
    HRESULT GetAllTraces(VARIANT_BOOL newTrace, Variant* pVal) override;
    HRESULT get_StartFrequency(double* pVal) override;
    HRESULT put_StartFrequency(double newVal) override;
    HRESULT get_StopFrequency(double* pVal) override;
    HRESULT put_StopFrequency(double newVal) override;
    HRESULT get_CenterFrequency(double* pVal) override;
    HRESULT put_CenterFrequency(double newVal) override;
    HRESULT get_SpanFrequency(double* pVal) override;
    HRESULT put_SpanFrequency(double newVal) override;
    HRESULT get_InputAttenuation(double* pVal) override;
    HRESULT put_InputAttenuation(double newVal) override;
    HRESULT get_ReferenceLevel(double* pVal) override;
    HRESULT put_ReferenceLevel(double newVal) override;
    HRESULT get_SweepTime(double* pVal) override;
    HRESULT put_SweepTime(double newVal) override;
    HRESULT get_VideoBandwidth(double* pVal) override;
    HRESULT put_VideoBandwidth(double newVal) override;
    HRESULT get_ResolutionBandwidth(double* pVal) override;
    HRESULT put_ResolutionBandwidth(double newVal) override;
    HRESULT GetSweepNumPoints(std::int32_t* pVal) override;
    HRESULT GetInstrumentDateTime(Variant* pVal) override;
    HRESULT get_UnitsOfMeasure(Bstr* pVal) override;
    HRESULT get_ScaleType(Bstr* pVal) override;
    HRESULT get_ScalePerDivision(double* pVal) override;
    HRESULT get_TraceMode(std::int16_t traceNum, Bstr* pVal) override;
    HRESULT get_SweepMode(NvlZeta_SweepMode* pVal) override;
    HRESULT get_ConnectedStatus(VARIANT_BOOL* pVal) override;
    HRESULT get_SupportedModels(Variant* pVal) override;
    HRESULT get_InstrumentConfiguration(Bstr* pVal) override;

    // IForwardWriteLog
    /// Fires WriteLog(Source, Logging, LogMessage) to every connected sink in list
    /// order; the sinks' results are ignored. Always S_OK.
    HRESULT ForwardWriteLog(const Bstr& Source, std::int32_t Logging, const Bstr& LogMessage) override;

protected:
    /// Unlinks and releases the utilities object, the core's back pointer, the error
    /// handler and the core, in that order.
    ~CZetaEZ() override;

private:
    template <class F>
    HRESULT forward(std::u16string_view wrapper, std::uint32_t help, F&& f) noexcept;
    HRESULT fail_creation(HRESULT hr) noexcept;

    automation::ConnectionPoint& log_point_;
    ComPtr<IErrorHandler> handler_;
    ComPtr<IZetaEZ> core_;
    ComPtr<CUtilities> utilities_;
};

/// Class factory creator of ZetaEZ (may be aggregated), for the module's class table.
HRESULT create_zeta_ez(IUnknown* outer, const Guid& riid, void** out) noexcept;
/// A new top-level object, built and linked as its class factory builds it.
HRESULT make_zeta_ez(IZetaEZ** out) noexcept;

}  // namespace zeta::server
