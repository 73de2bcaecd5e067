// The I/O manager NvlIOManager (IIOManager) and the table of I/O kinds it routes by.
//
// An I/O kind is one sort of I/O object (GPIB over NI-488.2, LAN, serial, the
// simulated instrument) with the address prefixes it answers for, a connector that
// makes one of its objects connected to an address, and optionally a finder that
// lists its instruments. Kinds register themselves, once per process:
//
//   zeta::io::register_io_kind({u"SIM"}, [](const Bstr& address, IIO** io) { ... connect ... },
//                              [](const Bstr& pattern, std::vector<ComPtr<IIO>>* found) { ... });
//   zeta::io::register_io_library_classes();   // NvlIOManager by class and program identifier
//   ComPtr<IIOManager> m = automation::create<IIOManager>("NvlIOUtils.NvlIOManager");
//   m->CreateIO(Bstr(u"SIM::bench1"), io.put());
//
// CreateIO: the address (surrounding blanks dropped) goes to the kind whose prefix
// begins it, compared without regard to case; the longest such prefix wins, and of
// two kinds with the same prefix the one registered later. An address no kind
// answers for fails with 0x80040500 "Bad Connect String: ...". What the connector
// reports (its HRESULT and error information) is passed on as it is.
//
// FindInstruments: a pattern is printable ASCII without blanks, at most 256
// characters, with '*' (any run) and '?' (one character) as wildcards; anything else
// fails with 0x80040503. The part before the first wildcard selects the kinds: those
// with a prefix that begins with it or that it begins with ("*" selects every kind,
// "GPIB*" and "GPIB0*" the GPIB kind, "COM*" the kind with prefix COM). Each selected
// kind with a finder is asked with the whole pattern, in registration order, and its
// objects are listed in the order it gives them. When a kind fails the others still
// count; only when every selected kind failed does FindInstruments fail, with the
// first failure. A pattern that selects no kind gives an empty list.
//
// The table is process-wide (per binary that links this library) and thread-safe;
// connectors and finders are called without any lock held, possibly on several
// threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "io_contract/errors.h"
#include "io_contract/interfaces.h"
#include "platform/automation/class_factory.h"
#include "platform/automation/object.h"

namespace zeta::io {

/// Makes an I/O object of the kind connected to address (already trimmed). On
/// failure it returns the code and leaves error information; *io stays null.
using IOConnector = std::function<HRESULT(const Bstr& address, IIO** io)>;
/// Appends the kind's instruments that match pattern to *found, each as an I/O
/// object whose Address reads the instrument's address (connected or not, as the
/// kind likes). Failures as for IOConnector.
using IOFinder = std::function<HRESULT(const Bstr& pattern, std::vector<ComPtr<IIO>>* found)>;

struct IOKind {
    /// Address prefixes, compared without regard to case ("GPIB", "TCPIP", "lan[",
    /// "ASRL", "COM", "SIM"); at least one, none empty.
    std::vector<std::u16string> prefixes;
    IOConnector connect;
    /// May be empty: the kind then contributes nothing to FindInstruments.
    IOFinder find;
    /// For listings and messages ("NI-488.2 GPIB"); the first prefix when empty.
    std::u16string name;
};

/// Names one registration.
using IOKindCookie = std::uint32_t;

/// Enters a kind into the table. E_INVALIDARG (with error information) without a
/// connector, without prefixes, or with an empty prefix or one of more than 64
/// characters.
HRESULT register_io_kind(IOKind kind, IOKindCookie* cookie = nullptr) noexcept;
HRESULT register_io_kind(std::initializer_list<std::u16string_view> prefixes, IOConnector connect,
                         IOFinder find = {}, IOKindCookie* cookie = nullptr) noexcept;
/// Removes a registration; S_FALSE when the cookie names none. Calls already under
/// way finish with the kind they started with.
HRESULT unregister_io_kind(IOKindCookie cookie) noexcept;

/// Keeps a kind registered for its lifetime (tests, plug-ins).
class ScopedIOKind {
public:
    explicit ScopedIOKind(IOKind kind) noexcept : hr_(register_io_kind(std::move(kind), &cookie_)) {}
    ~ScopedIOKind() {
        if (automation::succeeded(hr_)) unregister_io_kind(cookie_);
    }
    ScopedIOKind(const ScopedIOKind&) = delete;
    ScopedIOKind& operator=(const ScopedIOKind&) = delete;
    HRESULT result() const noexcept { return hr_; }

private:
    IOKindCookie cookie_ = 0;
    HRESULT hr_;
};

/// The names of the registered kinds, in registration order.
std::vector<std::u16string> registered_io_kinds();

/// What IIOManager CreateIO does, for C++ callers.
HRESULT create_io(const Bstr& address, IIO** io) noexcept;
/// What IIOManager FindInstruments does, as a list.
HRESULT find_instruments(const Bstr& pattern, std::vector<ComPtr<IIO>>* found) noexcept;

/// True when address matches pattern: '*' any run of characters, '?' any one,
/// everything else itself without regard to letter case.
bool address_matches(std::u16string_view pattern, std::u16string_view address) noexcept;

/// A kind whose objects are made by program identifier (for an I/O object that
/// lives in a module, such as "NvlIONI488.GPIB"): the connector creates an object
/// and calls its Connect with the address; the finder creates one object, calls its
/// Find (with "<prefix>*" when the pattern's fixed part is shorter than the prefix,
/// since an I/O object's Find knows only its own interfaces), and lists, for every
/// address found that matches the pattern, a new object connected to it (addresses
/// that do not connect are left out).
IOKind progid_io_kind(std::string progid, std::vector<std::u16string> prefixes, std::u16string name = {});

// ---- the manager object ----

inline constexpr std::string_view kNvlIOManagerProgId = "NvlIOUtils.NvlIOManager.1";
inline constexpr std::string_view kNvlIOManagerVersionIndependentProgId = "NvlIOUtils.NvlIOManager";

/// NvlIOManager: stateless, usable from any thread.
class NvlIOManager final
    : public automation::Object<NvlIOManager, automation::DispatchImpl<IIOManager>, SupportsErrorInfo<IIOManager>> {
public:
    HRESULT CreateIO(const Bstr& address, IIO** io) override;
    HRESULT FindInstruments(const Bstr& pattern, IIOCollection** list) override;
};

/// Class factory creator of NvlIOManager (may be aggregated).
HRESULT create_io_manager(IUnknown* outer, const Guid& riid, void** out) noexcept;

/// Enters the classes of the I/O library (NvlIOManager, Response, Writer,
/// NvlUtilsObject) into this process's local class table, so that they are created
/// by class identifier and program identifier, and publishes the type library
/// NvlIOUtils. Safe to call more than once and from several threads.
HRESULT register_io_library_classes() noexcept;

}  // namespace zeta::io
