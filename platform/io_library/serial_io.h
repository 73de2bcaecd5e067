// The serial I/O object: an I/O object of the I/O contract (IIOSerial) over an
// RS-232 line driven through termios, so that an analyzer on a serial port is used
// like any other.
//
//   zeta::io::register_serial_io_classes();     // once per process
//   ComPtr<IIO> io;
//   zeta::io::create_io(Bstr(u"ASRL1::INSTR"), io.put());
//   io->Query(Variant(u"*IDN?"), &answer);
//
// Addresses: ASRL<n>[::INSTR] and COM<n> (n from 1 to 256; ASRL1 is /dev/ttyS0), and
// ASRL/dev/<path>[::INSTR] for any other terminal device (/dev/ttyUSB0, /dev/pts/3).
// A path must lie under /dev/ (after following links), have no "." or ".." parts and
// open as a terminal; anything else is "Bad Connect String: ..." or "Could not open
// instrument. ...". The port is held exclusively (TIOCEXCL) while open.
//
// Behaviour:
// - Line settings (defaults 9600 baud, 8 data bits, no parity, 1 stop bit, no
//   handshake, DTR and RTS asserted) may be put before Connect and apply at Connect;
//   put while open they apply at once. Baud rates other than the standard ones, data
//   bits outside 5-8, stop bits other than 1 or 2, unknown parity codes and the
//   DTR/DSR handshake (termios has none) fail with E_INVALIDARG and keep the value.
// - DTRState/RTSState drive the lines (TIOCMBIS/TIOCMBIC), CTSState/DSRState read
//   them (TIOCMGET). A device without modem lines (a pseudo terminal) fails those
//   members while open with NVLIO_E_FAILED; at Connect the line states are applied
//   where the device has them.
// - Timeout (ms, default 2500; 0 no limit; negative values become 1) bounds every
//   read and write; a timeout fails with NVLIO_E_TIMEOUT. Read gathers bytes up to
//   and including the read terminator (default line feed; -1 none) or BufferSize
//   bytes; bytes after the terminator wait for the next read. ReadBytes waits for
//   the first byte and returns what is there, up to *count and the terminator.
//   WriteBytes appends the write terminator (line feed; -1 none).
// - Clear flushes both queues (tcflush). Close (the initializer's) or Connect from
//   another thread ends a read or write that waits.
// - Find (closed object) and the kind's finder list the serial devices present
//   (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM* that open as terminals or are busy) as
//   ASRL addresses (COM addresses for a COM pattern) matching the pattern; the
//   finder's objects carry the address and connect on Connect().
// - The initializer persists LogInterface, InstanceName, BufferSize, ReadTerminator,
//   Timeout, WriteTerminator, BaudRate, Parity, DataBits, StopBits, Handshake,
//   DTRState, RTSState and Address; Initialize connects to that Address.
//
// Thread-safe: any thread may call an object; exchanges are serialised per object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "io_contract/interfaces.h"
#include "platform/automation/class_factory.h"

namespace zeta::io {

inline constexpr automation::CLSID CLSID_SerialIO =
    automation::Guid::literal("{5C0E2B7A-91D4-4F3B-A6E8-2D7F10B3C945}");
inline constexpr std::string_view kSerialIOProgId = "NvlIOUtils.Serial.1";
inline constexpr std::string_view kSerialIOVersionIndependentProgId = "NvlIOUtils.Serial";
/// The interface type the object reports.
inline constexpr std::u16string_view kSerialInterfaceType = u"ASRL";

/// Class factory creator of the serial I/O object (not aggregatable) and its class entry.
automation::HRESULT create_serial_io(automation::IUnknown* outer, const automation::Guid& riid,
                                     void** out) noexcept;
inline constexpr automation::ClassEntry kSerialIOClass{CLSID_SerialIO,
                                                       create_serial_io,
                                                       kSerialIOProgId,
                                                       kSerialIOVersionIndependentProgId,
                                                       "NvlIOUtils Serial Instrument I/O Class",
                                                       automation::ThreadingModel::Both};

/// Enters the I/O library's classes and the serial I/O class in this process's
/// local class table, and the kind {"ASRL", "COM"} in the I/O manager's table.
/// Idempotent and thread-safe; returns the first failure, with error information.
automation::HRESULT register_serial_io_classes() noexcept;

/// The device path an address names ("ASRL2::INSTR" gives "/dev/ttyS1"), or nothing
/// with *why when it is not a serial address of the safe form. Does not touch the
/// device.
std::optional<std::string> serial_device_path(std::u16string_view address, std::string* why = nullptr);

}  // namespace zeta::io
