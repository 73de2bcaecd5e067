// The I/O automation contract: the interfaces that every I/O object offers and every
// client of instrument I/O calls, with their interface identifiers and members in
// slot order, and the member tables (dispatch identifiers, help contexts) that
// IDispatch and the type library NvlIOUtils are answered from.
//
// Conventions of every member: the result is an HRESULT, and a failure leaves thread
// error information (io_contract/errors.h has the helper I/O objects use). Strings
// are Bstr; Booleans are VARIANT_BOOL (-1 true, 0 false); a terminator is a 16-bit
// character code or -1 for none; times are milliseconds. Out parameters are filled
// only on success unless a member says otherwise.
//
// An implementation lists DispatchImpl<I> in its Object<> for each dual interface:
//   class CGpib : public Object<CGpib, DispatchImpl<IIOGpib>, IResponseSource,
//                               SupportsErrorInfo<IIO, IIOGpib>> { ... };
// IIOGpib answers for IIO and IComponentInfo too (they are its bases).
#pragma once

#include <cstdint>

#include "platform/automation/enum_variant.h"
#include "io_contract/enums.h"
#include "platform/automation/bstr.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/property_bag.h"
#include "platform/automation/variant.h"

namespace zeta::io {

using automation::Bstr;
using automation::ComPtr;
using automation::DISPID;
using automation::Guid;
using automation::HRESULT;
using automation::IDispatch;
using automation::IUnknown;
using automation::SafeArray;
using automation::Variant;
using automation::VARIANT_BOOL;

struct IIO;
struct IInitialize;
struct IResponse;
struct IResponseFields;
struct IWrite;
struct IIOCollection;

// ---- the I/O object ----

/// Texts that describe a component, and its logging switch. Dispatch identifiers 1 to 6.
struct IComponentInfo : IDispatch {
    ZETA_INTERFACE("{AFF8D8FC-CE0D-11D3-98BB-00108301CB39}", IDispatch);

    virtual HRESULT get_ComponentManufacturer(Bstr* value) = 0;  ///< 1
    virtual HRESULT get_ComponentDescription(Bstr* value) = 0;   ///< 2
    virtual HRESULT get_ComponentVersion(Bstr* value) = 0;       ///< 3
    /// 4: program identifier of the component's own class.
    virtual HRESULT get_ComponentProgID(Bstr* value) = 0;
    /// 5: true starts log messages under InstanceName, false stops them.
    virtual HRESULT put_LogInterface(VARIANT_BOOL value) = 0;
    virtual HRESULT get_LogInterface(VARIANT_BOOL* value) = 0;
    /// 6: the name under which the component logs.
    virtual HRESULT get_InstanceName(Bstr* value) = 0;
    virtual HRESULT put_InstanceName(const Bstr& value) = 0;

protected:
    ~IComponentInfo() = default;
};

/// One connection to one instrument address: string, block and byte I/O.
/// Dispatch identifiers 101 to 120 (see interface_tables.cpp); members that need a
/// connection fail with "Must connect to a device before attempting I/O." without one.
struct IIO : IComponentInfo {
    ZETA_INTERFACE("{AFF8D8EE-CE0D-11D3-98BB-00108301CB39}", IComponentInfo);

    /// 101: *supported is true when this kind of object can open the address; leaves
    /// no connection open.
    virtual HRESULT CheckAddress(const Bstr& address, VARIANT_BOOL* supported) = 0;
    /// 102: device clear.
    virtual HRESULT Clear() = 0;
    /// 103: opens the connection (an empty or missing value: from the object's own
    /// settings); an open connection is closed first.
    virtual HRESULT Connect(const Variant& address) = 0;
    /// 104: the address of the current connection.
    virtual HRESULT get_Address(Bstr* value) = 0;
    /// 105, 106: not used; answered with E_NOTIMPL.
    virtual HRESULT Unused105() = 0;
    virtual HRESULT Unused106() = 0;
    /// 107: reads one response and converts it by format ("K", "R4BE", "I1", ...).
    virtual HRESULT Enter(Variant* result, const Bstr& format) = 0;
    /// 108: addresses answering on the interfaces the pattern names; the object must
    /// be closed. *addresses is a zero-based array of strings, untouched when none.
    virtual HRESULT Find(const Bstr& pattern, std::int32_t* count, SafeArray* addresses) = 0;
    /// 109: the initializer of this object.
    virtual HRESULT get_Initializer(IInitialize** value) = 0;
    /// 110: kind of I/O interface ("GPIB", "ASRL", "TCPIP", "SIM").
    virtual HRESULT get_InterfaceType(Bstr* value) = 0;
    /// 111: sends one message (a string command, terminated).
    virtual HRESULT Output(const Variant& data) = 0;
    /// 112: reads one complete response.
    virtual HRESULT Read(IResponse** response) = 0;
    /// 113: read chunk size in bytes.
    virtual HRESULT get_BufferSize(std::int32_t* value) = 0;
    virtual HRESULT put_BufferSize(std::int32_t value) = 0;
    /// 114: raw read of up to *count bytes into the caller's byte array; *count
    /// returns the number stored.
    virtual HRESULT ReadBytes(std::int32_t* count, SafeArray* buffer) = 0;
    /// 115: read terminator character or -1.
    virtual HRESULT get_ReadTerminator(std::int16_t* value) = 0;
    virtual HRESULT put_ReadTerminator(std::int16_t value) = 0;
    /// 120: Output of the command, then a string read (format "K").
    virtual HRESULT Query(const Variant& command, Variant* result) = 0;
    /// 116: I/O timeout in ms (get may return the value in force after rounding).
    virtual HRESULT get_Timeout(std::int32_t* value) = 0;
    virtual HRESULT put_Timeout(std::int32_t value) = 0;
    /// 117: a new message builder bound to this object.
    virtual HRESULT get_Writer(IWrite** value) = 0;
    /// 118: raw write of count bytes of the array; a negative count fails with
    /// "Negative Length is invalid.".
    virtual HRESULT WriteBytes(std::int32_t count, SafeArray* buffer) = 0;
    /// 119: write terminator character or -1.
    virtual HRESULT get_WriteTerminator(std::int16_t* value) = 0;
    virtual HRESULT put_WriteTerminator(std::int16_t value) = 0;

protected:
    ~IIO() = default;
};

/// The GPIB extension of IIO; the default interface of a GPIB I/O object.
/// Dispatch identifiers 201 to 227 in slot order. The UnusedNNN members are not
/// used by anybody and are answered with E_NOTIMPL "Not Implemented" whatever
/// their arguments.
struct IIOGpib : IIO {
    ZETA_INTERFACE("{AFF8D8EF-CE0D-11D3-98BB-00108301CB39}", IIO);

    virtual HRESULT get_ATN(VARIANT_BOOL* value) = 0;  ///< 201
    virtual HRESULT put_ATN(VARIANT_BOOL value) = 0;   ///< 201, not used
    /// 202: when true, Output and Query fail with 0x80040502 if the event status bit
    /// of the status byte is set after the write.
    virtual HRESULT get_AutoCheckErrors(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_AutoCheckErrors(VARIANT_BOOL value) = 0;
    /// 203: put fails while connected.
    virtual HRESULT get_BoardNumber(std::int16_t* value) = 0;
    virtual HRESULT put_BoardNumber(std::int16_t value) = 0;
    /// 204: triggers the devices of an array of addresses ended by -1; empty: one
    /// trigger without an address list.
    virtual HRESULT TriggerAddresses(const Variant& addresses) = 0;
    virtual HRESULT Unused205(const Variant& a1, const Variant& a2, const Variant& a3, const Variant& a4,
                              const Variant& a5, const Variant& a6) = 0;
    /// 206: switches a service-request notification mechanism off (NvlIO_SRQMechanism).
    virtual HRESULT DisableSRQEvent(std::int32_t mechanism) = 0;
    virtual HRESULT Unused207() = 0;
    /// 208: serial-polls while the device keeps requesting service.
    virtual HRESULT DrainServiceRequests() = 0;
    virtual HRESULT Unused209(const Variant& a1, const Variant& a2, const Variant& a3, const Variant& a4,
                              const Variant& a5, const Variant& a6) = 0;
    /// 210: switches a service-request notification mechanism on.
    virtual HRESULT EnableSRQEvent(std::int32_t mechanism) = 0;
    virtual HRESULT Unused211() = 0;
    /// 212: NvlIO_ControlRequest (1 interface clear, 2 END on writes = value).
    virtual HRESULT ControlRequest(std::int32_t request, std::int32_t value) = 0;
    /// 213: NvlIO_StatusRequest 1 to 9; *value is left untouched for request 9.
    virtual HRESULT StatusRequest(std::int32_t request, std::int32_t* value) = 0;
    virtual HRESULT Unused214() = 0;
    /// 215: returns the instrument to local (front-panel) control.
    virtual HRESULT GoToLocal() = 0;
    /// 216: remote enable, then local lockout.
    virtual HRESULT LocalLockout() = 0;
    /// 217: passes controller-in-charge to address.
    virtual HRESULT PassControl(std::int32_t address) = 0;
    /// 218: put fails while connected.
    virtual HRESULT get_PrimaryAddress(std::int16_t* value) = 0;
    virtual HRESULT put_PrimaryAddress(std::int16_t value) = 0;
    /// 219: asserts remote enable.
    virtual HRESULT RemoteEnable() = 0;
    /// 220: get: the device's remote state; put: asserts or releases remote enable.
    virtual HRESULT get_RemoteState(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_RemoteState(VARIANT_BOOL value) = 0;
    /// 221: put fails while connected.
    virtual HRESULT get_SecondaryAddress(std::int16_t* value) = 0;
    virtual HRESULT put_SecondaryAddress(std::int16_t value) = 0;
    /// 222: sends count bus command bytes of a byte array.
    virtual HRESULT SendCommand(const Variant& bytes, std::int32_t count) = 0;
    /// 223: serial poll.
    virtual HRESULT SerialPoll(std::uint8_t* status) = 0;
    /// 224: 1 to 3.
    virtual HRESULT get_T1Delay(std::int32_t* value) = 0;
    virtual HRESULT put_T1Delay(std::int32_t value) = 0;
    /// 225: triggers the connected device.
    virtual HRESULT Trigger() = 0;
    virtual HRESULT Unused226(const Variant& a1, const Variant& a2, const Variant& a3) = 0;
    /// 227: waits up to timeout ms for a service request, then serial-polls;
    /// 0x80040501 "No SRQ's detected, timeout occurred!" when none came.
    virtual HRESULT WaitForSRQ(std::int32_t timeout, std::uint8_t* status) = 0;

protected:
    ~IIOGpib() = default;
};

/// The serial (RS-232) extension of IIO. Dispatch identifiers 301 to 309.
/// Handshake, DTRState and RTSState are the three settings that govern the
/// handshake lines: putting 1, 0, 0 into them (no handshake, DTR low, RTS low)
/// drops the lines.
struct IIOSerial : IIO {
    ZETA_INTERFACE("{AFF8D8F0-CE0D-11D3-98BB-00108301CB39}", IIO);

    virtual HRESULT get_BaudRate(std::int32_t* value) = 0;  ///< 301: bit/s
    virtual HRESULT put_BaudRate(std::int32_t value) = 0;
    virtual HRESULT get_Parity(std::int32_t* value) = 0;  ///< 302: NvlIO_Parity
    virtual HRESULT put_Parity(std::int32_t value) = 0;
    virtual HRESULT get_DataBits(std::int32_t* value) = 0;  ///< 303: 5 to 8
    virtual HRESULT put_DataBits(std::int32_t value) = 0;
    virtual HRESULT get_StopBits(std::int32_t* value) = 0;  ///< 304: 1 or 2
    virtual HRESULT put_StopBits(std::int32_t value) = 0;
    virtual HRESULT get_Handshake(std::int32_t* value) = 0;  ///< 305: NvlIO_Handshake
    virtual HRESULT put_Handshake(std::int32_t value) = 0;
    virtual HRESULT get_DTRState(std::int32_t* value) = 0;  ///< 306: 1 asserted, 0 not
    virtual HRESULT put_DTRState(std::int32_t value) = 0;
    virtual HRESULT get_RTSState(std::int32_t* value) = 0;  ///< 307: 1 asserted, 0 not
    virtual HRESULT put_RTSState(std::int32_t value) = 0;
    virtual HRESULT get_CTSState(std::int32_t* value) = 0;  ///< 308: input line, 1 asserted
    virtual HRESULT get_DSRState(std::int32_t* value) = 0;  ///< 309: input line, 1 asserted

protected:
    ~IIOSerial() = default;
};

/// The initializer of an I/O object (IIO Initializer). Dispatch identifiers 1 to 5.
struct IInitialize : IDispatch {
    ZETA_INTERFACE("{AFF8D8FD-CE0D-11D3-98BB-00108301CB39}", IDispatch);

    /// 1: closes the owner's connection (stops its logging first); no error when
    /// nothing is open.
    virtual HRESULT Close() = 0;
    /// 2: a two-dimensional VARIANT array (lower bounds 0) of (name, value) rows, one
    /// per persisted property.
    virtual HRESULT Properties(Variant* value) = 0;
    /// 3: connects the owner to the address built from its own settings.
    virtual HRESULT Initialize() = 0;
    /// 4, 5: the owner's settings from and to a property bag.
    virtual HRESULT Load(automation::IPropertyBag* bag) = 0;
    virtual HRESULT Save(automation::IPropertyBag* bag) = 0;

protected:
    ~IInitialize() = default;
};

/// One operation after IUnknown: a response exactly as IIO Read gives it. An
/// object answering both shares one Read override for the two.
struct IResponseSource : IUnknown {
    ZETA_INTERFACE("{AFF8D901-CE0D-11D3-98BB-00108301CB39}", IUnknown);

    virtual HRESULT Read(IResponse** response) = 0;

protected:
    ~IResponseSource() = default;
};

// ---- outgoing interfaces ----

/// The default event interface of I/O objects (dispatch only). Its one member
/// IO_Event_Fired (dispatch identifier 1, StatusByte long) belongs to the
/// asynchronous service-request mechanism NvlIO_SRQMechanism_IOEvent. A sink
/// implements IDispatch and receives the member through Invoke.
struct IIOEvents : IDispatch {
    ZETA_INTERFACE("{AFF8D8F4-CE0D-11D3-98BB-00108301CB39}", IDispatch);

protected:
    ~IIOEvents() = default;
};

/// Log messages (dispatch only): WriteLog, dispatch identifier 1, with Source
/// (BSTR), Logging (long, NvlIO_Logging) and LogMessage (BSTR), invoked as a method.
struct ILogEvents : IDispatch {
    ZETA_INTERFACE("{AFF8D8FE-CE0D-11D3-98BB-00108301CB39}", IDispatch);

protected:
    ~ILogEvents() = default;
};

inline constexpr DISPID DISPID_IO_EVENT_FIRED = 1;
inline constexpr DISPID DISPID_WRITE_LOG = 1;

// ---- the I/O library's objects ----

/// The manager NvlIOManager: I/O objects by address. Dispatch identifiers 1, 2.
struct IIOManager : IDispatch {
    ZETA_INTERFACE("{AFF8D8F8-CE0D-11D3-98BB-00108301CB39}", IDispatch);

    /// 1: an I/O object already connected to address.
    virtual HRESULT CreateIO(const Bstr& address, IIO** io) = 0;
    /// 2: the I/O objects found for a pattern ("GPIB*", "COM*", "*").
    virtual HRESULT FindInstruments(const Bstr& pattern, IIOCollection** list) = 0;

protected:
    ~IIOManager() = default;
};

/// An enumerable collection of I/O objects: Count (1), Item (DISPID_VALUE, from 1),
/// _NewEnum (DISPID_NEWENUM, an IEnumVARIANT of the items as VT_DISPATCH).
struct IIOCollection : IDispatch {
    ZETA_INTERFACE("{AFF8D8F7-CE0D-11D3-98BB-00108301CB39}", IDispatch);

    virtual HRESULT get_Count(std::int32_t* value) = 0;
    /// A position from 1 (any value convertible to a number), or an item's Address.
    virtual HRESULT get_Item(const Variant& index, IIO** item) = 0;
    virtual HRESULT get__NewEnum(IUnknown** enumerator) = 0;

protected:
    ~IIOCollection() = default;
};

/// One instrument response. Value (1), Fields (2), SetData (3; C++ only).
struct IResponse : IDispatch {
    ZETA_INTERFACE("{AFF8D8EC-CE0D-11D3-98BB-00108301CB39}", IDispatch);

    /// The whole response as a BSTR of its text as received (may end with the
    /// terminator).
    virtual HRESULT get_Value(Variant* value) = 0;
    /// A new parser over the response.
    virtual HRESULT get_Fields(IResponseFields** value) = 0;
    /// Fills the object with raw response bytes (used by the I/O object that
    /// creates it). Not automation-compatible: described as restricted in the table
    /// and not callable through IDispatch.
    virtual HRESULT SetData(const std::uint8_t* data, std::int32_t length) = 0;

protected:
    ~IResponse() = default;
};

/// A parser over one response. Dispatch identifiers 1 to 7: Next, Item, Separator,
/// Count, ItemKind (NvlIO_ItemKind), Option, Skip.
struct IResponseFields : IDispatch {
    ZETA_INTERFACE("{AFF8D8EB-CE0D-11D3-98BB-00108301CB39}", IDispatch);

    /// 1: the next item (unconfigured: all comma-separated fields as a zero-based
    /// string array).
    virtual HRESULT Next(Variant* value) = 0;
    /// 2: field number index (zero-based).
    virtual HRESULT get_Item(std::int32_t index, Variant* value) = 0;
    /// 3: the field separator.
    virtual HRESULT put_Separator(const Bstr& value) = 0;
    virtual HRESULT get_Separator(Bstr* value) = 0;
    /// 4: the number of fields.
    virtual HRESULT get_Count(std::int32_t* value) = 0;
    /// 5: how items are decoded (NvlIO_ItemKind).
    virtual HRESULT put_ItemKind(std::int32_t value) = 0;
    virtual HRESULT get_ItemKind(std::int32_t* value) = 0;
    /// 6: kind-specific option (with NvlIO_ItemKind_Real32Block: blocks by Next).
    virtual HRESULT put_Option(VARIANT_BOOL value) = 0;
    virtual HRESULT get_Option(VARIANT_BOOL* value) = 0;
    /// 7: steps over one separator (the ";" between blocks).
    virtual HRESULT Skip() = 0;

protected:
    ~IResponseFields() = default;
};

/// A message builder bound to one I/O object (one message per builder). Dispatch
/// identifiers 1 to 8; Attach is slot 14 of the interface (counting from
/// QueryInterface as 0), where the I/O objects expect it.
struct IWrite : IDispatch {
    ZETA_INTERFACE("{AFF8D8ED-CE0D-11D3-98BB-00108301CB39}", IDispatch);

    /// 1: appends text; end true completes the message with the terminator and sends it.
    virtual HRESULT WriteString(const Bstr& text, VARIANT_BOOL end) = 0;
    /// 2: appends one blank and the text form of a number (flag 1: the form the
    /// analyzer server uses) without completing the message.
    virtual HRESULT WriteValue(std::int32_t flag, const Variant& value) = 0;
    /// 3: appends a value and completes the message.
    virtual HRESULT WriteLast(const Variant& value) = 0;
    /// 4: drops the text collected so far without sending it.
    virtual HRESULT Clear() = 0;
    /// 5: the text collected so far.
    virtual HRESULT get_Message(Bstr* value) = 0;
    /// 6: the length of that text in characters.
    virtual HRESULT get_Length(std::int32_t* value) = 0;
    /// 7: the I/O object the builder is bound to (null when none).
    virtual HRESULT get_IO(IIO** value) = 0;
    /// 8: binds the builder to an I/O object.
    virtual HRESULT Attach(IIO* io) = 0;

protected:
    ~IWrite() = default;
};

/// The formatting and logging service NvlUtilsObject. Dispatch identifiers 1 to 4.
struct IIOUtility : IDispatch {
    ZETA_INTERFACE("{AFF8D8F9-CE0D-11D3-98BB-00108301CB39}", IDispatch);

    /// 1: formats data (string or byte array) and writes it through io's WriteBytes.
    virtual HRESULT OutputData(IIO* io, const Variant& data) = 0;
    /// 2: reads a response through io's Read and converts it by format.
    virtual HRESULT EnterData(IIO* io, Variant* result, const Bstr& format) = 0;
    /// 3: starts logging for io under instance_name; *cookie names the registration.
    virtual HRESULT RegisterLog(IIO* io, const Bstr& instance_name, std::int32_t* cookie) = 0;
    /// 4: stops it.
    virtual HRESULT UnregisterLog(std::int32_t cookie) = 0;

protected:
    ~IIOUtility() = default;
};

// ---- member tables ----

using automation::dispatch_tag;
using automation::InterfaceTable;

const InterfaceTable<IComponentInfo>& dispatch_table(dispatch_tag<IComponentInfo>);
const InterfaceTable<IIO>& dispatch_table(dispatch_tag<IIO>);
const InterfaceTable<IIOGpib>& dispatch_table(dispatch_tag<IIOGpib>);
const InterfaceTable<IIOSerial>& dispatch_table(dispatch_tag<IIOSerial>);
const InterfaceTable<IInitialize>& dispatch_table(dispatch_tag<IInitialize>);
const InterfaceTable<IResponseSource>& dispatch_table(dispatch_tag<IResponseSource>);
/// Dispatch-only: the members are described, not bound.
const InterfaceTable<IDispatch>& dispatch_table(dispatch_tag<IIOEvents>);
const InterfaceTable<IDispatch>& dispatch_table(dispatch_tag<ILogEvents>);
const InterfaceTable<IIOManager>& dispatch_table(dispatch_tag<IIOManager>);
const InterfaceTable<IIOCollection>& dispatch_table(dispatch_tag<IIOCollection>);
const InterfaceTable<IResponse>& dispatch_table(dispatch_tag<IResponse>);
const InterfaceTable<IResponseFields>& dispatch_table(dispatch_tag<IResponseFields>);
const InterfaceTable<IWrite>& dispatch_table(dispatch_tag<IWrite>);
const InterfaceTable<IIOUtility>& dispatch_table(dispatch_tag<IIOUtility>);

/// One persisted property of a GPIB I/O object: its property-bag name, dispatch
/// identifier and type.
struct PersistedProperty {
    std::u16string_view name;
    DISPID dispid;
    automation::VARTYPE vt;
};

/// The persisted properties of a GPIB I/O object in the order they are saved and
/// loaded (and listed by IInitialize Properties).
inline constexpr PersistedProperty kGpibPersistedProperties[] = {
    {u"LogInterface", 5, automation::VT_BOOL},      {u"InstanceName", 6, automation::VT_BSTR},
    {u"BufferSize", 113, automation::VT_I4},        {u"ReadTerminator", 115, automation::VT_I2},
    {u"Timeout", 116, automation::VT_I4},           {u"WriteTerminator", 119, automation::VT_I2},
    {u"AutoCheckErrors", 202, automation::VT_BOOL}, {u"BoardNumber", 203, automation::VT_I2},
    {u"PrimaryAddress", 218, automation::VT_I2},    {u"SecondaryAddress", 221, automation::VT_I2},
    {u"T1Delay", 224, automation::VT_I4},
};

}  // namespace zeta::io
