// The core object of the analyzer server (class ZetaCore, NvlZeta.ZetaCore): the one
// object that talks to the instrument. It owns the I/O object, the connection and
// the instrument's identity, the server's switches, and the command and query
// primitives every instrument-related member goes through; the top-level object
// (IZetaEZ) and the utilities object (IUtilities) forward their members to it.
//
// Members of the core are defined by area, one source file each:
//   zeta_core.cpp   construction, error reports with device clear and log forwarding,
//                   IZetaCore, the factory; Close on the last release
//   primitives.cpp  the command and query primitives, the connection guard, the
//                   device error test, long transfers, IZetaEZ Output and Enter
//   connection.cpp  IEZ, ISupportDeviceConnect, the identity and connection members
//                   of IUtilities (IO, VerifyDevice, Options, Instrument...)
//   the measurement settings and trace files    the settings and traces of IZetaEZ
//   the utilities and state data files          IComponentInfo, the rest of IUtilities
//
// Reports. Every failure goes through ReportError / ReportException / ReportErrorEx /
// ReportExceptionEx of the core: they end a long transfer, send a device clear to
// the instrument, let the core's error handler ("CZetaCore", "Core Server Object")
// set the thread's error information, forward the message to the log while logging
// is on, and return the HRESULT the member should return. The ...Exception forms
// append the description of the lower-level error still pending on the thread.
//
//   HRESULT CZetaCore::ClearStatus() {
//       if (HRESULT hr = CheckConnected(); failed(hr)) return hr;      // connection guard
//       if (HRESULT hr = SendWithNoArg(u"*CLS"); failed(hr))
//           return ReportExceptionEx(u"IUtilities::ClearStatus method failed", hr, 55);
//       return DeviceErrorCheck();                                     // detect-device-errors
//   }
//
// Apartment-threaded: one call at a time, no locks. Nothing throws out of a member.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "analyzer_server/interfaces.h"
#include "analyzer_server/model_table.h"
#include "io_contract/errors.h"
#include "io_contract/interfaces.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/object.h"

namespace zeta::server {

template <class Tag>
struct CoreArea;

class CZetaCore final
    : public automation::Object<CZetaCore, automation::DispatchImpl<IZetaEZ>, automation::DispatchImpl<IZetaCore>,
                                automation::DispatchImpl<IUtilities>, ISupportDeviceConnect,
                                io::SupportsErrorInfo<IZetaCore>> {
public:
    CZetaCore();

    // ---- fixed texts and numbers ----

    static constexpr std::u16string_view kClassName = u"CZetaCore";
    static constexpr std::u16string_view kInstanceName = u"Core Server Object";
    /// Source of the core's log messages: class name, "::", instance name.
    static constexpr std::u16string_view kLogSource = u"CZetaCore::Core Server Object";
    static constexpr std::u16string_view kDefaultInstanceName = u"Norvale Technologies K2600 Instrument Server";
    static constexpr std::int32_t kDefaultTimeout = 5000;
    /// Read chunk size for long transfers.
    static constexpr std::int32_t kLongTransferBufferSize = 10240;
    /// Extra I/O time of the long transfers: screen image, self test and state write;
    /// state read.
    static constexpr std::int32_t kLongTransferExtra = 60000;
    static constexpr std::int32_t kStateReadExtra = 5000;

    static constexpr std::u16string_view kMsgNotConnected =
        u"The device automation server is not currently connected to an instrument";
    static constexpr std::u16string_view kMsgNotLegal =
        u"This method or an input value is not legal for the currently connected instrument";
    static constexpr std::u16string_view kMsgOutOfRangeForConfiguration =
        u"One or more of the input values are out of range for the currently connected instrument's configuration";
    static constexpr std::u16string_view kMsgCannotSetWhileConnected =
        u"This property cannot be set when the device automation server is connected to an instrument";
    static constexpr std::u16string_view kMsgNoIO = u"There is no I/O automation server loaded";
    static constexpr std::u16string_view kMsgConnectFailed = u"IZetaEZ::Connect method failed";
    /// Help context of the reports of the device error test.
    static constexpr std::uint32_t kHelpDeviceErrors = 47;
    static constexpr std::uint32_t kHelpConnect = 40;

    // ---- reports (zeta_core.cpp) ----

    /// A condition the caller found itself; help context 10.
    HRESULT ReportError(std::u16string_view message, HRESULT code) noexcept;
    /// A condition caused by a failed lower-level call whose error information is
    /// still pending; help context 10.
    HRESULT ReportException(std::u16string_view message, HRESULT code) noexcept;
    HRESULT ReportErrorEx(std::u16string_view message, HRESULT code, std::uint32_t help) noexcept;
    HRESULT ReportExceptionEx(std::u16string_view message, HRESULT code, std::uint32_t help) noexcept;
    /// The not-connected error (E_FAIL, help context 0).
    HRESULT ReportNotConnected() noexcept { return ReportErrorEx(kMsgNotConnected, automation::E_FAIL, 0); }
    /// Forwards a log message to the top-level object while logging is on and a back
    /// pointer is installed. A failure is reported once (not logged again).
    void WriteLog(std::u16string_view message) noexcept;

    // ---- primitives (primitives.cpp) ----
    // Each needs an installed I/O object and reports its own fixed failure message
    // ("CZetaCore::SendWithNoArg() method failed" ...) through ReportException. Out
    // values are written only on success. None checks the connection.

    /// Sends the command as one message.
    HRESULT SendWithNoArg(std::u16string_view command) noexcept;
    /// Sends the command, one blank and the value ("*SAV 3") as one message.
    HRESULT SendWithLongArg(std::u16string_view command, std::int32_t value) noexcept;
    HRESULT SendWithVariantArg(std::u16string_view command, const Variant& value) noexcept;
    /// The answer converted to a 32-bit integer by the standard conversion.
    HRESULT QueryForLongResult(std::u16string_view query, std::int32_t* result) noexcept;
    /// The answer as a double: text is read up to the first character that does not
    /// belong to a decimal number (no number at all, or a null string, gives 0.0),
    /// with a period as decimal separator whatever the process locale.
    HRESULT QueryForDoubleResult(std::u16string_view query, double* result) noexcept;
    /// The first line of the answer (leading line feeds and carriage returns are
    /// skipped; an answer of nothing else gives a null string).
    HRESULT QueryForBstrResult(std::u16string_view query, Bstr* result) noexcept;
    /// The answer's value as the I/O object delivered it (a BSTR of the text).
    HRESULT QueryForVariantResult(std::u16string_view query, Variant* result) noexcept;
    /// Sends the query, then IIO Enter with format ("R4BE", "I1", "K").
    HRESULT QueryForVariantResult(std::u16string_view query, std::u16string_view format, Variant* result) noexcept;

    /// "*ESR?": *errors true and a text naming the error classes when any of the
    /// command, execution, device-dependent or query error bits is set; false and
    /// "\tNone" otherwise; true and "CZetaCore::TestForDeviceErrors() method failed"
    /// when the query fails. Always returns S_OK (E_POINTER for null outs).
    HRESULT TestForDeviceErrors(bool* errors, Bstr* text) noexcept;
    /// The device error test that ends the guarded members: S_OK while detect device
    /// errors is off or none are found, else ReportErrorEx(text, E_FAIL, 47).
    HRESULT DeviceErrorCheck() noexcept;
    /// The connection guard: S_OK while connected, else the not-connected report.
    HRESULT CheckConnected() noexcept { return connected_ ? automation::S_OK : ReportNotConnected(); }

    /// Raises the I/O timeout to the configured one plus extra_ms and the buffer size
    /// to 10240 until EndLongTransfer or the next report. Returns the I/O object's
    /// failure without reporting it.
    HRESULT BeginLongTransfer(std::int32_t extra_ms) noexcept;
    /// Puts the configured timeout back when a long transfer is active.
    HRESULT EndLongTransfer() noexcept;

    /// Command text with a number: keyword (ending in its blank) + the number as the
    /// standard conversion writes a double ("SENS:FREQ:STAR 1.5E+09").
    static std::u16string NumberCommand(std::u16string_view keyword, double value);

    // ---- state (read by the members of every area) ----

    io::IIO* io() const noexcept { return io_.get(); }
    bool connected() const noexcept { return connected_; }
    /// Row of the connected model in the model table, or null (not connected or not supported).
    const ModelLimits* connected_model() const noexcept { return connected_ ? model_at(model_index_) : nullptr; }
    std::int16_t model_index() const noexcept { return model_index_; }
    std::uint32_t option_set() const noexcept { return option_set_; }
    const Bstr& firmware_version() const noexcept { return firmware_version_; }
    const Bstr& model() const noexcept { return model_; }
    std::int32_t configured_timeout() const noexcept { return timeout_; }
    bool long_transfer_active() const noexcept { return long_transfer_active_; }
    bool range_checking() const noexcept { return range_checking_; }
    bool detect_device_errors() const noexcept { return detect_device_errors_; }
    bool logging() const noexcept { return logging_; }
    IUnknown* back_pointer() const noexcept { return back_pointer_; }

    // ---- IEZ (connection.cpp) ----
    HRESULT Close() override;
    HRESULT Connect(const Bstr& ConnectionName, const Bstr& IOProgID) override;
    HRESULT get_ConnectionName(Bstr* pVal) override;

    // ---- IZetaEZ ----
    // primitives.cpp
    HRESULT Enter(Variant* Result, const Bstr& Format) override;
    HRESULT Output(const Variant& OutputBuffer) override;
    // utilities: the core has no utilities object of its own (E_NOTIMPL)
    HRESULT get_Utilities(IUtilities** pVal) override;
    // screen images (screen_image.cpp)
    HRESULT GetScreenImage(Nvl_ImageFormat Format, IDispatch** pVal) override;
    HRESULT SaveScreenImage(const Bstr& filename, Nvl_ImageFormat Format) override;
    // traces
    HRESULT GetTrace(std::int16_t traceNum, VARIANT_BOOL newTrace, Variant* pVal) override;
    HRESULT GetAllTraces(VARIANT_BOOL newTrace, Variant* pVal) override;
    // measurement settings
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
    HRESULT get_InstrumentConfiguration(Bstr* pVal) override;
    // connection.cpp (also ISupportDeviceConnect's)
    HRESULT get_ConnectedStatus(VARIANT_BOOL* pVal) override;
    HRESULT get_SupportedModels(Variant* pVal) override;

    // ---- IComponentInfo (utilities) ----
    HRESULT get_ComponentManufacturer(Bstr* value) override;
    HRESULT get_ComponentDescription(Bstr* value) override;
    HRESULT get_ComponentVersion(Bstr* value) override;
    HRESULT get_ComponentProgID(Bstr* value) override;
    HRESULT put_LogInterface(VARIANT_BOOL value) override;
    HRESULT get_LogInterface(VARIANT_BOOL* value) override;
    HRESULT get_InstanceName(Bstr* value) override;
    HRESULT put_InstanceName(const Bstr& value) override;

    // ---- IUtilities ----
    // utilities
    HRESULT StatusBits(std::int32_t* Value) override;
    HRESULT get_RangeChecking(VARIANT_BOOL* pVal) override;
    HRESULT put_RangeChecking(VARIANT_BOOL newVal) override;
    HRESULT get_Timeout(std::int32_t* pVal) override;
    HRESULT put_Timeout(std::int32_t newVal) override;
    // connection.cpp
    HRESULT VerifyDevice(const Bstr& Model, const Bstr& Version, const Bstr& SerialNumber,
                         VARIANT_BOOL* Verify) override;
    // utilities
    HRESULT _InstallCore(IZetaCore* Interface) override;
    HRESULT ClearDevice() override;
    HRESULT ClearStatus() override;
    HRESULT get_DetectDeviceErrors(VARIANT_BOOL* pVal) override;
    HRESULT put_DetectDeviceErrors(VARIANT_BOOL newVal) override;
    HRESULT DisplayMessage(const Bstr& Message) override;
    // connection.cpp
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
    // utilities
    HRESULT get_PanelLock(VARIANT_BOOL* pVal) override;
    HRESULT put_PanelLock(VARIANT_BOOL newVal) override;
    HRESULT Preset() override;
    HRESULT QueryInstrumentError(std::int32_t* ErrorNumber, Bstr* ErrorDescription) override;
    HRESULT RecallState(std::int32_t StateNumber) override;
    HRESULT Reset() override;
    HRESULT SaveState(std::int32_t StateNumber) override;
    HRESULT SelfTest(std::int32_t* TestResult, Bstr* ResultMessage) override;
    // state data
    HRESULT ReadStateData(Variant* StateData) override;
    HRESULT WriteStateData(const Variant& StateData) override;

    // ---- IZetaCore (zeta_core.cpp) ----
    HRESULT _InstallEasy(IUnknown* EasyObject) override;

    // ---- ISupportDeviceConnect (connection.cpp) ----
    HRESULT InstallExistingIO(IUnknown* Interface) override;
    HRESULT CreateNewIO(const Bstr& Address, const Bstr& ProgID) override;
    HRESULT ConnectToInstrument(Bstr* Model) override;
    HRESULT CleanupConnection() override;
    HRESULT get_ConnectedModel(Bstr* Model) override;
    HRESULT get_SupportedStatus(VARIANT_BOOL* State) override;

protected:
    /// Closes the instrument connection (Close), then lets go of the I/O object, the
    /// texts and the error handler.
    ~CZetaCore() override;

private:
    /// A source file of the core that needs file-local helpers over the private state
    /// specializes this for a tag of its own: `template <> struct CoreArea<SettingsTag> {...};`.
    template <class Tag>
    friend struct CoreArea;

    enum class ReportKind { Error, Exception, ErrorEx, ExceptionEx };
    HRESULT report(ReportKind kind, std::u16string_view message, HRESULT code, std::uint32_t help,
                   bool log) noexcept;
    /// Sets error information naming the missing I/O object, for a primitive that
    /// has none to report as its lower-level error.
    void set_no_io_error() noexcept;
    /// Fails the identification as the connection steps do: CleanupConnection, then
    /// "IZetaEZ::Connect method failed" (help context 40) over the pending error.
    HRESULT fail_connection(HRESULT hr) noexcept;
    /// Forgets the identity (expected values included) and the options.
    void forget_identity() noexcept;
    HRESULT get_identity(const Bstr& value, Bstr* out) noexcept;
    HRESULT put_identity(Bstr& field, const Bstr& value, std::uint32_t help) noexcept;
    HRESULT read_options() noexcept;

    // Error reporting and the top-level object.
    ComPtr<IErrorHandler> error_handler_;
    IUnknown* back_pointer_ = nullptr;  ///< the top-level object; not counted

    // Connection and identity.
    ComPtr<io::IIO> io_;
    Bstr connection_name_;
    Bstr io_progid_;
    bool connected_ = false;
    Bstr manufacturer_;  ///< before a connection: the expected value; after it: the instrument's
    Bstr model_;
    Bstr serial_number_;
    Bstr firmware_version_;
    std::int16_t model_index_ = -1;
    std::uint32_t option_set_ = 0;

    // Switches and settings.
    std::int32_t timeout_ = kDefaultTimeout;
    bool range_checking_ = true;
    bool detect_device_errors_ = false;
    bool logging_ = false;
    Bstr instance_name_{kDefaultInstanceName};
    bool long_transfer_active_ = false;
};

/// Class factory creator of ZetaCore (may be aggregated), for the module's class table.
HRESULT create_zeta_core(IUnknown* outer, const Guid& riid, void** out) noexcept;
/// A new core held through its IZetaEZ, the way the top-level object builds its own.
/// Null with *hr set when it cannot be made.
ComPtr<IZetaEZ> make_zeta_core(HRESULT* hr = nullptr) noexcept;

}  // namespace zeta::server
