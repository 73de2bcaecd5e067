// Member tables of the analyzer server's interfaces. Dispatch identifiers and help
// strings are those the type library NvlZetaLib publishes; a property's get and put
// share one identifier and one help string. Help contexts are those the members
// report with their errors (0: none).
#include "analyzer_server/interfaces.h"

namespace zeta::server {

using namespace automation;

namespace {

// Shared by the two interfaces below that serve the server's own objects, IZetaCore and
// IForwardWriteLog. It marks them hidden in their description and gives them no help context.
constexpr InterfaceOptions kHidden{.hidden = true, .help_context = 0};

// Help strings of the measurement settings.
constexpr std::u16string_view kStartHelp = u"Set/get the start frequency";
// Each of these texts is used by two table entries, the get and the put of one property. Keeping
// it in one constant means that an edit cannot make the two differ.
constexpr std::u16string_view kStopHelp = u"Set/get the stop frequency";
constexpr std::u16string_view kCenterHelp = u"Set/get the center frequency.";
// As with the other texts here, the wording and punctuation are what clients see in the published
// type library, so tidying them up changes the published description.
constexpr std::u16string_view kSpanHelp =
    u"Set/get the frequency span. Setting the span to 0 Hz puts the analyzer into zero span.";
constexpr std::u16string_view kAttenuationHelp = u"Set/get the input attenuator value (dB).";
// Used for reading as well as for writing, although the text speaks only of setting.
constexpr std::u16string_view kReferenceHelp = u"Sets the amplitude value of the reference level for the y-axis.";
constexpr std::u16string_view kSweepTimeHelp = u"Set/get the time in which the instrument sweeps the display.";
constexpr std::u16string_view kVideoHelp = u"Set/get the video bandwidth.";
constexpr std::u16string_view kResolutionHelp = u"Specifies (set/get) the resolution bandwidth.";

}  // namespace

// The tag argument has no name because only its type matters: it selects the overload for one
// interface. Each interface described in this file has its own overload, and a derived interface
// calls that of its base to include the base members.
const InterfaceTable<IEZ>& dispatch_table(dispatch_tag<IEZ>) {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference. The language guarantees that concurrent first calls build it once. The
    // identifiers 1 to 3 are fixed by what clients were built against and must not be renumbered.
    // IOProgID is optional; CZetaCore takes an empty one to mean that the I/O manager chooses the
    // component.
    static const InterfaceTable<IEZ> table =
        describe_interface<IEZ>(u"IEZ", u"IEZ Interface")
            .method(1, u"Close", &IEZ::Close, u"Closes the device automation server's connection to the instrument")
            .method(2, u"Connect", &IEZ::Connect,
                    u"Performs a single step connection to an instrument by loading the appropriate I/O automation "
                    u"server and then establishing a connection, based on the specified symbolic connection "
                    u"address/name.",
                    {in(u"ConnectionName"), opt(u"IOProgID")})
            .propget(3, u"ConnectionName", &IEZ::get_ConnectionName,
                     u"Get the instrument's symbolic connection address/name.", {out_retval(u"pVal")});
    return table;
}

// Calls the IEZ overload while building its own table. Because both tables are local to their
// functions, the base table is complete by the time it is needed, whichever interface is asked for
// first.
const InterfaceTable<IZetaEZ>& dispatch_table(dispatch_tag<IZetaEZ>) {
    // The IEZ members keep their identifiers 1 to 3, and the members added here lie between 0xC8
    // and 0xEA (200 to 234), so the two sets do not collide. The identifiers are written out and
    // do not follow the order of the entries; a new member needs an unused one. A help_context
    // call applies to the entry just before it, so the get and the put of a property each need
    // their own. Optional parameters carry the value used when omitted: GetTrace without arguments
    // means trace 1 and no new trace.
    static const InterfaceTable<IZetaEZ> table =
        describe_interface<IZetaEZ>(u"IZetaEZ", u"IZetaEZ Interface")
            .inherits(dispatch_table(dispatch_tag<IEZ>{}))
            .method(0xCE, u"Enter", &IZetaEZ::Enter, u"Reads a string from the instrument into the specified buffer.",
                    {in_out(u"Result"), opt(u"Format", Variant::bstr(Bstr(u"K")))})
            .help_context(13)
            .method(0xD7, u"Output", &IZetaEZ::Output,
                    u"Writes a command in string format to the instrument from the specified buffer.",
                    {in(u"OutputBuffer")})
            .help_context(14)
            .propget(0xE2, u"Utilities", &IZetaEZ::get_Utilities,
                     u"Returns an object that provides an interface to a set of common instrument utility functions.",
                     {out_retval(u"pVal").type(u"IUtilities")})
            .method(0xD0, u"GetScreenImage", &IZetaEZ::GetScreenImage, u"Gets a snapshot of the screen",
                    {opt(u"Format", Variant::i4(Nvl_ImageFormat_WMF)).type(u"Nvl_ImageFormat"),
                     out_retval(u"pVal").type(u"IPictureDisp")})
            .help_context(11)
            .method(0xDA, u"SaveScreenImage", &IZetaEZ::SaveScreenImage, u"Saves a snapshot of the screen",
                    {in(u"filename"), opt(u"Format", Variant::i4(Nvl_ImageFormat_UseSuffix)).type(u"Nvl_ImageFormat")})
            .help_context(20)
            .method(0xD1, u"GetTrace", &IZetaEZ::GetTrace, u"Returns the trace (1-3) requested",
                    {opt(u"traceNum", Variant::i2(1)), opt(u"newTrace", Variant::bool_raw(VARIANT_FALSE)).as(VT_BOOL),
                     out_retval(u"pVal")})
            .help_context(23)
            .method(0xCF, u"GetAllTraces", &IZetaEZ::GetAllTraces, u"Returns all the traces",
                    {opt(u"newTrace", Variant::bool_raw(VARIANT_FALSE)).as(VT_BOOL), out_retval(u"pVal")})
            .propget(0xDE, u"StartFrequency", &IZetaEZ::get_StartFrequency, kStartHelp)
            .help_context(24)
            .propput(0xDE, u"StartFrequency", &IZetaEZ::put_StartFrequency, kStartHelp)
            .help_context(24)
            .propget(0xDF, u"StopFrequency", &IZetaEZ::get_StopFrequency, kStopHelp)
            .help_context(25)
            .propput(0xDF, u"StopFrequency", &IZetaEZ::put_StopFrequency, kStopHelp)
            .help_context(25)
            .propget(0xC8, u"CenterFrequency", &IZetaEZ::get_CenterFrequency, kCenterHelp)
            .help_context(26)
            .propput(0xC8, u"CenterFrequency", &IZetaEZ::put_CenterFrequency, kCenterHelp)
            .help_context(26)
            .propget(0xDD, u"SpanFrequency", &IZetaEZ::get_SpanFrequency, kSpanHelp)
            .help_context(27)
            .propput(0xDD, u"SpanFrequency", &IZetaEZ::put_SpanFrequency, kSpanHelp)
            .help_context(27)
            .propget(0xD5, u"InputAttenuation", &IZetaEZ::get_InputAttenuation, kAttenuationHelp)
            .help_context(28)
            .propput(0xD5, u"InputAttenuation", &IZetaEZ::put_InputAttenuation, kAttenuationHelp)
            .help_context(28)
            .propget(0xD8, u"ReferenceLevel", &IZetaEZ::get_ReferenceLevel, kReferenceHelp)
            .help_context(29)
            .propput(0xD8, u"ReferenceLevel", &IZetaEZ::put_ReferenceLevel, kReferenceHelp)
            .help_context(29)
            .propget(0xE1, u"SweepTime", &IZetaEZ::get_SweepTime, kSweepTimeHelp)
            .help_context(30)
            .propput(0xE1, u"SweepTime", &IZetaEZ::put_SweepTime, kSweepTimeHelp)
            .help_context(30)
            .propget(0xE3, u"VideoBandwidth", &IZetaEZ::get_VideoBandwidth, kVideoHelp)
            .help_context(31)
            .propput(0xE3, u"VideoBandwidth", &IZetaEZ::put_VideoBandwidth, kVideoHelp)
            .help_context(31)
            .propget(0xD9, u"ResolutionBandwidth", &IZetaEZ::get_ResolutionBandwidth, kResolutionHelp)
            .help_context(32)
            .propput(0xD9, u"ResolutionBandwidth", &IZetaEZ::put_ResolutionBandwidth, kResolutionHelp)
            .help_context(32)
            .method(0xE6, u"GetSweepNumPoints", &IZetaEZ::GetSweepNumPoints,
                    u"Returns the number of points the Zeta is set to acquire", {out_retval(u"pVal")})
            .method(0xE5, u"GetInstrumentDateTime", &IZetaEZ::GetInstrumentDateTime,
                    u"Returns the date/time of the instrument as a variant DATE type", {out_retval(u"pVal")})
            .propget(0xEA, u"UnitsOfMeasure", &IZetaEZ::get_UnitsOfMeasure, u"Get the Power Units of Measure")
            .propget(0xDC, u"ScaleType", &IZetaEZ::get_ScaleType,
                     u"Returns the vertical graticule divisions as log or linear units.")
            .help_context(33)
            .propget(0xDB, u"ScalePerDivision", &IZetaEZ::get_ScalePerDivision,
                     u"Sets the per-division display scaling for the y-axis.")
            .help_context(34)
            .propget(0xD3, u"TraceMode", &IZetaEZ::get_TraceMode,
                     u"Returns the display mode for the selected trace - one of WRIT, MAXH, MINH, VIEW, or BLAN",
                     {in(u"traceNum"), out_retval(u"pVal")})
            .help_context(35)
            .propget(0xE8, u"SweepMode", &IZetaEZ::get_SweepMode,
                     u"Returns the sweep mode the instrument is in - single or continuous",
                     {out_retval(u"pVal").type(u"NvlZeta_SweepMode")})
            .propget(0xCA, u"ConnectedStatus", &IZetaEZ::get_ConnectedStatus, {}, {out_retval(u"pVal", VT_BOOL)})
            .propget(0xE0, u"SupportedModels", &IZetaEZ::get_SupportedModels,
                     u"Returns a list of Spectrum Analyzer Models supported by this Automation Server",
                     {out_retval(u"pVal")})
            .help_context(19)
            .propget(0xE9, u"InstrumentConfiguration", &IZetaEZ::get_InstrumentConfiguration,
                     u"Returns the current configured personailty of the Zeta", {out_retval(u"pVal")});
    // Only the nine measurement settings, from StartFrequency to ResolutionBandwidth, have a put
    // entry; the remaining properties can only be read. TraceMode differs from the others in
    // taking an argument, the trace number, on reading.
    return table;
}

// Describes the utilities interface, whose identity, option, verification and I/O members have
// their counterparts in CZetaCore. Its base table comes from the I/O contract and not from this
// file, so an identifier for a new member has to be checked against that table as well as against
// the entries here.
const InterfaceTable<IUtilities>& dispatch_table(dispatch_tag<IUtilities>) {
    // The identifiers form two groups, 0x64 to 0x79 (100 to 121) and 0x1C2 to 0x1C6 (450 to 454).
    // Help contexts 42, 43, 44 and 46 of the identity properties equal those in kIdentityChecks,
    // and 16 and 54 are written out again in VerifyDevice and Options of the core; a change here
    // has to be made there too. IO has none, in line with the 0 that get_IO reports.
    static const InterfaceTable<IUtilities> table =
        describe_interface<IUtilities>(u"IUtilities", u"IUtilities Interface")
            .inherits(io::dispatch_table(dispatch_tag<IComponentInfo>{}))
            .method(0x1C2, u"StatusBits", &IUtilities::StatusBits,
                    u"Returns the the contents of the 'Standard Events' and 'Status Byte' registers of the "
                    u"instrument.  This is a destructive read operation.  Status Byte register is returned in lower "
                    u"word.  Standard Events register is returned in upper word.",
                    {out_retval(u"Value")})
            .help_context(15)
            .propget(0x1C6, u"RangeChecking", &IUtilities::get_RangeChecking,
                     u"Enables/disables querying the instrument for range checking of input values",
                     {out_retval(u"pVal", VT_BOOL)})
            .help_context(17)
            .propput(0x1C6, u"RangeChecking", &IUtilities::put_RangeChecking,
                     u"Enables/disables querying the instrument for range checking of input values",
                     {in(u"newVal", VT_BOOL)})
            .help_context(17)
            .propget(0x1C3, u"Timeout", &IUtilities::get_Timeout,
                     u"Gets/sets the automation server's I/O timeout value in milliseconds.", {out_retval(u"pVal")})
            .help_context(38)
            .propput(0x1C3, u"Timeout", &IUtilities::put_Timeout,
                     u"Gets/sets the automation server's I/O timeout value in milliseconds.", {in(u"newVal")})
            .help_context(38)
            .method(0x1C4, u"VerifyDevice", &IUtilities::VerifyDevice,
                    u"Verifies that connected instrument is compatible with the specified parameters.",
                    {opt(u"Model"), opt(u"Version"), opt(u"SerialNumber"), out_retval(u"Verify", VT_BOOL)})
            .help_context(16)
            .method(0x1C5, u"_InstallCore", &IUtilities::_InstallCore,
                    u"Installs the ZetaCore core object into the wrapper object", {in(u"Interface").type(u"IZetaCore")})
            .method(0x64, u"ClearDevice", &IUtilities::ClearDevice, u"Performs a device clear of the instrument.")
            .help_context(56)
            .method(0x65, u"ClearStatus", &IUtilities::ClearStatus, u"Clears the instrument internal status registers")
            .help_context(55)
            .propget(0x66, u"DetectDeviceErrors", &IUtilities::get_DetectDeviceErrors,
                     u"Enables/disables the device errors debugging function.", {out_retval(u"pVal", VT_BOOL)})
            .help_context(47)
            .propput(0x66, u"DetectDeviceErrors", &IUtilities::put_DetectDeviceErrors,
                     u"Enables/disables the device errors debugging function.", {in(u"newVal", VT_BOOL)})
            .help_context(47)
            .method(0x67, u"DisplayMessage", &IUtilities::DisplayMessage,
                    u"Writes the specified message string to the instrument's display.", {in(u"Message")})
            .help_context(48)
            .propget(0x6A, u"InstrumentManufacturer", &IUtilities::get_InstrumentManufacturer, {},
                     {out_retval(u"pVal")})
            .help_context(42)
            .propput(0x6A, u"InstrumentManufacturer", &IUtilities::put_InstrumentManufacturer, {}, {in(u"newVal")})
            .help_context(42)
            .propget(0x6B, u"InstrumentModel", &IUtilities::get_InstrumentModel, {}, {out_retval(u"pVal")})
            .help_context(43)
            .propput(0x6B, u"InstrumentModel", &IUtilities::put_InstrumentModel, {}, {in(u"newVal")})
            .help_context(43)
            .propget(0x6C, u"InstrumentSerialNumber", &IUtilities::get_InstrumentSerialNumber, {},
                     {out_retval(u"pVal")})
            .help_context(44)
            .propput(0x6C, u"InstrumentSerialNumber", &IUtilities::put_InstrumentSerialNumber, {}, {in(u"newVal")})
            .help_context(44)
            .propget(0x6D, u"InstrumentFirmwareVersion", &IUtilities::get_InstrumentFirmwareVersion, {},
                     {out_retval(u"pVal")})
            .help_context(46)
            .propput(0x6D, u"InstrumentFirmwareVersion", &IUtilities::put_InstrumentFirmwareVersion, {},
                     {in(u"newVal")})
            .help_context(46)
            .propget(0x6E, u"IO", &IUtilities::get_IO,
                     u"Returns an object that provides an interface to the underlying I/O automation server.",
                     {out_retval(u"pVal")})
            .propput(0x6E, u"IO", &IUtilities::put_IO,
                     u"Returns an object that provides an interface to the underlying I/O automation server.",
                     {in(u"newVal")})
            .method(0x6F, u"Options", &IUtilities::Options, {}, {out_retval(u"Options")})
            .help_context(54)
            .propget(0x70, u"PanelLock", &IUtilities::get_PanelLock,
                     u"Enables/disables the locking out of the instrument's front panel.",
                     {out_retval(u"pVal", VT_BOOL)})
            .propput(0x70, u"PanelLock", &IUtilities::put_PanelLock,
                     u"Enables/disables the locking out of the instrument's front panel.", {in(u"newVal", VT_BOOL)})
            .method(0x71, u"Preset", &IUtilities::Preset,
                    u"Performs a preset of the instrument - Returns the instrument to a set of defined conditions.")
            .help_context(49)
            .method(0x72, u"QueryInstrumentError", &IUtilities::QueryInstrumentError,
                    u"Returns the most recent error in the instrument's error queue.",
                    {out(u"ErrorNumber"), out(u"ErrorDescription")})
            .help_context(50)
            .method(0x73, u"ReadStateData", &IUtilities::ReadStateData,
                    u"Reads the current system setup data from the instrument.  The system setup data is encoded in "
                    u"the binary IEEE 488.2 definite block format. The data within the definite block is encoded in "
                    u"the instrument's internal format.",
                    {out_retval(u"StateData")})
            .help_context(57)
            .method(0x74, u"RecallState", &IUtilities::RecallState,
                    u"Recalls the instrument state from its specified internal register and updates the current "
                    u"instrument state.",
                    {in(u"StateNumber")})
            .help_context(58)
            .method(0x75, u"Reset", &IUtilities::Reset, u"Performs a reset of the instrument.")
            .help_context(51)
            .method(0x76, u"SaveState", &IUtilities::SaveState,
                    u"Saves the current instrument state to its specified internal register.", {in(u"StateNumber")})
            .help_context(52)
            .method(0x77, u"SelfTest", &IUtilities::SelfTest,
                    u"Performs self-test on the connected instrument.  Returns results of test.",
                    {out(u"TestResult"), out(u"ResultMessage")})
            .help_context(53)
            .method(0x79, u"WriteStateData", &IUtilities::WriteStateData,
                    u"Writes system setup data in the specified buffer to the instrument and updates current system "
                    u"setup.  See the ReadStateData method.",
                    {in(u"StateData")})
            .help_context(59);
    // Two entries need care from callers. StatusBits packs two registers into one value: by the
    // layout in its help string, a status byte of 0x40 and standard events of 0x20 read as
    // 0x00200040. QueryInstrumentError, like SelfTest, gives two results through plain out
    // parameters and has no return value, so the caller passes a variable for each.
    return table;
}

// Lets the core object be given a reference back to the top-level object. The opposite direction
// is _InstallCore in the IUtilities table, which hands an IZetaCore to a wrapper object.
const InterfaceTable<IZetaCore>& dispatch_table(dispatch_tag<IZetaCore>) {
    // Hidden, since the method links the server's own objects and is of no use to a client
    // program.
    static const InterfaceTable<IZetaCore> table =
        describe_interface<IZetaCore>(u"IZetaCore", u"IZetaCore Interface", kHidden)
            .method(0x1DC, u"_InstallEasy", &IZetaCore::_InstallEasy,
                    u"Installs a back pointer from ZetaCore object to ZetaEZ object.", {in(u"EasyObject")});
    return table;
}

// Describes the interface through which a log message is passed on together with its source. It is
// hidden like IZetaCore, and its one member has no help string.
const InterfaceTable<IForwardWriteLog>& dispatch_table(dispatch_tag<IForwardWriteLog>) {
    // The logging argument carries the name of its enumeration from the I/O contract, so a reader
    // of the type information sees the named values and not a bare integer.
    static const InterfaceTable<IForwardWriteLog> table =
        describe_interface<IForwardWriteLog>(u"IForwardWriteLog", u"IForwardWriteLog Interface", kHidden)
            .method(1, u"ForwardWriteLog", &IForwardWriteLog::ForwardWriteLog, {},
                    {in(u"Source"), in(u"Logging").type(u"NvlIO_Logging"), in(u"LogMessage")});
    return table;
}

// The connection steps as separate calls, for a caller that wants to control them one by one.
// InstallExistingIO or CreateNewIO comes first, then ConnectToInstrument; CleanupConnection ends
// the sequence. IEZ::Connect in the core runs the creating and the identifying step together.
const InterfaceTable<ISupportDeviceConnect>& dispatch_table(dispatch_tag<ISupportDeviceConnect>) {
    // Identifiers count within one interface: ConnectedStatus is 5 here and 0xCA in IZetaEZ, and 1
    // to 3 mean other members than in IEZ. ProgID may be left out, as in IEZ::Connect. Model of
    // ConnectToInstrument is a plain out parameter and not a return value, so the caller has to
    // supply a variable; the core rejects a null pointer with E_POINTER.
    static const InterfaceTable<ISupportDeviceConnect> table =
        describe_interface<ISupportDeviceConnect>(u"ISupportDeviceConnect", u"ISupportDeviceConnect Interface")
            .method(1, u"InstallExistingIO", &ISupportDeviceConnect::InstallExistingIO, {}, {in(u"Interface")})
            .method(2, u"CreateNewIO", &ISupportDeviceConnect::CreateNewIO, {}, {in(u"Address"), opt(u"ProgID")})
            .method(3, u"ConnectToInstrument", &ISupportDeviceConnect::ConnectToInstrument, {}, {out(u"Model")})
            .method(4, u"CleanupConnection", &ISupportDeviceConnect::CleanupConnection)
            .propget(5, u"ConnectedStatus", &ISupportDeviceConnect::get_ConnectedStatus, {},
                     {out_retval(u"State", VT_BOOL)})
            .propget(6, u"SupportedModels", &ISupportDeviceConnect::get_SupportedModels, {},
                     {out_retval(u"ModelsList")})
            .propget(7, u"ConnectedModel", &ISupportDeviceConnect::get_ConnectedModel, {}, {out_retval(u"Model")})
            .propget(8, u"SupportedStatus", &ISupportDeviceConnect::get_SupportedStatus, {},
                     {out_retval(u"State", VT_BOOL)});
    // The last two properties require a connection in the core and fail without one, while
    // ConnectedStatus and SupportedModels can be read at any time. A caller should therefore ask
    // for ConnectedStatus before the model or its support status.
    return table;
}

// Describes the error handler to automation clients. The server objects use the same interface
// through the pointer that make_error_handler returns, so a change to a member affects both kinds
// of caller.
const InterfaceTable<IErrorHandler>& dispatch_table(dispatch_tag<IErrorHandler>) {
    // DebugMessageEnabled has a put entry alone, so a client can switch the messages but not ask
    // for their state. Its identifier 4 lies between those of ReportError and ReportException, and
    // the entries are not in numeric order. ErrorCode is declared as HRESULT and not as a plain
    // integer, which tells a reader of the type information how to interpret the value.
    static const InterfaceTable<IErrorHandler> table =
        describe_interface<IErrorHandler>(u"IErrorHandler", u"IErrorHandler Interface")
            .propget(1, u"ClassName", &IErrorHandler::get_ClassName, {}, {out_retval(u"pVal")})
            .propput(1, u"ClassName", &IErrorHandler::put_ClassName, {}, {in(u"newVal")})
            .propget(2, u"InstanceName", &IErrorHandler::get_InstanceName, {}, {out_retval(u"pVal")})
            .propput(2, u"InstanceName", &IErrorHandler::put_InstanceName, {}, {in(u"newVal")})
            .propput(4, u"DebugMessageEnabled", &IErrorHandler::put_DebugMessageEnabled, {}, {in(u"newVal", VT_BOOL)})
            .method(3, u"ReportError", &IErrorHandler::ReportError, {},
                    {in(u"ErrorMessage"), in(u"ErrorCode").type(u"HRESULT")})
            .method(5, u"ReportException", &IErrorHandler::ReportException, {},
                    {in(u"ErrorMessage"), in(u"ErrorCode").type(u"HRESULT")})
            .method(6, u"ReportErrorEx", &IErrorHandler::ReportErrorEx, {},
                    {in(u"ErrorMessage"), in(u"ErrorCode").type(u"HRESULT"), in(u"HelpId")})
            .method(7, u"ReportExceptionEx", &IErrorHandler::ReportExceptionEx, {},
                    {in(u"ErrorMessage"), in(u"ErrorCode").type(u"HRESULT"), in(u"HelpId")});
    // The report methods declare no return parameter. The code passed in comes back as the result
    // of the call itself, with S_OK replaced by DISP_E_EXCEPTION, so a client sees its own report
    // as a failed call. The Ex forms require a help context; the others use kDefaultHelpContext,
    // which is 10.
    return table;
}

}  // namespace zeta::server
