// Connection points: how an object sends events to the sinks that clients connect.
//
// A server class adds its points through the ConnectionPointContainer mixin:
//
//   class CServer : public Object<CServer, IServer, ConnectionPointContainer> {
//   public:
//       CServer() : log_(add_connection_point(ILogEvents::iid, SinkKind::dispatch)) {}
//       HRESULT Log(const Bstr& text) { return fire_dispatch(log_, 1, LOCALE_USER_DEFAULT, text); }
//   private:
//       ConnectionPoint& log_;
//   };
//
// Lifetime: a connection point is part of its container object. It has no count of
// its own: its AddRef and Release go to the container, so a client that holds a
// point keeps the container alive and GetConnectionPointContainer always has an
// object to return, and no reference cycle exists between the two. The point holds
// one counted reference to each connected sink until Unadvise or the container's
// destruction. A sink that holds its source must Unadvise before it lets go of it,
// or the two keep each other alive.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/automation/idispatch.h"
#include "platform/automation/unknown.h"
#include "platform/automation/variant.h"

namespace zeta::automation {

struct IConnectionPoint;
struct IConnectionPointContainer;

/// One connection as an enumeration reports it: the sink's event interface pointer
/// (IDispatch for dispatch points) and its cookie.
struct CONNECTDATA {
    ComPtr<IUnknown> sink;
    std::uint32_t cookie = 0;
};

/// Enumerates connections. Next fills up to count entries and returns S_OK when it
/// filled all of them, S_FALSE otherwise; fetched may be null only when count is 1.
struct IEnumConnections : IUnknown {
    ZETA_INTERFACE("{B196B287-BAB4-101A-B69C-00AA00341D07}", IUnknown);
    virtual HRESULT Next(std::uint32_t count, CONNECTDATA* out, std::uint32_t* fetched) = 0;
    virtual HRESULT Skip(std::uint32_t count) = 0;  ///< S_FALSE when fewer remained
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** out) = 0;  ///< same list, same position

protected:
    ~IEnumConnections() = default;
};

/// One outgoing interface of an object.
struct IConnectionPoint : IUnknown {
    ZETA_INTERFACE("{B196B286-BAB4-101A-B69C-00AA00341D07}", IUnknown);
    virtual HRESULT GetConnectionInterface(Guid* out) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) = 0;
    /// Connects a sink: E_POINTER for a null sink or cookie, CONNECT_E_CANNOTCONNECT
    /// when the sink does not offer the event interface.
    virtual HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) = 0;
    /// CONNECT_E_NOCONNECTION for a cookie that is not connected.
    virtual HRESULT Unadvise(std::uint32_t cookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** out) = 0;

protected:
    ~IConnectionPoint() = default;
};

/// Enumerates connection points; the same rules as IEnumConnections.
struct IEnumConnectionPoints : IUnknown {
    ZETA_INTERFACE("{B196B285-BAB4-101A-B69C-00AA00341D07}", IUnknown);
    virtual HRESULT Next(std::uint32_t count, IConnectionPoint** out, std::uint32_t* fetched) = 0;
    virtual HRESULT Skip(std::uint32_t count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** out) = 0;

protected:
    ~IEnumConnectionPoints() = default;
};

/// An object with outgoing interfaces.
struct IConnectionPointContainer : IUnknown {
    ZETA_INTERFACE("{B196B284-BAB4-101A-B69C-00AA00341D07}", IUnknown);
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) = 0;
    /// CONNECT_E_NOCONNECTION when the object has no point for riid.
    virtual HRESULT FindConnectionPoint(const Guid& riid, IConnectionPoint** out) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

/// How a point calls its sinks.
enum class SinkKind {
    /// Through the event interface itself (a custom interface): Advise asks the sink
    /// for the event interface only.
    custom,
    /// Through IDispatch::Invoke (a dispatch-only or dual event interface): Advise
    /// asks for the event interface and falls back to the sink's IDispatch.
    dispatch,
};

/// The connection point for one event interface, embedded in its container (see the
/// lifetime note at the top of this header). Not copyable, not movable.
///
/// The list of connections keeps its order. Unadvise leaves its entry empty; Advise
/// fills the first empty entry, else appends, so a sink advised after an Unadvise
/// may be called before sinks advised earlier. Cookies are non-zero and unique among
/// the point's connections; the same sink advised twice has two entries and two
/// cookies. The point guards its list with a mutex and never calls out while holding
/// it, so it may be used from several threads and re-entered from a sink.
class ConnectionPoint final : public IConnectionPoint {
public:
    /// container is the owning object's IConnectionPointContainer; it must outlive the
    /// point, which it does when the point is one of its members.
    ConnectionPoint(IConnectionPointContainer& container, const Guid& event_iid, SinkKind kind);
    virtual ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    // IUnknown: the point's own identity; the count is the container's.
    HRESULT QueryInterface(const Guid& riid, void** out) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;

    // IConnectionPoint
    HRESULT GetConnectionInterface(Guid* out) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override;
    HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) override;
    HRESULT Unadvise(std::uint32_t cookie) override;
    HRESULT EnumConnections(IEnumConnections** out) override;

    const Guid& event_iid() const noexcept { return iid_; }
    SinkKind kind() const noexcept { return kind_; }
    /// Connected sinks (empty entries not counted).
    std::size_t connection_count() const;
    /// The live connections in list order, each holding a counted reference.
    std::vector<CONNECTDATA> connections() const;
    /// True while cookie names a connection of this point.
    bool is_connected(std::uint32_t cookie) const;

    /// Calls f(I*) for each connected sink in list order, skipping empty entries.
    /// Works on a snapshot of counted references, so a sink may Advise or Unadvise
    /// (itself or another) or drop its last reference during the call: a connection
    /// removed during the round is not called after its Unadvise returned on the
    /// firing thread, and one
    /// added during the round is first called in the next round. The container is kept
    /// alive for the round. I must be the event interface, or IDispatch on a dispatch
    /// point; otherwise nothing is called and the result is E_NOINTERFACE. Returns
    /// S_OK, or E_OUTOFMEMORY when no snapshot could be made; what f throws ends the
    /// round and propagates.
    template <class I, class F>
    HRESULT for_each_sink(F&& f) {
        static_assert(interface_derives_from<I, IUnknown>(), "I must be an interface");
        if (!(I::iid == iid_ || (kind_ == SinkKind::dispatch && std::is_same_v<I, IDispatch>))) return E_NOINTERFACE;
        const ComPtr<IConnectionPointContainer> keep_alive(&container_);
        std::vector<CONNECTDATA> round;
        try {
            round = connections();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        for (const CONNECTDATA& c : round)
            if (is_connected(c.cookie)) f(static_cast<I*>(c.sink.get()));
        return S_OK;
    }

private:
    std::uint32_t new_cookie_locked() noexcept;

    IConnectionPointContainer& container_;
    const Guid iid_;
    const SinkKind kind_;
    mutable std::mutex mutex_;
    std::vector<CONNECTDATA> entries_;  // an empty entry has a null sink and cookie 0
    std::uint32_t next_cookie_ = 1;
};

/// Mixin that answers IConnectionPointContainer for a fixed list of points. List it
/// among the interfaces of Object<> (never first) and add the points in the
/// constructor:
///   class C : public Object<C, IMain, ConnectionPointContainer> { ... };
/// The points live as long as the object; enumeration and FindConnectionPoint
/// return them in the order they were added.
class ConnectionPointContainer : public IConnectionPointContainer {
public:
    /// Lets Object<> find IConnectionPointContainer through this class.
    using base_interface = IConnectionPointContainer;

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override;
    HRESULT FindConnectionPoint(const Guid& riid, IConnectionPoint** out) override;

    /// The point for an event interface, or null.
    ConnectionPoint* connection_point(const Guid& event_iid) const noexcept;

protected:
    ConnectionPointContainer() = default;
    virtual ~ConnectionPointContainer();

    /// Adds the point for event_iid; call it from the constructor only (the list is
    /// fixed once clients can see the object). Throws std::bad_alloc, and
    /// HResultError(E_INVALIDARG) when the object already has a point for event_iid.
    ConnectionPoint& add_connection_point(const Guid& event_iid, SinkKind kind);

private:
    std::vector<std::unique_ptr<ConnectionPoint>> points_;
};

/// Invokes member (DISPATCH_METHOD, no named arguments) on every sink of a dispatch
/// point, in list order with the rules of ConnectionPoint::for_each_sink. args are in
/// the member's order (first argument first); each sink gets a fresh copy of them,
/// laid out last argument first in DispParams as automation requires. The sinks'
/// results, exception information and error information are dropped: the thread's
/// pending error information is the same afterwards. Returns S_OK;
/// E_NOINTERFACE for a custom point; E_OUTOFMEMORY when arguments or the snapshot
/// could not be made.
HRESULT fire_dispatch_args(ConnectionPoint& point, DISPID member, LCID lcid, std::span<const Variant> args) noexcept;

/// fire_dispatch_args with the arguments given one by one; each must convert to
/// Variant: fire_dispatch(point, 1, LOCALE_USER_DEFAULT, Bstr(u"src"), 1, Bstr(u"msg")).
template <class... Args>
HRESULT fire_dispatch(ConnectionPoint& point, DISPID member, LCID lcid, Args&&... args) noexcept {
    try {
        const std::array<Variant, sizeof...(Args)> values{Variant(std::forward<Args>(args))...};
        return fire_dispatch_args(point, member, lcid, std::span<const Variant>(values));
    } catch (...) {
        return E_OUTOFMEMORY;  // only the copies of the arguments can fail
    }
}

}  // namespace zeta::automation
