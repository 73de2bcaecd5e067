/*
 * Connects event sinks to an object's outgoing interfaces and fires dispatch events at them.
 * Advise puts a sink into a mutex-guarded list and hands back a cookie, and Unadvise uses that
 * cookie to empty the entry. Enumerators and event rounds work on copies of the list, so a sink
 * can connect or disconnect while they run. The container finds its points by interface id in a
 * list that is filled during construction and read without a lock afterwards.
 */
#include "platform/automation/connection_point.h"

#include <algorithm>

#include "platform/automation/error_info.h"
#include "platform/automation/object.h"

namespace zeta::automation {
namespace {

// Hands out one item of an enumeration with its own reference.
void hand_out(const CONNECTDATA& item, CONNECTDATA& out) noexcept { out = item; }
// A raw pointer cannot count for itself, so the reference is added by hand and the receiver must
// release it.
void hand_out(const ComPtr<IConnectionPoint>& item, IConnectionPoint*& out) noexcept {
    out = item.get();
    if (out) out->AddRef();
}

// An enumeration over a list fixed when the enumerator was made; clones share the
// list. Each item holds a counted reference for as long as any enumerator lives.
template <class IEnum, class Item, class Out>
class SnapshotEnum final : public Object<SnapshotEnum<IEnum, Item, Out>, IEnum> {
public:
    using Items = std::vector<Item>;

    // pos must not exceed the list size: Next and Skip subtract it from the size in unsigned
    // arithmetic, which would wrap.
    SnapshotEnum(std::shared_ptr<const Items> items, std::size_t pos) : items_(std::move(items)), pos_(pos) {}

    HRESULT Next(std::uint32_t count, Out* out, std::uint32_t* fetched) override {
        // Set before the checks, so a caller that ignores the error code still reads zero items.
        if (fetched) *fetched = 0;
        if (!out || (count != 1 && !fetched)) return E_POINTER;
        // With 5 items and pos_ at 3, Next(4) hands out 2, moves pos_ to 5 and returns S_FALSE. A
        // count of 0 returns S_OK.
        const std::size_t n = std::min<std::size_t>(count, items_->size() - pos_);
        for (std::size_t i = 0; i < n; ++i) hand_out((*items_)[pos_ + i], out[i]);
        pos_ += n;
        if (fetched) *fetched = static_cast<std::uint32_t>(n);
        return n == count ? S_OK : S_FALSE;
    }
    // Stops at the end instead of running past it: with 3 items and pos_ at 2, Skip(2) leaves pos_
    // at 3 and returns S_FALSE.
    HRESULT Skip(std::uint32_t count) override {
        const std::size_t n = std::min<std::size_t>(count, items_->size() - pos_);
        pos_ += n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        pos_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnum** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        try {
            *out = make_object<SnapshotEnum>(items_, pos_).detach();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    std::shared_ptr<const Items> items_;
    std::size_t pos_;
};

using ConnectionEnum = SnapshotEnum<IEnumConnections, CONNECTDATA, CONNECTDATA>;
using PointEnum = SnapshotEnum<IEnumConnectionPoints, ComPtr<IConnectionPoint>, IConnectionPoint*>;

}  // namespace

ConnectionPoint::ConnectionPoint(IConnectionPointContainer& container, const Guid& event_iid, SinkKind kind)
    : container_(container), iid_(event_iid), kind_(kind) {}

ConnectionPoint::~ConnectionPoint() {
    // Release the sinks outside the lock: a sink's destructor may call back.
    std::vector<CONNECTDATA> dropped;
    {
        std::lock_guard lock(mutex_);
        // The swap neither allocates nor releases anything. The sinks go when dropped leaves the
        // outer scope, after the guard has unlocked.
        dropped.swap(entries_);
    }
}

HRESULT ConnectionPoint::QueryInterface(const Guid& riid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Requests for the container's other interfaces are refused, not forwarded. COM identifies an
    // object by its IUnknown pointer, and the point answers with its own.
    if (riid != IUnknown::iid && riid != IConnectionPoint::iid) return E_NOINTERFACE;
    *out = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
}

std::uint32_t ConnectionPoint::AddRef() { return container_.AddRef(); }
std::uint32_t ConnectionPoint::Release() { return container_.Release(); }

HRESULT ConnectionPoint::GetConnectionInterface(Guid* out) {
    if (!out) return E_POINTER;
    *out = iid_;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
    return copy_out(&container_, out);
}

// The caller must hold mutex_. After cookie 0xFFFFFFFF the counter wraps to 0, which is skipped,
// and 1 is tried next; if an old connection still has 1, the result is 2. Empty entries hold 0 and
// so block no number.
std::uint32_t ConnectionPoint::new_cookie_locked() noexcept {
    // Numbers run on from the last one handed out; 0 and any still in use are skipped
    // once the counter wraps.
    for (;;) {
        const std::uint32_t c = next_cookie_++;
        if (c == 0) continue;
        if (std::none_of(entries_.begin(), entries_.end(), [c](const CONNECTDATA& e) { return e.cookie == c; }))
            return c;
    }
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, std::uint32_t* cookie) {
    // A failed call leaves 0 behind, a value that Unadvise and is_connected treat as no
    // connection.
    if (cookie) *cookie = 0;
    if (!sink || !cookie) return E_POINTER;
    ComPtr<IUnknown> events;
    // The sink is queried before the lock is taken, because its QueryInterface is foreign code
    // that may call back into this point.
    if (failed(sink->QueryInterface(iid_, events.put_void())) || !events) {
        // Starts the fallback from an empty pointer, so the test below judges the second query
        // alone.
        events.reset();
        if (kind_ == SinkKind::dispatch) sink->QueryInterface(IDispatch::iid, events.put_void());
        if (!events) return CONNECT_E_CANNOTCONNECT;
    }
    std::lock_guard lock(mutex_);  // unlocked before events releases a refused reference
    // Reusing an emptied entry keeps the list from growing with repeated Advise and Unadvise. With
    // sinks A, B, C, removing B and then advising D gives A, D, C.
    auto empty = std::find_if(entries_.begin(), entries_.end(), [](const CONNECTDATA& e) { return !e.sink; });
    try {
        // The one allocation comes before the entry is filled, so running out of memory connects
        // nothing. insert returns a valid iterator even when the vector has moved its storage.
        if (empty == entries_.end()) empty = entries_.insert(entries_.end(), CONNECTDATA{});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    empty->cookie = new_cookie_locked();
    empty->sink = std::move(events);
    *cookie = empty->cookie;
    return S_OK;
}

HRESULT ConnectionPoint::Unadvise(std::uint32_t cookie) {
    ComPtr<IUnknown> dropped;  // released after the lock, since its release may call back
    {
        std::lock_guard lock(mutex_);
        // Empty entries hold cookie 0, so a search for 0 could match one and report success for a
        // connection that does not exist.
        auto it = cookie == 0 ? entries_.end()
                              : std::find_if(entries_.begin(), entries_.end(),
                                             [cookie](const CONNECTDATA& e) { return e.cookie == cookie; });
        if (it == entries_.end()) return CONNECT_E_NOCONNECTION;
        // Sink and cookie are cleared under one lock because both mark the entry as free: Advise
        // looks for a null sink, is_connected compares cookies. The entry itself stays, so the
        // others keep their places.
        dropped = std::move(it->sink);
        it->cookie = 0;
    }
    return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    try {
        // connections() locks the mutex itself, so it must be called without the lock: std::mutex
        // is not recursive.
        auto items = std::make_shared<const std::vector<CONNECTDATA>>(connections());
        *out = make_object<ConnectionEnum>(std::move(items), 0).detach();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

std::size_t ConnectionPoint::connection_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const CONNECTDATA& e) { return e.sink != nullptr; }));
}

std::vector<CONNECTDATA> ConnectionPoint::connections() const {
    std::vector<CONNECTDATA> live;
    std::lock_guard lock(mutex_);
    // Room for all entries, empty ones included, limits the work under the lock to one allocation.
    // It may throw std::bad_alloc, which EnumConnections and for_each_sink turn into
    // E_OUTOFMEMORY.
    live.reserve(entries_.size());
    for (const CONNECTDATA& e : entries_)
        if (e.sink) live.push_back(e);
    return live;
}

// for_each_sink asks this before each call, to leave out sinks removed during the round. The
// answer can be outdated once the lock is released if other threads call Unadvise.
bool ConnectionPoint::is_connected(std::uint32_t cookie) const {
    if (cookie == 0) return false;
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [cookie](const CONNECTDATA& e) { return e.cookie == cookie; });
}

ConnectionPointContainer::~ConnectionPointContainer() = default;

HRESULT ConnectionPointContainer::EnumConnectionPoints(IEnumConnectionPoints** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    try {
        auto items = std::make_shared<std::vector<ComPtr<IConnectionPoint>>>();
        items->reserve(points_.size());
        // A point's reference is counted on its container, so a live enumerator keeps the whole
        // object alive.
        for (const auto& p : points_) items->emplace_back(p.get());
        *out = make_object<PointEnum>(std::move(items), 0).detach();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT ConnectionPointContainer::FindConnectionPoint(const Guid& riid, IConnectionPoint** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ConnectionPoint* p = connection_point(riid);
    if (!p) return CONNECT_E_NOCONNECTION;
    return copy_out<IConnectionPoint>(p, out);
}

// The result carries no reference of its own and is valid for as long as the container lives.
ConnectionPoint* ConnectionPointContainer::connection_point(const Guid& event_iid) const noexcept {
    for (const auto& p : points_)
        if (p->event_iid() == event_iid) return p.get();
    return nullptr;
}

ConnectionPoint& ConnectionPointContainer::add_connection_point(const Guid& event_iid, SinkKind kind) {
    if (connection_point(event_iid)) throw HResultError(E_INVALIDARG, "connection point added twice: " + event_iid.to_string());
    // Points are held by pointer so that their addresses stay the same when the vector grows;
    // server classes keep the returned reference as a member.
    points_.push_back(std::make_unique<ConnectionPoint>(*this, event_iid, kind));
    return *points_.back();
}

HRESULT fire_dispatch_args(ConnectionPoint& point, DISPID member, LCID lcid, std::span<const Variant> args) noexcept {
    if (point.kind() != SinkKind::dispatch) return E_NOINTERFACE;
    try {
        // Automation lays positional arguments out last first.
        const std::vector<Variant> reversed(args.rbegin(), args.rend());
        // Kept outside the lambda so that its storage can be reused from one sink to the next.
        std::vector<Variant> working;
        const SavedErrorInfo saved;  // a failing sink must not replace the caller's error information
        return point.for_each_sink<IDispatch>([&](IDispatch* sink) {
            // A sink may write to its arguments, hence the new copy. This line is outside the
            // inner try, so a failed copy ends the round with E_OUTOFMEMORY after earlier sinks
            // have already been called.
            working = reversed;  // every sink sees the arguments as fired
            DispParams params;
            params.rgvarg = working.empty() ? nullptr : working.data();
            params.cArgs = static_cast<std::uint32_t>(working.size());
            // Fresh for each sink, so nothing one sink writes here reaches the next. The code
            // returned by Invoke is ignored, and a failing sink does not stop the round.
            Variant result;
            ExcepInfo excep;
            std::uint32_t arg_err = 0;
            try {
                sink->Invoke(member, GUID_NULL, lcid, DISPATCH_METHOD, &params, &result, &excep, &arg_err);
            } catch (...) {
                // A sink that throws breaks the rules; the others still hear the event.
            }
        });
    } catch (...) {
        return E_OUTOFMEMORY;  // only the snapshot of the sinks or the arguments can fail
    }
}

}  // namespace zeta::automation
