// Enumerations of the I/O automation contract. Members carry their type's name, as
// the type library NvlIOUtils lists them. Members that take one of these values are
// declared with a 32-bit integer in C++ (callers pass the plain numbers too).
#pragma once

#include <cstdint>

namespace zeta::io {

/// The Logging argument of ILogEvents WriteLog and of log messages in general.
enum NvlIO_Logging : std::int32_t {
    NvlIO_Logging_Info = 0,    ///< a plain message
    NvlIO_Logging_Error = 1,   ///< an error report (what the analyzer server sends)
    NvlIO_Logging_Output = 2,  ///< data sent to the instrument
    NvlIO_Logging_Input = 3,   ///< data received from the instrument
};

/// Service-request notification mechanisms of IIOGpib EnableSRQEvent and
/// DisableSRQEvent (bit values).
enum NvlIO_SRQMechanism : std::int32_t {
    NvlIO_SRQMechanism_Poll = 1,     ///< the client polls (WaitForSRQ, SerialPoll)
    NvlIO_SRQMechanism_IOEvent = 2,  ///< asynchronous: IIOEvents IO_Event_Fired
};

/// Requests of IIOGpib ControlRequest.
enum NvlIO_ControlRequest : std::int32_t {
    NvlIO_ControlRequest_InterfaceClear = 1,
    NvlIO_ControlRequest_EndOfTransfer = 2,  ///< END with the last byte of writes on (value 1) or off (0)
};

/// Requests of IIOGpib StatusRequest.
enum NvlIO_StatusRequest : std::int32_t {
    NvlIO_StatusRequest_REN = 1,                 ///< 1 when the REN line is asserted
    NvlIO_StatusRequest_SRQ = 2,                 ///< 1 when the SRQ line is asserted
    NvlIO_StatusRequest_NDAC = 3,                ///< 1 when the NDAC line is asserted
    NvlIO_StatusRequest_SystemController = 4,    ///< whether the board is system controller
    NvlIO_StatusRequest_ControllerInCharge = 5,  ///< 0x20 or 0
    NvlIO_StatusRequest_Talker = 6,              ///< 8 or 0
    NvlIO_StatusRequest_Listener = 7,            ///< 4 or 0
    NvlIO_StatusRequest_BoardNumber = 8,
    NvlIO_StatusRequest_Reserved = 9,  ///< succeeds without writing a value
};

/// How IResponseFields decodes its items (ItemKind).
enum NvlIO_ItemKind : std::int32_t {
    NvlIO_ItemKind_Fields = 0,        ///< unconfigured: Next gives all fields as a string array
    NvlIO_ItemKind_Long = 2,          ///< each item a number convertible to a 32-bit integer
    NvlIO_ItemKind_Real32Block = 9,   ///< with Option true: Next gives one block of big-endian 4-byte reals
    NvlIO_ItemKind_String = 11,       ///< each item a string (identification fields)
};

/// Parity codes of IIOSerial Parity (the codes of the serial settings controls).
enum NvlIO_Parity : std::int32_t {
    NvlIO_Parity_None = 1,
    NvlIO_Parity_Odd = 2,
    NvlIO_Parity_Even = 3,
};

/// Handshake codes of IIOSerial Handshake (the codes of the serial settings controls,
/// and 1 for none).
enum NvlIO_Handshake : std::int32_t {
    NvlIO_Handshake_None = 1,
    NvlIO_Handshake_XonXoff = 2,
    NvlIO_Handshake_RtsCts = 3,
    NvlIO_Handshake_DtrDsr = 4,
};

}  // namespace zeta::io
