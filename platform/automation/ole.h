// Embedding: the interfaces through which a control lives inside a container (a
// worksheet, a document) and finds it again, plus byte streams and stream
// persistence.
//
//   control (IOleObject) --GetClientSite--> site (IOleClientSite)
//        site --GetContainer--> container (IOleContainer), which the office hosts
//        answer with their workbook or document interface as well
//   site as IOleControlSite / IOleInPlaceSite --GetWindowContext--> frame (IOleWindow)
//        frame --GetWindow--> the host window's token
//
// The interface identifiers are the published ones, because callers ask for them by
// number. Window "handles" are 32-bit tokens of our own: a host hands out a token
// for each of its frame windows and looks it up among its live windows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/automation/idispatch.h"
#include "platform/automation/property_bag.h"
#include "platform/automation/unknown.h"

namespace zeta::automation {

/// A host window token (the 32-bit window handle of a host frame). 0 is no window.
using WindowToken = std::uint32_t;

// ---- streams ----

/// Where Seek counts from.
enum class StreamSeek : std::uint32_t { set = 0, current = 1, end = 2 };

/// A sequential byte stream with a position.
struct IStream : IUnknown {
    ZETA_INTERFACE("{0000000C-0000-0000-C000-000000000046}", IUnknown);
    /// Reads up to size bytes at the position; *read (may be null) gets the count.
    /// Reading at the end is S_OK with 0 bytes.
    virtual HRESULT Read(void* buffer, std::uint32_t size, std::uint32_t* read) = 0;
    /// Writes size bytes at the position, growing the stream as needed.
    virtual HRESULT Write(const void* buffer, std::uint32_t size, std::uint32_t* written) = 0;
    /// Moves the position; *new_position may be null. A position before the start
    /// fails with E_INVALIDARG (STG_E_INVALIDFUNCTION in the original).
    virtual HRESULT Seek(std::int64_t offset, StreamSeek origin, std::uint64_t* new_position) = 0;
    /// Cuts or grows (with zeros) the stream to size bytes.
    virtual HRESULT SetSize(std::uint64_t size) = 0;
    /// The stream's size in bytes.
    virtual HRESULT Stat(std::uint64_t* size) = 0;

protected:
    ~IStream() = default;
};

/// A new growable stream in memory holding a copy of initial, positioned at its
/// start (what CreateStreamOnHGlobal gives).
HRESULT create_memory_stream(std::span<const std::uint8_t> initial, IStream** out) noexcept;
ComPtr<IStream> make_memory_stream(std::span<const std::uint8_t> initial = {});
/// Every byte of a stream, from its start, whatever its position (the position is
/// left at the end). Throws HResultError when the stream fails.
std::vector<std::uint8_t> read_whole_stream(IStream* stream);

/// Objects that save their state into and load it from a stream.
struct IPersistStreamInit : IPersist {
    ZETA_INTERFACE("{7FD52380-4E07-101B-AE2D-08002B2EC713}", IPersist);
    /// S_OK when changed since the last save, S_FALSE otherwise.
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(IStream* stream) = 0;
    virtual HRESULT Save(IStream* stream, bool clear_dirty) = 0;
    virtual HRESULT GetSizeMax(std::uint64_t* size) = 0;
    virtual HRESULT InitNew() = 0;

protected:
    ~IPersistStreamInit() = default;
};

// ---- windows ----

/// Something with a window.
struct IOleWindow : IUnknown {
    ZETA_INTERFACE("{00000114-0000-0000-C000-000000000046}", IUnknown);
    virtual HRESULT GetWindow(WindowToken* out) = 0;

protected:
    ~IOleWindow() = default;
};

/// The host's frame window in which a control is active.
struct IOleInPlaceFrame : IOleWindow {
    ZETA_INTERFACE("{00000116-0000-0000-C000-000000000046}", IOleWindow);

protected:
    ~IOleInPlaceFrame() = default;
};

// ---- containers, sites and embedded objects ----

/// The object that holds embedded objects. The office hosts' containers also answer
/// their workbook or document interface, which is how a control finds its file.
struct IOleContainer : IUnknown {
    ZETA_INTERFACE("{0000011B-0000-0000-C000-000000000046}", IUnknown);
    /// Keeps the container running (true) or lets it go (false) while an embedded
    /// object needs it.
    virtual HRESULT LockContainer(bool lock) = 0;

protected:
    ~IOleContainer() = default;
};

/// What a container gives each embedded object: its place in the container.
struct IOleClientSite : IUnknown {
    ZETA_INTERFACE("{00000118-0000-0000-C000-000000000046}", IUnknown);
    /// The container holding the site; E_NOINTERFACE when the site has none (left
    /// in no file).
    virtual HRESULT GetContainer(IOleContainer** out) = 0;
    /// Asks the container to save the object now (the object's state changed).
    virtual HRESULT SaveObject() = 0;

protected:
    ~IOleClientSite() = default;
};

/// A control's site: the extended control the container wraps around it.
struct IOleControlSite : IUnknown {
    ZETA_INTERFACE("{B196B289-BAB4-101A-B69C-00AA00341D07}", IUnknown);
    /// The container's object that stands for the control (the worksheet's OLE
    /// object item, the document's shape).
    virtual HRESULT GetExtendedControl(IDispatch** out) = 0;

protected:
    ~IOleControlSite() = default;
};

/// A site in which the object can be active in place, inside the host's window.
struct IOleInPlaceSite : IOleWindow {
    ZETA_INTERFACE("{00000119-0000-0000-C000-000000000046}", IOleWindow);
    /// The frame window in which the object is active.
    virtual HRESULT GetWindowContext(IOleInPlaceFrame** frame) = 0;

protected:
    ~IOleInPlaceSite() = default;
};

/// Closing options of IOleObject::Close.
inline constexpr std::uint32_t OLECLOSE_SAVEIFDIRTY = 0;
inline constexpr std::uint32_t OLECLOSE_NOSAVE = 1;

/// An embedded object, seen by its container.
struct IOleObject : IUnknown {
    ZETA_INTERFACE("{00000112-0000-0000-C000-000000000046}", IUnknown);
    /// Gives the object its site (null takes it away: the object is being removed).
    virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
    /// The site given last; S_OK with null when there is none.
    virtual HRESULT GetClientSite(IOleClientSite** out) = 0;
    /// Leaves the running state; the object lets go of its site.
    virtual HRESULT Close(std::uint32_t save_option) = 0;

protected:
    ~IOleObject() = default;
};

}  // namespace zeta::automation
