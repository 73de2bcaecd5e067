// The automation interfaces of the analyzer server NvlZeta: IEZ and IZetaEZ (the
// top-level object), IUtilities (housekeeping), IZetaCore, IForwardWriteLog,
// ISupportDeviceConnect (the links between the server objects) and IErrorHandler,
// with their identifiers, the enumerations, the class and library identifiers of the
// module, and the member tables (dispatch identifiers, help strings) that IDispatch
// and the type library NvlZetaLib are answered from.
//
// Every member returns an HRESULT and leaves thread error information on failure.
// Strings are Bstr; Booleans are VARIANT_BOOL (-1 true, 0 false). An optional BSTR
// argument that a dispatch caller leaves out arrives as an empty string; an optional
// VARIANT that is left out arrives as Variant::missing(). Out values are written only
// on success unless a member says otherwise.
//
// The members of each interface are declared in slot order: a virtual function's
// position is its slot, so nothing may be inserted or reordered.
//
// An implementation lists DispatchImpl<I> in its Object<> for each dual interface:
//   class CZetaEZ : public Object<CZetaEZ, DispatchImpl<IZetaEZ>, IForwardWriteLog, ...> { ... };
// DispatchImpl<IZetaEZ> answers for IEZ too (its base).
#pragma once

#include <cstdint>

#include "io_contract/enums.h"
#include "io_contract/interfaces.h"
#include "platform/automation/bstr.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/guid.h"
#include "platform/automation/variant.h"

namespace zeta::server {

using automation::Bstr;
using automation::ComPtr;
using automation::DISPID;
using automation::Guid;
using automation::HRESULT;
using automation::IDispatch;
using automation::IUnknown;
using automation::Variant;
using automation::VARIANT_BOOL;
using io::IComponentInfo;

// ---- enumerations ----

/// Picture formats of GetScreenImage and SaveScreenImage.
enum Nvl_ImageFormat : std::int32_t {
    Nvl_ImageFormat_BMP = 0,        ///< Windows bitmap, 8 bits per pixel
    Nvl_ImageFormat_HiResBMP = 2,   ///< not supported by SaveScreenImage
    Nvl_ImageFormat_GIF = 3,        ///< GIF, 8 bits per pixel
    Nvl_ImageFormat_WMF = 4,        ///< Windows metafile
    Nvl_ImageFormat_EMF = 5,        ///< enhanced metafile
    Nvl_ImageFormat_TIF = 6,        ///< TIFF, 8 bits per pixel
    Nvl_ImageFormat_JPG = 7,        ///< JPEG, 24 bits per pixel
    Nvl_ImageFormat_UseSuffix = 100,  ///< chosen by the file name's extension
};

/// The analyzer's sweep mode (":INIT:CONT?").
enum NvlZeta_SweepMode : std::int32_t {
    NvlZeta_SweepMode_Single = 0,
    NvlZeta_SweepMode_Continuous = 1,
};

// ---- identifiers of the module ----

inline constexpr Guid LIBID_NvlZetaLib = Guid::literal("{57CC1220-71FE-11D3-9CC6-0060B0FB1DE5}");
inline constexpr std::uint16_t kNvlZetaLibMajor = 1;
inline constexpr std::uint16_t kNvlZetaLibMinor = 0;
inline constexpr std::uint32_t kNvlZetaLibLcid = 0x409;

inline constexpr Guid CLSID_ZetaEZ = Guid::literal("{57CC122F-71FE-11D3-9CC6-0060B0FB1DE5}");
inline constexpr Guid CLSID_ZetaCore = Guid::literal("{57CC122D-71FE-11D3-9CC6-0060B0FB1DE5}");
inline constexpr Guid CLSID_Utilities = Guid::literal("{57CC1232-71FE-11D3-9CC6-0060B0FB1DE5}");
inline constexpr Guid CLSID_ErrorHandler = Guid::literal("{FD47E63C-75B8-11D3-9CC6-0060B0FB1DE5}");

/// Help file named in the error information of every report that has a help context.
inline constexpr std::u16string_view kZetaHelpFile = u"ZetaServer.hlp";

struct IZetaCore;
struct IUtilities;

// ---- the top-level object ----

/// Connection members shared by every analyzer server interface. Dispatch
/// identifiers 1 to 3.
struct IEZ : IDispatch {
    ZETA_INTERFACE("{8D3307E1-F44C-11D3-9D1F-0060B0FB1DE5}", IDispatch);

    /// 1: ends the instrument connection; keeps the I/O object for a later Connect.
    virtual HRESULT Close() = 0;
    /// 2: connects to the instrument at the connection name; IOProgID (optional)
    /// names the I/O object's class, else the I/O manager chooses.
    virtual HRESULT Connect(const Bstr& ConnectionName, const Bstr& IOProgID) = 0;
    /// 3: the connection name last asked for.
    virtual HRESULT get_ConnectionName(Bstr* pVal) = 0;

protected:
    ~IEZ() = default;
};

/// The analyzer: raw I/O, traces, screen images, measurement settings and status.
/// The default interface of ZetaEZ; the core answers it too. Dispatch identifiers
/// 0xC8 to 0xEA.
struct IZetaEZ : IEZ {
    ZETA_INTERFACE("{57CC122E-71FE-11D3-9CC6-0060B0FB1DE5}", IEZ);

    /// 0xCE: reads one response into *Result (in/out) converted by Format ("K" when
    /// left out).
    virtual HRESULT Enter(Variant* Result, const Bstr& Format) = 0;
    /// 0xD7: writes a command (a string) to the instrument.
    virtual HRESULT Output(const Variant& OutputBuffer) = 0;
    /// 0xE2: the one utilities object of the top-level object (the same on every call).
    virtual HRESULT get_Utilities(IUtilities** pVal) = 0;
    /// 0xD0: the screen as a picture object (IPictureDisp); Format has no effect.
    virtual HRESULT GetScreenImage(Nvl_ImageFormat Format, IDispatch** pVal) = 0;
    /// 0xDA: saves the screen to filename in Format (by the extension when UseSuffix).
    virtual HRESULT SaveScreenImage(const Bstr& filename, Nvl_ImageFormat Format) = 0;
    /// 0xD1: trace traceNum (1 to 3) as a one-dimensional R4 array from 1; newTrace
    /// (exactly VARIANT_TRUE) sweeps first.
    virtual HRESULT GetTrace(std::int16_t traceNum, VARIANT_BOOL newTrace, Variant* pVal) = 0;
    /// 0xCF: all three traces as an R4 array (points by 3, lower bounds 1).
    virtual HRESULT GetAllTraces(VARIANT_BOOL newTrace, Variant* pVal) = 0;
    virtual HRESULT get_StartFrequency(double* pVal) = 0;  ///< 0xDE, Hz
    virtual HRESULT put_StartFrequency(double newVal) = 0;
    virtual HRESULT get_StopFrequency(double* pVal) = 0;  ///< 0xDF, Hz
    virtual HRESULT put_StopFrequency(double newVal) = 0;
    virtual HRESULT get_CenterFrequency(double* pVal) = 0;  ///< 0xC8, Hz
    virtual HRESULT put_CenterFrequency(double newVal) = 0;
    virtual HRESULT get_SpanFrequency(double* pVal) = 0;  ///< 0xDD, Hz; 0 is zero span
    virtual HRESULT put_SpanFrequency(double newVal) = 0;
    virtual HRESULT get_InputAttenuation(double* pVal) = 0;  ///< 0xD5, dB
    virtual HRESULT put_InputAttenuation(double newVal) = 0;
    virtual HRESULT get_ReferenceLevel(double* pVal) = 0;  ///< 0xD8
    virtual HRESULT put_ReferenceLevel(double newVal) = 0;
    virtual HRESULT get_SweepTime(double* pVal) = 0;  ///< 0xE1, s
    virtual HRESULT put_SweepTime(double newVal) = 0;
    virtual HRESULT get_VideoBandwidth(double* pVal) = 0;  ///< 0xE3, Hz
    virtual HRESULT put_VideoBandwidth(double newVal) = 0;
    virtual HRESULT get_ResolutionBandwidth(double* pVal) = 0;  ///< 0xD9, Hz
    virtual HRESULT put_ResolutionBandwidth(double newVal) = 0;
    /// 0xE6: the number of sweep points.
    virtual HRESULT GetSweepNumPoints(std::int32_t* pVal) = 0;
    /// 0xE5: the instrument's clock as a VT_DATE.
    virtual HRESULT GetInstrumentDateTime(Variant* pVal) = 0;
    virtual HRESULT get_UnitsOfMeasure(Bstr* pVal) = 0;      ///< 0xEA
    virtual HRESULT get_ScaleType(Bstr* pVal) = 0;           ///< 0xDC
    virtual HRESULT get_ScalePerDivision(double* pVal) = 0;  ///< 0xDB
    /// 0xD3: the display mode of trace traceNum (1 to 3).
    virtual HRESULT get_TraceMode(std::int16_t traceNum, Bstr* pVal) = 0;
    virtual HRESULT get_SweepMode(NvlZeta_SweepMode* pVal) = 0;  ///< 0xE8
    /// 0xCA: true while connected to an instrument.
    virtual HRESULT get_ConnectedStatus(VARIANT_BOOL* pVal) = 0;
    /// 0xE0: the model names of the model table as a string array.
    virtual HRESULT get_SupportedModels(Variant* pVal) = 0;
    virtual HRESULT get_InstrumentConfiguration(Bstr* pVal) = 0;  ///< 0xE9

protected:
    ~IZetaEZ() = default;
};

// ---- housekeeping ----

/// Instrument housekeeping and the server's own switches. Its base IComponentInfo
/// (dispatch identifiers 1 to 6) comes from the I/O contract. The default interface
/// of Utilities; the core answers it too.
struct IUtilities : IComponentInfo {
    ZETA_INTERFACE("{8D3307E5-F44C-11D3-9D1F-0060B0FB1DE5}", IComponentInfo);

    /// 0x1C2: status byte in the low word, standard event register in the high word.
    virtual HRESULT StatusBits(std::int32_t* Value) = 0;
    virtual HRESULT get_RangeChecking(VARIANT_BOOL* pVal) = 0;  ///< 0x1C6
    virtual HRESULT put_RangeChecking(VARIANT_BOOL newVal) = 0;
    virtual HRESULT get_Timeout(std::int32_t* pVal) = 0;  ///< 0x1C3, ms
    virtual HRESULT put_Timeout(std::int32_t newVal) = 0;
    /// 0x1C4: *Verify true when the connected instrument matches the given (non-empty)
    /// model, firmware version and serial number.
    virtual HRESULT VerifyDevice(const Bstr& Model, const Bstr& Version, const Bstr& SerialNumber,
                                 VARIANT_BOOL* Verify) = 0;
    /// 0x1C5: links a utilities object to a core (asked for IUtilities).
    virtual HRESULT _InstallCore(IZetaCore* Interface) = 0;
    virtual HRESULT ClearDevice() = 0;  ///< 0x64
    virtual HRESULT ClearStatus() = 0;  ///< 0x65
    virtual HRESULT get_DetectDeviceErrors(VARIANT_BOOL* pVal) = 0;  ///< 0x66
    virtual HRESULT put_DetectDeviceErrors(VARIANT_BOOL newVal) = 0;
    /// 0x67: up to 44 characters on the instrument's display.
    virtual HRESULT DisplayMessage(const Bstr& Message) = 0;
    virtual HRESULT get_InstrumentManufacturer(Bstr* pVal) = 0;  ///< 0x6A
    virtual HRESULT put_InstrumentManufacturer(const Bstr& newVal) = 0;
    virtual HRESULT get_InstrumentModel(Bstr* pVal) = 0;  ///< 0x6B
    virtual HRESULT put_InstrumentModel(const Bstr& newVal) = 0;
    virtual HRESULT get_InstrumentSerialNumber(Bstr* pVal) = 0;  ///< 0x6C
    virtual HRESULT put_InstrumentSerialNumber(const Bstr& newVal) = 0;
    virtual HRESULT get_InstrumentFirmwareVersion(Bstr* pVal) = 0;  ///< 0x6D
    virtual HRESULT put_InstrumentFirmwareVersion(const Bstr& newVal) = 0;
    /// 0x6E: the installed I/O object (null when none); put installs one and
    /// identifies the instrument.
    virtual HRESULT get_IO(IUnknown** pVal) = 0;
    virtual HRESULT put_IO(IUnknown* newVal) = 0;
    /// 0x6F: descriptions of the installed options, a string array from 0.
    virtual HRESULT Options(Variant* Options) = 0;
    virtual HRESULT get_PanelLock(VARIANT_BOOL* pVal) = 0;  ///< 0x70
    virtual HRESULT put_PanelLock(VARIANT_BOOL newVal) = 0;
    virtual HRESULT Preset() = 0;  ///< 0x71
    /// 0x72: the oldest entry of the instrument's error queue.
    virtual HRESULT QueryInstrumentError(std::int32_t* ErrorNumber, Bstr* ErrorDescription) = 0;
    /// 0x73: the instrument state as a byte array.
    virtual HRESULT ReadStateData(Variant* StateData) = 0;
    virtual HRESULT RecallState(std::int32_t StateNumber) = 0;  ///< 0x74
    virtual HRESULT Reset() = 0;                                 ///< 0x75
    virtual HRESULT SaveState(std::int32_t StateNumber) = 0;    ///< 0x76
    /// 0x77: the result of "*TST?" and its message.
    virtual HRESULT SelfTest(std::int32_t* TestResult, Bstr* ResultMessage) = 0;
    /// 0x79: sends a state read by ReadStateData back to the instrument.
    virtual HRESULT WriteStateData(const Variant& StateData) = 0;

protected:
    ~IUtilities() = default;
};

// ---- links between the server objects ----

/// The core's own interface (dual, hidden). Dispatch identifier 0x1DC.
struct IZetaCore : IDispatch {
    ZETA_INTERFACE("{57CC122C-71FE-11D3-9CC6-0060B0FB1DE5}", IDispatch);

    /// Stores EasyObject as the core's back pointer (no reference taken); null
    /// removes it. Always succeeds.
    virtual HRESULT _InstallEasy(IUnknown* EasyObject) = 0;

protected:
    ~IZetaCore() = default;
};

/// How the core hands log messages to the top-level object (custom, hidden).
struct IForwardWriteLog : IUnknown {
    ZETA_INTERFACE("{8D3307E3-F44C-11D3-9D1F-0060B0FB1DE5}", IUnknown);

    /// Fires ILogEvents WriteLog(Source, Logging, LogMessage) to every sink.
    /// Logging is an io::NvlIO_Logging value.
    virtual HRESULT ForwardWriteLog(const Bstr& Source, std::int32_t Logging, const Bstr& LogMessage) = 0;

protected:
    ~IForwardWriteLog() = default;
};

/// Connection steps of the core (custom, not dispatch).
struct ISupportDeviceConnect : IUnknown {
    ZETA_INTERFACE("{8D3307E2-F44C-11D3-9D1F-0060B0FB1DE5}", IUnknown);

    /// Adopts a client's I/O object (null removes the installed one).
    virtual HRESULT InstallExistingIO(IUnknown* Interface) = 0;
    /// Creates an I/O object for Address, by ProgID when not empty.
    virtual HRESULT CreateNewIO(const Bstr& Address, const Bstr& ProgID) = 0;
    /// Identifies the instrument ("*IDN?"); *Model receives its model.
    virtual HRESULT ConnectToInstrument(Bstr* Model) = 0;
    /// Drops the I/O object and the identity.
    virtual HRESULT CleanupConnection() = 0;
    virtual HRESULT get_ConnectedStatus(VARIANT_BOOL* State) = 0;
    virtual HRESULT get_SupportedModels(Variant* ModelsList) = 0;
    virtual HRESULT get_ConnectedModel(Bstr* Model) = 0;
    /// True when the connected model is in the model table.
    virtual HRESULT get_SupportedStatus(VARIANT_BOOL* State) = 0;

protected:
    ~ISupportDeviceConnect() = default;
};

// ---- error reporting ----

/// Composes error information for one server object. Dispatch identifiers 1 to 7.
struct IErrorHandler : IDispatch {
    ZETA_INTERFACE("{8D3307E6-F44C-11D3-9D1F-0060B0FB1DE5}", IDispatch);

    /// 1: the owning class; "Unknown" until set; put of a null string fails.
    virtual HRESULT get_ClassName(Bstr* pVal) = 0;
    virtual HRESULT put_ClassName(const Bstr& newVal) = 0;
    /// 2: the owning object; "Unknown" until set; put of a null string fails.
    virtual HRESULT get_InstanceName(Bstr* pVal) = 0;
    virtual HRESULT put_InstanceName(const Bstr& newVal) = 0;
    /// 4: VARIANT_TRUE turns the long descriptions and the message box on.
    virtual HRESULT put_DebugMessageEnabled(VARIANT_BOOL newVal) = 0;
    /// 3: sets error information for a condition the caller found; help context 10.
    /// Returns ErrorCode, or DISP_E_EXCEPTION when it is 0.
    virtual HRESULT ReportError(const Bstr& ErrorMessage, HRESULT ErrorCode) = 0;
    /// 5: as ReportError, appending the pending lower-level error's description.
    virtual HRESULT ReportException(const Bstr& ErrorMessage, HRESULT ErrorCode) = 0;
    /// 6: ReportError with help context HelpId.
    virtual HRESULT ReportErrorEx(const Bstr& ErrorMessage, HRESULT ErrorCode, std::uint32_t HelpId) = 0;
    /// 7: ReportException with help context HelpId.
    virtual HRESULT ReportExceptionEx(const Bstr& ErrorMessage, HRESULT ErrorCode, std::uint32_t HelpId) = 0;

protected:
    ~IErrorHandler() = default;
};

// ---- member tables ----

using automation::dispatch_tag;
using automation::InterfaceTable;

const InterfaceTable<IEZ>& dispatch_table(dispatch_tag<IEZ>);
const InterfaceTable<IZetaEZ>& dispatch_table(dispatch_tag<IZetaEZ>);
const InterfaceTable<IUtilities>& dispatch_table(dispatch_tag<IUtilities>);
const InterfaceTable<IZetaCore>& dispatch_table(dispatch_tag<IZetaCore>);
const InterfaceTable<IForwardWriteLog>& dispatch_table(dispatch_tag<IForwardWriteLog>);
const InterfaceTable<ISupportDeviceConnect>& dispatch_table(dispatch_tag<ISupportDeviceConnect>);
const InterfaceTable<IErrorHandler>& dispatch_table(dispatch_tag<IErrorHandler>);

}  // namespace zeta::server
