// Member tables of the I/O object's interfaces: IComponentInfo, IIO, IIOGpib,
// IIOSerial, IInitialize, IResponseSource and the two outgoing interfaces.
//
// Dispatch identifiers count in slot order from a base per interface (IIO from 101,
// IIOGpib from 201, IIOSerial from 301), a property with get and put taking one
// number. Query came late to IIO and sits in the middle of the slots with the
// number after the last one, 120. Help contexts are those the members report with
// their errors.
#include "io_contract/interfaces.h"

namespace zeta::io {

using namespace automation;

namespace {
// Variant type of a SAFEARRAY of bytes, the VT_ARRAY flag joined with the element type. The C++
// type of a SAFEARRAY does not tell its element type, so the Buffer parameters of ReadBytes and
// WriteBytes name it through this constant.
constexpr VARTYPE kByteArray = VT_ARRAY | VT_UI1;
// Variant type of a SAFEARRAY of BSTR, for the address list that Find hands back. As with the byte
// array, the element type has to be spelled out because the C++ parameter type does not carry it.
constexpr VARTYPE kStringArray = VT_ARRAY | VT_BSTR;
}  // namespace

// The tag argument picks the overload, so code that knows just the interface type can ask for its
// table. The table is a function-local static: it is built on the first call, the initializer runs
// once even if several threads arrive together, and the returned reference stays valid until
// static destruction at program exit.
const InterfaceTable<IComponentInfo>& dispatch_table(dispatch_tag<IComponentInfo>) {
    // Entries stand in slot order, which is why LogInterface lists put before get while
    // InstanceName lists get before put; swapping them for looks would break the match with the
    // slots. The two accessors of a property share one number (5 or 6), since an automation call
    // tells get from put by its flags. LogInterface names VT_BOOL itself because VARIANT_BOOL is a
    // typedef of short, so the C++ type alone looks like VT_I2.
    static const InterfaceTable<IComponentInfo> table =
        describe_interface<IComponentInfo>(u"IComponentInfo", u"IComponentInfo Interface")
            .propget(1, u"ComponentManufacturer", &IComponentInfo::get_ComponentManufacturer,
                     u"Returns the maker of the component.")
            .propget(2, u"ComponentDescription", &IComponentInfo::get_ComponentDescription,
                     u"Returns the description of the component.")
            .propget(3, u"ComponentVersion", &IComponentInfo::get_ComponentVersion,
                     u"Returns the version of the component.")
            .propget(4, u"ComponentProgID", &IComponentInfo::get_ComponentProgID,
                     u"Returns the program identifier of the component's class.")
            .propput(5, u"LogInterface", &IComponentInfo::put_LogInterface,
                     u"Enables/disables the sending of log messages.", {in(u"Value", VT_BOOL)})
            .propget(5, u"LogInterface", &IComponentInfo::get_LogInterface,
                     u"Enables/disables the sending of log messages.", {out_retval(u"Value", VT_BOOL)})
            .propget(6, u"InstanceName", &IComponentInfo::get_InstanceName,
                     u"Gets/sets the name under which the component logs.")
            .propput(6, u"InstanceName", &IComponentInfo::put_InstanceName,
                     u"Gets/sets the name under which the component logs.");
    // Numbers 1 to 6 are taken here and reach IIO, IIOGpib and IIOSerial by inheritance, so a
    // further member must avoid those interfaces' numbers as well as these.
    return table;
}

// Asks for the IComponentInfo table while building its own, so the base is complete before the
// first IIO entry is added, whichever table a caller wants first. Tables at namespace scope in
// separate source files would have no such guaranteed order.
const InterfaceTable<IIO>& dispatch_table(dispatch_tag<IIO>) {
    // The hidden() and help_context() calls come right after the entry they qualify and have to
    // move along with it. Unused105 and Unused106 keep their slots and numbers occupied; dropping
    // one would shift the slots behind it. Query stands between 115 and 116 for its slot, yet
    // carries 120. Count is in-out for ReadBytes, which may read fewer bytes than asked, but plain
    // input for WriteBytes. Enter and Find return through out parameters rather than a retval, so
    // a script passes variables to them instead of using the call as an expression.
    static const InterfaceTable<IIO> table =
        describe_interface<IIO>(u"IIO", u"IIO Interface")
            .inherits(dispatch_table(dispatch_tag<IComponentInfo>{}))
            .method(101, u"CheckAddress", &IIO::CheckAddress,
                    u"Tells whether an instrument can be opened at the address.",
                    {in(u"Address"), out_retval(u"Supported", VT_BOOL)})
            .method(102, u"Clear", &IIO::Clear, u"Performs a device clear of the instrument.")
            .help_context(35)
            .method(103, u"Connect", &IIO::Connect, u"Opens the connection to the instrument.", {opt(u"Address")})
            .help_context(40)
            .propget(104, u"Address", &IIO::get_Address, u"Returns the address of the current connection.")
            .method(105, u"Unused105", &IIO::Unused105, u"Not used.")
            .hidden()
            .help_context(2)
            .method(106, u"Unused106", &IIO::Unused106, u"Not used.")
            .hidden()
            .help_context(2)
            .method(107, u"Enter", &IIO::Enter, u"Reads one response and converts it by the format.",
                    {out(u"Result"), in(u"Format")})
            .help_context(44)
            .method(108, u"Find", &IIO::Find, u"Lists the addresses that answer on the interfaces of the pattern.",
                    {in(u"Pattern"), out(u"Count"), out(u"Addresses", kStringArray)})
            .help_context(107)
            .propget(109, u"Initializer", &IIO::get_Initializer, u"Returns the initializer of this I/O object.",
                     {out_retval(u"Value").type(u"IInitialize")})
            .help_context(46)
            .propget(110, u"InterfaceType", &IIO::get_InterfaceType, u"Returns the kind of I/O interface.")
            .method(111, u"Output", &IIO::Output, u"Sends one message to the instrument.", {in(u"Data")})
            .help_context(50)
            .method(112, u"Read", &IIO::Read, u"Reads one complete response.",
                    {out_retval(u"Response").type(u"IResponse")})
            .help_context(52)
            .propget(113, u"BufferSize", &IIO::get_BufferSize, u"Gets/sets the read chunk size in bytes.")
            .propput(113, u"BufferSize", &IIO::put_BufferSize, u"Gets/sets the read chunk size in bytes.")
            .method(114, u"ReadBytes", &IIO::ReadBytes, u"Reads up to Count bytes into the buffer.",
                    {in_out(u"Count"), in_out(u"Buffer", kByteArray)})
            .help_context(53)
            .propget(115, u"ReadTerminator", &IIO::get_ReadTerminator,
                     u"Gets/sets the read terminator character (-1: none).")
            .propput(115, u"ReadTerminator", &IIO::put_ReadTerminator,
                     u"Gets/sets the read terminator character (-1: none).")
            .method(120, u"Query", &IIO::Query, u"Sends the command and reads the response as a string.",
                    {in(u"Command"), out_retval(u"Result")})
            .help_context(51)
            .propget(116, u"Timeout", &IIO::get_Timeout, u"Gets/sets the I/O timeout in milliseconds.")
            .propput(116, u"Timeout", &IIO::put_Timeout, u"Gets/sets the I/O timeout in milliseconds.")
            .propget(117, u"Writer", &IIO::get_Writer, u"Returns a new message builder bound to this object.",
                     {out_retval(u"Value").type(u"IWrite")})
            .help_context(58)
            .method(118, u"WriteBytes", &IIO::WriteBytes, u"Writes Count bytes of the buffer.",
                    {in(u"Count"), in_out(u"Buffer", kByteArray)})
            .help_context(59)
            .propget(119, u"WriteTerminator", &IIO::get_WriteTerminator,
                     u"Gets/sets the write terminator character (-1: none).")
            .propput(119, u"WriteTerminator", &IIO::put_WriteTerminator,
                     u"Gets/sets the write terminator character (-1: none).");
    // The next free number is 121, although the last entry above shows 119: Query already holds
    // 120. Clients that bound early keep the numbers compiled in, so existing ones must not be
    // reassigned.
    return table;
}

// Builds on the IIO table, which in turn pulls in IComponentInfo. A client holding this interface
// can therefore use 6 (InstanceName), 116 (Timeout) and 201 (ATN) side by side, because the number
// ranges along the chain do not overlap.
const InterfaceTable<IIOGpib>& dispatch_table(dispatch_tag<IIOGpib>) {
    // Help contexts belong to single accessors, so a property may repeat one (BoardNumber, 7 and
    // 7) or differ: ATN has 5 on get and 2 on put. That 2 is the context of the Unused entries
    // too, but the ATN put is not hidden, as the name is in use for reading. The Unused entries
    // hold their slots and keep their optional arguments, six for 205 and 209, three for 226.
    // Limits such as 1 to 3 for T1Delay are only help text here; no entry carries a range.
    static const InterfaceTable<IIOGpib> table =
        describe_interface<IIOGpib>(u"IIOGpib", u"IIOGpib Interface")
            .inherits(dispatch_table(dispatch_tag<IIO>{}))
            .propget(201, u"ATN", &IIOGpib::get_ATN, u"Returns the attention line state.",
                     {out_retval(u"Value", VT_BOOL)})
            .help_context(5)
            .propput(201, u"ATN", &IIOGpib::put_ATN, u"Not used.", {in(u"Value", VT_BOOL)})
            .help_context(2)
            .propget(202, u"AutoCheckErrors", &IIOGpib::get_AutoCheckErrors,
                     u"Enables/disables the event status check after writes.", {out_retval(u"Value", VT_BOOL)})
            .propput(202, u"AutoCheckErrors", &IIOGpib::put_AutoCheckErrors,
                     u"Enables/disables the event status check after writes.", {in(u"Value", VT_BOOL)})
            .propget(203, u"BoardNumber", &IIOGpib::get_BoardNumber, u"Gets/sets the GPIB board number.")
            .help_context(7)
            .propput(203, u"BoardNumber", &IIOGpib::put_BoardNumber, u"Gets/sets the GPIB board number.")
            .help_context(7)
            .method(204, u"TriggerAddresses", &IIOGpib::TriggerAddresses,
                    u"Triggers the devices of an address list ended by -1.", {opt(u"Addresses")})
            .help_context(122)
            .method(205, u"Unused205", &IIOGpib::Unused205, u"Not used.",
                    {opt(u"Arg1"), opt(u"Arg2"), opt(u"Arg3"), opt(u"Arg4"), opt(u"Arg5"), opt(u"Arg6")})
            .hidden()
            .help_context(2)
            .method(206, u"DisableSRQEvent", &IIOGpib::DisableSRQEvent,
                    u"Switches a service-request notification mechanism off.",
                    {in(u"Mechanism").type(u"NvlIO_SRQMechanism")})
            .help_context(129)
            .method(207, u"Unused207", &IIOGpib::Unused207, u"Not used.")
            .hidden()
            .help_context(2)
            .method(208, u"DrainServiceRequests", &IIOGpib::DrainServiceRequests,
                    u"Serial-polls the device while it requests service.")
            .help_context(153)
            .method(209, u"Unused209", &IIOGpib::Unused209, u"Not used.",
                    {opt(u"Arg1"), opt(u"Arg2"), opt(u"Arg3"), opt(u"Arg4"), opt(u"Arg5"), opt(u"Arg6")})
            .hidden()
            .help_context(2)
            .method(210, u"EnableSRQEvent", &IIOGpib::EnableSRQEvent,
                    u"Switches a service-request notification mechanism on.",
                    {in(u"Mechanism").type(u"NvlIO_SRQMechanism")})
            .help_context(131)
            .method(211, u"Unused211", &IIOGpib::Unused211, u"Not used.")
            .hidden()
            .help_context(2)
            .method(212, u"ControlRequest", &IIOGpib::ControlRequest, u"Interface clear or END control.",
                    {in(u"Request").type(u"NvlIO_ControlRequest"), in(u"Value")})
            .help_context(97)
            .method(213, u"StatusRequest", &IIOGpib::StatusRequest, u"Bus and board status queries.",
                    {in(u"Request").type(u"NvlIO_StatusRequest"), in_out(u"Value")})
            .help_context(109)
            .method(214, u"Unused214", &IIOGpib::Unused214, u"Not used.")
            .hidden()
            .help_context(2)
            .method(215, u"GoToLocal", &IIOGpib::GoToLocal, u"Returns the instrument to local control.")
            .help_context(134)
            .method(216, u"LocalLockout", &IIOGpib::LocalLockout, u"Remote enable, then local lockout.")
            .help_context(135)
            .method(217, u"PassControl", &IIOGpib::PassControl, u"Passes controller-in-charge to the address.",
                    {in(u"Address")})
            .help_context(136)
            .propget(218, u"PrimaryAddress", &IIOGpib::get_PrimaryAddress, u"Gets/sets the primary GPIB address.")
            .help_context(8)
            .propput(218, u"PrimaryAddress", &IIOGpib::put_PrimaryAddress, u"Gets/sets the primary GPIB address.")
            .help_context(8)
            .method(219, u"RemoteEnable", &IIOGpib::RemoteEnable, u"Asserts remote enable.")
            .help_context(137)
            .propget(220, u"RemoteState", &IIOGpib::get_RemoteState, u"Gets/sets the remote state.",
                     {out_retval(u"Value", VT_BOOL)})
            .help_context(9)
            .propput(220, u"RemoteState", &IIOGpib::put_RemoteState, u"Gets/sets the remote state.",
                     {in(u"Value", VT_BOOL)})
            .help_context(9)
            .propget(221, u"SecondaryAddress", &IIOGpib::get_SecondaryAddress,
                     u"Gets/sets the secondary GPIB address.")
            .help_context(10)
            .propput(221, u"SecondaryAddress", &IIOGpib::put_SecondaryAddress,
                     u"Gets/sets the secondary GPIB address.")
            .help_context(10)
            .method(222, u"SendCommand", &IIOGpib::SendCommand, u"Sends bus command bytes.",
                    {in(u"Bytes"), in(u"Count")})
            .help_context(138)
            .method(223, u"SerialPoll", &IIOGpib::SerialPoll, u"Serial-polls the device.",
                    {out_retval(u"Status")})
            .help_context(139)
            .propget(224, u"T1Delay", &IIOGpib::get_T1Delay, u"Gets/sets the bus timing (1 to 3).")
            .help_context(74)
            .propput(224, u"T1Delay", &IIOGpib::put_T1Delay, u"Gets/sets the bus timing (1 to 3).")
            .help_context(74)
            .method(225, u"Trigger", &IIOGpib::Trigger, u"Triggers the connected device.")
            .help_context(140)
            .method(226, u"Unused226", &IIOGpib::Unused226, u"Not used.", {opt(u"Arg1"), opt(u"Arg2"), opt(u"Arg3")})
            .hidden()
            .help_context(2)
            .method(227, u"WaitForSRQ", &IIOGpib::WaitForSRQ,
                    u"Waits for a service request, then serial-polls the device.",
                    {in(u"Timeout"), out_retval(u"Status")})
            .help_context(141);
    // The last number used is 227, so a further member would take 228 and stand after WaitForSRQ
    // to keep slot order and numbering in step.
    return table;
}

// A sibling of the IIOGpib table: both inherit IIO and neither knows the other, so Timeout is 116
// on either one while the members from 301 exist on this one alone.
const InterfaceTable<IIOSerial>& dispatch_table(dispatch_tag<IIOSerial>) {
    // DTRState, RTSState, CTSState and DSRState are described as numbers, 1 or 0, and not marked
    // VT_BOOL as ATN is; an automation True is -1, so the two conventions must not be mixed. CTS
    // and DSR have a get and no put because the far end drives those lines. Parity and Handshake
    // name their enumeration on both accessors. Such type names are plain strings, so the compiler
    // does not notice a misspelled one.
    static const InterfaceTable<IIOSerial> table =
        describe_interface<IIOSerial>(u"IIOSerial", u"IIOSerial Interface")
            .inherits(dispatch_table(dispatch_tag<IIO>{}))
            .propget(301, u"BaudRate", &IIOSerial::get_BaudRate, u"Gets/sets the line rate in bit/s.")
            .propput(301, u"BaudRate", &IIOSerial::put_BaudRate, u"Gets/sets the line rate in bit/s.")
            .propget(302, u"Parity", &IIOSerial::get_Parity, u"Gets/sets the parity.",
                     {out_retval(u"Value").type(u"NvlIO_Parity")})
            .propput(302, u"Parity", &IIOSerial::put_Parity, u"Gets/sets the parity.",
                     {in(u"Value").type(u"NvlIO_Parity")})
            .propget(303, u"DataBits", &IIOSerial::get_DataBits, u"Gets/sets the character size (5 to 8).")
            .propput(303, u"DataBits", &IIOSerial::put_DataBits, u"Gets/sets the character size (5 to 8).")
            .propget(304, u"StopBits", &IIOSerial::get_StopBits, u"Gets/sets the stop bits (1 or 2).")
            .propput(304, u"StopBits", &IIOSerial::put_StopBits, u"Gets/sets the stop bits (1 or 2).")
            .propget(305, u"Handshake", &IIOSerial::get_Handshake, u"Gets/sets the handshake (1: none).",
                     {out_retval(u"Value").type(u"NvlIO_Handshake")})
            .propput(305, u"Handshake", &IIOSerial::put_Handshake, u"Gets/sets the handshake (1: none).",
                     {in(u"Value").type(u"NvlIO_Handshake")})
            .propget(306, u"DTRState", &IIOSerial::get_DTRState, u"Gets/sets the DTR line (1 asserted, 0 not).")
            .propput(306, u"DTRState", &IIOSerial::put_DTRState, u"Gets/sets the DTR line (1 asserted, 0 not).")
            .propget(307, u"RTSState", &IIOSerial::get_RTSState, u"Gets/sets the RTS line (1 asserted, 0 not).")
            .propput(307, u"RTSState", &IIOSerial::put_RTSState, u"Gets/sets the RTS line (1 asserted, 0 not).")
            .propget(308, u"CTSState", &IIOSerial::get_CTSState, u"Returns the CTS line (1 asserted, 0 not).")
            .propget(309, u"DSRState", &IIOSerial::get_DSRState, u"Returns the DSR line (1 asserted, 0 not).");
    // Numbers 301 to 309 are in use. No entry of this table sets a help context, unlike most of
    // the GPIB entries.
    return table;
}

// Inherits no other table, so its numbers can start again at 1 without clashing with
// IComponentInfo. A number has meaning only together with the interface it is called through: 1 is
// Close here and ComponentManufacturer there.
const InterfaceTable<IInitialize>& dispatch_table(dispatch_tag<IInitialize>) {
    // Load and Save both take the property bag as an input, since it is the caller's object that
    // is read from or written to. Initialize has no parameters because the address and the rest
    // come from the object's own settings, and it is the one entry here with a help context.
    static const InterfaceTable<IInitialize> table =
        describe_interface<IInitialize>(u"IInitialize", u"IInitialize Interface")
            .method(1, u"Close", &IInitialize::Close, u"Closes the connection of the I/O object.")
            .method(2, u"Properties", &IInitialize::Properties, u"Returns the (name, value) pairs of the settings.",
                    {out_retval(u"Properties")})
            .method(3, u"Initialize", &IInitialize::Initialize, u"Connects the I/O object from its own settings.")
            .help_context(92)
            .method(4, u"Load", &IInitialize::Load, u"Loads the settings from a property bag.",
                    {in(u"PropertyBag").type(u"IPropertyBag")})
            .method(5, u"Save", &IInitialize::Save, u"Saves the settings to a property bag.",
                    {in(u"PropertyBag").type(u"IPropertyBag")});
    return table;
}

// A one-member interface that lets a consumer read responses without depending on the whole of
// IIO.
const InterfaceTable<IResponseSource>& dispatch_table(dispatch_tag<IResponseSource>) {
    // Read has the same name and result type as in IIO but is number 1 here and 112 there, so a
    // number looked up on one interface must not be used on the other.
    static const InterfaceTable<IResponseSource> table =
        describe_interface<IResponseSource>(u"IResponseSource", u"IResponseSource Interface")
            .method(1, u"Read", &IResponseSource::Read, u"Reads one complete response.",
                    {out_retval(u"Response").type(u"IResponse")});
    return table;
}

// Describes an outgoing interface, one that the client implements and this side calls. The table
// type is InterfaceTable<IDispatch> because a dispinterface has no slots of its own beyond those
// of IDispatch. The log events table has the same type, so the tag is what keeps the two functions
// apart; C++ cannot overload on return type.
const InterfaceTable<IDispatch>& dispatch_table(dispatch_tag<IIOEvents>) {
    // The IID is passed explicitly, as the IDispatch type could not tell this event interface from
    // another. declare() gets no member pointer, so the kind and the variant type are written out;
    // the status byte travels widened to VT_I4.
    static const InterfaceTable<IDispatch> table =
        describe_dispinterface(u"IIOEvents", IIOEvents::iid, u"IIOEvents Interface")
            .declare(DISPID_IO_EVENT_FIRED, u"IO_Event_Fired", MemberKind::Method,
                     u"A service request arrived; StatusByte is the serial poll's answer.",
                     {in(u"StatusByte", VT_I4)});
    return table;
}

// Tagged with ILogEvents but, like the other event table, typed on IDispatch, because sinks
// receive the message through Invoke and not through a slot of their own.
const InterfaceTable<IDispatch>& dispatch_table(dispatch_tag<ILogEvents>) {
    // Logging travels as VT_I4, with the enumeration named beside it for readers of the type
    // information. Parameter order matters to whoever fires the event: Invoke takes positional
    // arguments last to first, so LogMessage is at index 0, Logging at 1 and Source at 2.
    static const InterfaceTable<IDispatch> table =
        describe_dispinterface(u"ILogEvents", ILogEvents::iid, u"ILogEvents Interface")
            .declare(DISPID_WRITE_LOG, u"WriteLog", MemberKind::Method, u"One log message.",
                     {in(u"Source", VT_BSTR), in(u"Logging", VT_I4).type(u"NvlIO_Logging"),
                      in(u"LogMessage", VT_BSTR)});
    return table;
}

}  // namespace zeta::io
