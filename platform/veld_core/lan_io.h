// The LAN I/O object: an I/O object of the I/O contract (IIO with the IIOGpib
// members that map onto driver controls) over one session of a LAN driver, so that
// a LAN instrument or LAN-to-GPIB gateway is used like any other.
//
//   zeta::veld::register_lan_io_classes();     // once per process
//   ComPtr<IIO> io;
//   zeta::io::create_io(Bstr(u"TCPIP0::127.0.0.1,40123::inst0::INSTR"), io.put());
//   io->Query(Variant(u"*IDN?"), &answer);
//
// Addresses (platform/veld_core/lan_address.h): TCPIP[board]::host[,port][::device][::INSTR]
// speaks VXI-11 through nvtcpi31; lan[host[,port]]:device the older LAN RPC protocol
// through nvilan31. The device defaults to inst0; a port names the core channel so
// the port mapper is not asked. Address reads the address as given to Connect.
//
// Behaviour:
// - Timeout (ms, default 2500; 0 no limit; negative values become 1) is the time
//   limit of every driver call, and of Connect's link set-up (the TCP connections and
//   the link creation: a peer that accepts and never answers fails Connect within it).
//   A timeout fails with 0x80040501.
// - Output sends one message with END on its last byte and the write terminator
//   (line feed by default, -1 none) appended. Read gathers one response in
//   BufferSize pieces up to END, or up to the read terminator when one is set
//   (the server stops at it). Once an answer's definite-length block header has
//   arrived, the rest of the block is asked for in large reads (up to 8 MiB each) into
//   the response's own storage. ReadBytes reads once, up to *count bytes, and stops at
//   END or the read terminator as Read does.
// - ILanDeviceLock (below) takes and gives back the instrument's device lock.
// - Clear, Trigger, SerialPoll, GoToLocal (control "local"), RemoteEnable (control
//   "remote") and LocalLockout (remote, then the local lockout control) go to the
//   driver's control entry. The bus and board members of IIOGpib fail with E_NOTIMPL
//   "Not supported on a LAN connection.".
// - Service requests: WaitForSRQ(timeout ms, 0 no limit) installs the session's SRQ
//   handler (once per connection), serial-polls, and while the status byte's request
//   bit (0x40) is clear waits for the driver's callback and polls again; it hands
//   back the status byte that has the bit, or fails with 0x80040501 "No SRQ's
//   detected, timeout occurred!"; Close ends the wait. EnableSRQEvent(1) installs the
//   handler now (and on every later Connect), DisableSRQEvent(1) removes it;
//   mechanism 2 (IO_Event_Fired) is refused. DrainServiceRequests polls while the
//   device keeps the request bit set (at most 64 polls).
// - Failures of the driver are NVLIO_E_FAILED (timeouts NVLIO_E_TIMEOUT) with the
//   description "<what> failed: <driver error text> (LAN driver error <number>)"
//   ("Read failed: timeout (LAN driver error 15)"); a Connect that the driver
//   refuses says "Could not open instrument. <text> (LAN driver error <number>)", an
//   address that does not parse "Bad Connect String: <why>".
// - CheckAddress answers true only when a link to the address opens (it is closed
//   again at once).
// - Close (the initializer's) or Connect from another thread ends an exchange that
//   is waiting, through the driver's abort entry.
// - The initializer persists LogInterface, InstanceName, BufferSize, ReadTerminator,
//   Timeout, WriteTerminator and Address; Initialize connects to that Address.
// - Find (closed object) and the kind's finder list the instruments the registered
//   finders give (register_lan_finder; the simulator registers the one over its
//   daemons' announcements), then what the registered searches of the network find
//   (register_lan_search; lan_discovery.h), each address once; the objects the
//   kind's finder gives connect on their first exchange.
//
// The driver is loaded by name ("nvtcpi31" or "nvilan31", see Driver::load) on the
// first Connect of its protocol; ZETA_LAN_IO_DRIVER names one driver (or a path) for
// every address. The session's configuration is
// CoreConfig::from_environment().
//
// Thread-safe: any thread may call an object; exchanges are serialised per object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io_contract/interfaces.h"
#include "platform/automation/class_factory.h"

namespace zeta::veld {

inline constexpr automation::CLSID CLSID_LanIO = automation::Guid::literal("{1ED1D9AE-5A76-409B-99C5-64C4803E70CF}");
inline constexpr std::string_view kLanIOProgId = "NvlIOLan.LAN.1";
inline constexpr std::string_view kLanIOVersionIndependentProgId = "NvlIOLan.LAN";
/// The interface type the object reports.
inline constexpr std::u16string_view kLanInterfaceType = u"TCPIP";
/// The message of the IIOGpib members a LAN connection has no use for.
inline constexpr std::u16string_view kMsgNotOnLan = u"Not supported on a LAN connection.";
/// EnableSRQEvent and DisableSRQEvent: the asynchronous mechanism, and a mechanism that is none.
inline constexpr std::u16string_view kMsgAsyncSRQ =
    u"This LAN I/O Server does not currently support the asynchronous event Mechanism for SRQ's.";
inline constexpr std::u16string_view kMsgAsyncSRQDisable = u"Currently IO_Event_Fired Mechanism not supported for SRQ's.";
inline constexpr std::u16string_view kMsgBadSRQMechanism = u"Invalid SRQ Event Mechanism";
/// DrainServiceRequests: the device still requests service after many polls.
inline constexpr std::u16string_view kMsgServiceRequestsGoOn =
    u"The device keeps requesting service; its status byte did not clear.";

/// The device lock of the instrument a LAN I/O object is connected to (VXI-11
/// device_lock, with the driver's lock emulation inside the process): while this
/// object's link holds it, other clients' exchanges with the instrument wait for it
/// or fail. Locks nest; a lock still held when the connection closes goes with it.
struct ILanDeviceLock : automation::IUnknown {
    ZETA_INTERFACE("{6C1B0E55-3A8E-4F0B-9D0E-2B7F61C4A9D3}", automation::IUnknown);
    /// Takes the lock, waiting up to timeout_ms (0: no limit) while another client
    /// holds it. Still held by another: NVLIO_E_TIMEOUT with kMsgHeldByAnotherClient
    /// in the description; S_FALSE (nothing held) when the server or the driver has
    /// no device locks; other failures as the object's exchanges report them.
    virtual automation::HRESULT Lock(std::int32_t timeout_ms) = 0;
    /// Gives one level of the lock back; S_FALSE when none is held.
    virtual automation::HRESULT Unlock() = 0;

protected:
    ~ILanDeviceLock() = default;
};
/// What a lock that another client keeps says.
inline constexpr std::u16string_view kMsgHeldByAnotherClient = u"another client holds the instrument";

/// Class factory creator of the LAN I/O object (not aggregatable) and its class entry.
automation::HRESULT create_lan_io(automation::IUnknown* outer, const automation::Guid& riid, void** out) noexcept;
inline constexpr automation::ClassEntry kLanIOClass{CLSID_LanIO,
                                                    create_lan_io,
                                                    kLanIOProgId,
                                                    kLanIOVersionIndependentProgId,
                                                    "NvlIOLan LAN Instrument I/O Class",
                                                    automation::ThreadingModel::Both};

/// Enters the I/O library's classes and the LAN I/O object's class in this
/// process's local class table (created by class or program identifier, as the
/// analyzer server's Connect(address, progid) does), and the kind {"TCPIP", "lan["}
/// in the I/O manager's table, so that CreateIO and FindInstruments reach it.
/// Idempotent and thread-safe; returns the first failure, with error information.
automation::HRESULT register_lan_io_classes() noexcept;

/// A source of LAN instruments that no search of the network finds (the simulated
/// analyzers this user's processes serve on loopback): the addresses it knows now.
/// What it throws, Find reports as its own failure.
using LanFinder = std::vector<std::string> (*)();

/// Adds a finder that Find and the kind's finder ask, after those added before it.
/// Idempotent for one finder and thread-safe; E_POINTER for a null finder.
automation::HRESULT register_lan_finder(LanFinder finder) noexcept;

/// A search of the network for LAN instruments (discovery): the addresses it finds
/// for a Find pattern ("TCPIP*", "*", ...); it may take its time limit and leave out
/// patterns its addresses cannot match. What it throws, Find reports.
using LanSearch = std::vector<std::string> (*)(std::u16string_view pattern);

/// Adds a search that Find and the kind's finder run after the finders. Idempotent
/// for one search and thread-safe; E_POINTER for a null search.
automation::HRESULT register_lan_search(LanSearch search) noexcept;

/// True when text is an address the LAN I/O object takes.
bool is_lan_io_address(std::string_view text) noexcept;

/// A new LAN I/O object connected to address; null with the failure in *hr (and
/// thread error information) when it cannot be made or connected.
automation::ComPtr<io::IIO> connect_lan_io(std::string_view address, automation::HRESULT* hr = nullptr) noexcept;

}  // namespace zeta::veld
