// SRQ and interrupt handlers of sessions, the handler count and the core's
// enable switch, enabling callbacks at the server for one record, the routing
// of callbacks by handle, and the special connections through which a LAN
// interface session hears the service requests of every server.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "lan_drivers/sesscore.h"
#include "lan_drivers/winasync.h"

namespace zeta::lan {

namespace {
// The enable switch is a plain function the core calls without context; it
// reaches every driver instance of the process (one in a loaded module). Plain
// statics without destructors: the core may call the switch until the process
// ends, and the module may be unloaded and loaded again.
constexpr std::size_t kMaxDrivers = 64;
std::mutex g_drivers_mutex;
Driver* g_drivers[kMaxDrivers];

// Holds the driver mutex for a scope. Taking it can fail, so users must check rc first; the
// destructor releases only what was taken. The mutex is recursive, which lets enable_record run
// inside the functions that remove special connections.
struct MutexHold {
    Driver& d;
    int rc;
    explicit MutexHold(Driver& driver) : d(driver), rc(driver.take_mutex()) {}
    ~MutexHold() {
        if (rc == 0) d.release_mutex();
    }
};
}  // namespace

// Adding uses the first free slot, and removing empties it for a later driver.
void register_driver(Driver* d, bool add) {
    std::lock_guard<std::mutex> g(g_drivers_mutex);
    for (auto& slot : g_drivers) {
        if (add && slot == nullptr) {
            slot = d;
            return;
        }
        if (!add && slot == d) slot = nullptr;
    }
}

// The list stays locked during the calls, so a driver being destroyed waits in register_driver
// until the switch is done with it.
void Driver::enable_switch(int enable) {
    std::lock_guard<std::mutex> g(g_drivers_mutex);
    for (Driver* d : g_drivers)
        if (d != nullptr) d->set_delivery(enable != 0);
}

// Wakes wait_delivery so that a callback held back while delivery was off can go on.
void Driver::set_delivery(bool enabled) {
    std::lock_guard<std::mutex> g(delivery_mutex_);
    delivery_ = enabled;
    delivery_cv_.notify_all();
}

// Changes no state: it makes wait_delivery look at its stop flag again. Taking the mutex first
// means the wake cannot fall between that check and the start of the wait.
void Driver::set_delivery_wake() {
    std::lock_guard<std::mutex> g(delivery_mutex_);
    delivery_cv_.notify_all();
}

// Blocks while delivery is off. True means deliver; false means stop was set, which wins even if
// delivery is on.
bool Driver::wait_delivery(const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lk(delivery_mutex_);
    delivery_cv_.wait(lk, [&] { return delivery_ || stop.load(); });
    return !stop.load();
}

void Driver::note_callback_thread(std::thread::id id) {
    std::lock_guard<std::mutex> g(table_mutex_);
    // A thread that ends forgets only itself: a newer service may run already.
    if (id != std::thread::id() || callback_thread_ == std::this_thread::get_id()) callback_thread_ = id;
}

int Driver::handler_count() {
    std::lock_guard<std::recursive_timed_mutex> g(mutex_);
    return handler_count_;
}

// Gives 0 while no callback service is running.
std::uint16_t Driver::callback_port() {
    std::lock_guard<std::recursive_timed_mutex> g(mutex_);
    return callback_ ? callback_->port() : 0;
}

std::size_t Driver::special_count() {
    std::lock_guard<std::recursive_timed_mutex> g(mutex_);
    std::size_t n = 0;
    for (const auto& srv : servers_) n += srv->specials.size();
    return n;
}

// ---- handles --------------------------------------------------------------

std::uint32_t Driver::new_handle() {
    // Unpredictable as well as unique among live records: the callback port listens
    // on every interface, and a handle guessed from a counter would reach a handler.
    static std::mt19937 gen{std::random_device{}()};  // table lock held
    // Drawn again until it is neither 0 nor the key of an entry still in handles_.
    std::uint32_t h = 0;
    do h = static_cast<std::uint32_t>(gen());
    while (h == 0 || handles_.count(h) != 0);
    return h;
}

// Copies the handlers into the handle table, so that dispatch_callback needs only table_mutex_ and
// never waits for a long exchange that holds the driver mutex.
void Driver::publish(LanSession& rec) {
    std::lock_guard<std::mutex> g(table_mutex_);
    auto& t = handles_[rec.handle];
    // A special connection reports under its owner's token, so the handler sees the interface
    // session it was installed on.
    t.session = rec.owner != 0 ? rec.owner : rec.token;
    t.srq = rec.srq_handler;
    t.srq_arg = rec.srq_arg;
    t.intr = rec.intr_handler;
    t.intr_arg = rec.intr_arg;
}

// A callback that still arrives for this handle is then dropped as a bad ID.
void Driver::unpublish(std::uint32_t handle) {
    std::lock_guard<std::mutex> g(table_mutex_);
    handles_.erase(handle);
}

// Returns once no handler of this session is running. Callers first publish the null handler or
// erase the handle, so that no new call can begin after the wait.
void Driver::wait_idle(NvSession token) {
    std::unique_lock<std::mutex> lk(table_mutex_);
    // A handler that removes its own session's handler is not waited for.
    if (callback_thread_ == std::this_thread::get_id()) return;
    in_flight_done_.wait(lk, [&] { return in_flight_ != token; });
}

void Driver::drop_callback(int number, const char* message) {
    ++dropped_;
    report(number, message);
}

// Turns the handle from the server back into a session and calls its handler. The target is copied
// under the table lock, the handler runs with that lock released, and in_flight_ marks the session
// for wait_idle.
void Driver::dispatch_callback(std::uint32_t proc, const CallbackArgs& args) {
    const bool srq = proc == kSrqProcedure;
    if (args.handle.size() != 4) {
        drop_callback(0, srq ? "server returned invalid handle with SRQ"
                             : "server returned invalid handle with interrupt");
        return;
    }
    // The first byte is the highest: 01 02 03 04 gives 0x01020304. The bytes are widened first,
    // since shifting 0x80 or more by 24 as a signed int would run into the sign bit.
    const std::uint32_t handle = (std::uint32_t{args.handle[0]} << 24) | (std::uint32_t{args.handle[1]} << 16) |
                                 (std::uint32_t{args.handle[2]} << 8) | args.handle[3];
    CallbackTarget t;
    {
        std::lock_guard<std::mutex> g(table_mutex_);
        auto it = handles_.find(handle);
        if (it != handles_.end()) {
            t = it->second;
            // Set under the same lock as the lookup. Otherwise wait_idle could return between the
            // two and the old handler would still start.
            in_flight_ = t.session;
        }
    }
    if (t.session == 0) {
        drop_callback(4, "bad ID");
        return;
    }
    // The lock is free here, so the handler may call back into the driver. A known handle without
    // a handler of this kind is passed over and not counted as dropped.
    if (srq && t.srq != nullptr) t.srq(t.session, t.srq_arg);
    if (!srq && t.intr != nullptr) t.intr(t.session, t.intr_arg, args.reason, args.value);
    {
        std::lock_guard<std::mutex> g(table_mutex_);
        in_flight_ = 0;
    }
    in_flight_done_.notify_all();
}

// ---- handler installation ---------------------------------------------------

int Driver::count_handler(bool had, bool has) {
    // Only a change between no handler and some handler counts; replacing one handler by another
    // leaves the number alone. The first handler registers the enable switch with the core, and
    // the last one to go takes it back.
    MutexHold hold(*this);
    if (hold.rc != 0) return hold.rc;
    // The hooks are copied so that hooks_mutex_ is not held while they run.
    NvHooks hooks;
    {
        std::lock_guard<std::mutex> g(hooks_mutex_);
        hooks = hooks_;
    }
    if (has && !had && ++handler_count_ == 1) {
        // Delivery is on unless the state hook says otherwise, so a core without that hook still
        // gets its callbacks.
        int enabled = 1;
        if (hooks.register_hook != nullptr) hooks.register_hook(&Driver::enable_switch, 1);
        if (hooks.state_hook != nullptr) hooks.state_hook(&enabled);
        set_delivery(enabled != 0);
    } else if (!has && had && --handler_count_ == 0) {
        if (hooks.register_hook != nullptr) hooks.register_hook(&Driver::enable_switch, 0);
        set_delivery(false);
    }
    return 0;
}

// Stores and publishes the handler, then brings the server side into line: an instrument session
// sends one enable or disable request, an interface session rebuilds its special connections.
int Driver::set_srq_handler(NvSession token, NvSrqHandler handler, intptr_t arg) {
    auto s = find(token);
    if (!s) return err(LanError::UnknownHandle);
    const bool had = s->srq_handler != nullptr;
    if (int rc = count_handler(had, handler != nullptr); rc != 0) return rc;
    int rc = 0;
    // Special connections carry a copy of the old handler, so they are removed even when a new one
    // replaces it, and are added again below.
    if (s->is_interface_only && had) {
        if (rc = remove_specials_for_intf(*s); rc != 0) report(rc, "lan_remove_intf_srq_conns_for_intf() failed");
    }
    {
        // Under the mutex: the special connections of a new instrument session copy them.
        std::lock_guard<std::recursive_timed_mutex> g(mutex_);
        s->srq_handler = handler;
        s->srq_arg = arg;
    }
    publish(*s);
    // Once removal returns, the old handler is no longer running and the caller may free what arg
    // points to, unless the call came from the handler itself.
    if (handler == nullptr) wait_idle(token);
    if (rc == 0) {
        if (!s->is_interface_only) {
            rc = enable_record(*s, kSrqProcedure, handler != nullptr);
        } else if (handler != nullptr) {
            if (rc = add_specials_for_intf(*s); rc != 0) report(rc, "lan_add_intf_srq_conns_for_intf() failed");
        }
    }
    // Left to the end, because the disable request above still needs the running service for its
    // port.
    stop_callbacks_if_unused();
    return rc;
}

int Driver::set_intr_handler(NvSession token, NvIntrHandler handler, intptr_t arg) {
    auto s = find(token);
    if (!s) return err(LanError::UnknownHandle);
    // Interface sessions accept the call but store nothing, so they never receive interrupts.
    if (s->is_interface_only) return 0;
    const bool had = s->intr_handler != nullptr;
    if (int rc = count_handler(had, handler != nullptr); rc != 0) return rc;
    {
        std::lock_guard<std::recursive_timed_mutex> g(mutex_);
        s->intr_handler = handler;
        s->intr_arg = arg;
    }
    publish(*s);
    if (handler == nullptr) wait_idle(token);
    const int rc = enable_record(*s, kIntrProcedure, handler != nullptr);
    stop_callbacks_if_unused();
    return rc;
}

// ---- the callback service and one record's enable request --------------------

int Driver::start_callbacks() {
    // On failure callback_ stays empty, so the next enable request tries again.
    int rc = 0;
    callback_ = CallbackServer::start(*this, protocol_->callback_program(), &rc);
    return callback_ ? 0 : rc;
}

// Checks the handler count again under the mutex, as another thread may have installed a handler
// since the caller's change.
void Driver::stop_callbacks_if_unused() {
    std::unique_ptr<CallbackServer> gone;
    {
        MutexHold hold(*this);
        if (hold.rc != 0 || handler_count_ != 0 || !callback_) return;
        for (const auto& srv : servers_) protocol_->release_callback(*this, *srv);
        // Moved out under the mutex, so a new service can start while the old one is still being
        // joined.
        gone = std::move(callback_);
    }
    // Joined outside the mutex: a handler running now may still call an entry.
    gone->stop();
}

// Used by the destructor: it stops the service whatever the handler count is, and waits for the
// mutex without a limit so that the step cannot be skipped.
void Driver::shutdown_callbacks() {
    std::unique_ptr<CallbackServer> gone;
    {
        SigPipeGuard no_sigpipe;
        std::lock_guard<std::recursive_timed_mutex> g(mutex_);
        if (!callback_) return;
        for (const auto& srv : servers_) protocol_->release_callback(*this, *srv);
        gone = std::move(callback_);
    }
    gone->stop();
}

// Asks the server to start or stop sending one kind of callback for a record. The callback service
// is started by the first enable. The handle sent along is the one dispatch_callback later looks
// up.
int Driver::enable_record(LanSession& rec, std::uint32_t proc, bool enable) {
    MutexHold hold(*this);
    if (hold.rc != 0) return hold.rc;
    if (!rec.server) return err(LanError::Internal);
    if (!callback_) {
        if (!enable) return 0;  // nothing was ever enabled
        if (int rc = start_callbacks(); rc != 0) {
            report(rc, proc == kSrqProcedure ? "unable to setup callback dispatcher"
                                             : "unable to set up callback dispatcher");
            return rc;
        }
    }
    CallbackRecord r;
    r.host_port = callback_->port();
    r.prog_num = protocol_->callback_program();
    r.proc_num = proc;
    // The address this server already reaches us on, not a name lookup of our own
    // host (which may answer a loopback address a remote server cannot call).
    const auto local = protocol_->local_address(*rec.server);
    if (!local) {
        report(18, "cannot find the local address of the core channel");
        return err(LanError::System);
    }
    r.host_addr = ntohl(*local);
    return protocol_->enable_callback(*this, *rec.server, rec.link_id, enable, r, rec.handle);
}

// ---- special connections ----------------------------------------------------------

int Driver::add_special(LanSession& owner, const std::shared_ptr<LanServer>& srv) {
    // Builds a hidden session with a link of its own to the server. It is kept in srv->specials
    // and not in sessions_, and it does not raise refcount, so it cannot keep a server record in
    // use.
    auto rec = std::make_shared<LanSession>();
    rec->owner = owner.token;
    rec->server = srv;
    rec->host = srv->name;
    rec->srq_handler = owner.srq_handler;
    rec->srq_arg = owner.srq_arg;
    {
        std::lock_guard<std::mutex> g(table_mutex_);
        rec->handle = new_handle();
    }
    LinkInfo link;
    // Links with an empty device name and the process id, where an ordinary open passes 0.
    if (int rc = protocol_->connect(*this, *srv, static_cast<std::int32_t>(::getpid()), "", &link); rc != 0)
        return rc;
    rec->link_id = link.link_id;
    rec->type = link.fields.type;
    rec->kind = link.fields.kind;
    rec->primary = link.fields.primary;
    rec->secondary = link.fields.secondary;
    rec->max_recv_size = link.max_recv_size;
    // Published before the enable request, because a callback may arrive as soon as the server
    // accepts it and would otherwise be dropped.
    publish(*rec);
    // Undoes the publishing and the link, so a failed attempt leaves no trace in the table or at
    // the server.
    if (int rc = enable_record(*rec, kSrqProcedure, true); rc != 0) {
        unpublish(rec->handle);
        protocol_->disconnect(*this, *srv, rec->link_id);
        return rc;
    }
    srv->specials.push_front({rec, owner.token});
    return 0;
}

int Driver::add_specials_for_intf(LanSession& owner) {
    MutexHold hold(*this);
    if (hold.rc != 0) return hold.rc;
    for (const auto& srv : servers_) {
        // A server without instrument sessions is passed over; add_specials_for_device serves it
        // when its first one opens.
        if (srv->instrument_devices <= 0) continue;
        if (int rc = add_special(owner, srv); rc != 0) return rc;
    }
    return 0;
}

int Driver::add_specials_for_device(const std::shared_ptr<LanServer>& srv) {
    // Gathers the interface sessions that have a handler before any request goes out. Relies on
    // connect holding the mutex while sessions_ is walked.
    std::vector<std::shared_ptr<LanSession>> owners;
    for (const auto& s : sessions_)
        if (s->is_interface_only && s->srq_handler != nullptr) owners.push_back(s);
    for (const auto& o : owners)
        if (int rc = add_special(*o, srv); rc != 0) return rc;
    return 0;
}

int Driver::remove_specials_for_intf(LanSession& owner) {
    MutexHold hold(*this);
    if (hold.rc != 0) return hold.rc;
    // Only the first error is kept, and the loop goes on, so trouble with one server does not
    // leave the others connected.
    int first = 0;
    for (const auto& srv : servers_) {
        if (srv->instrument_devices <= 0) continue;
        auto it = std::find_if(srv->specials.begin(), srv->specials.end(),
                               [&](const SpecialConn& c) { return c.owner == owner.token; });
        if (it == srv->specials.end()) {
            report(0, "special conn not found when it should have been");
            if (first == 0) first = err(LanError::Internal);
            continue;
        }
        // The callbacks are disabled before the handle is erased and the link closed, and a failed
        // step does not stop the ones after it.
        int rc = enable_record(*it->conn, kSrqProcedure, false);
        unpublish(it->conn->handle);
        // The disconnect always runs; its result counts only if the disable request succeeded.
        if (int d = protocol_->disconnect(*this, *srv, it->conn->link_id); rc == 0) rc = d;
        srv->specials.erase(it);
        if (first == 0) first = rc;
    }
    return first;
}

// Serves the last instrument session of a server, so it removes the connections of all owners and
// not just one.
int Driver::remove_specials_for_device(LanServer& srv) {
    int first = 0;
    for (auto& c : srv.specials) {
        int rc = enable_record(*c.conn, kSrqProcedure, false);
        unpublish(c.conn->handle);
        if (int d = protocol_->disconnect(*this, srv, c.conn->link_id); rc == 0) rc = d;
        if (first == 0) first = rc;
    }
    // Cleared after the loop and even after errors, since the handles are already gone from the
    // table.
    srv.specials.clear();
    return first;
}

}  // namespace zeta::lan
