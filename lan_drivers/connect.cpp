// Opening and closing sessions, and the server records they share.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "lan_drivers/sesscore.h"
#include "lan_drivers/winasync.h"

namespace zeta::lan {

namespace {
// A dotted address is the address itself; names go through the thread-safe resolver.
std::optional<std::uint32_t> resolve(const std::string& host) {
    if (auto a = parse_dotted_ipv4(host.c_str())) return a;
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
    // Takes the first answer only. The value stays in network byte order, the form in which server
    // records store and compare it.
    std::uint32_t addr = reinterpret_cast<const sockaddr_in*>(static_cast<const void*>(res->ai_addr))->sin_addr.s_addr;
    freeaddrinfo(res);
    return addr;
}
}  // namespace

// The configuration of the very first open sets the timeouts for the whole driver; later opens do
// not change them here. Called with the mutex held.
void Driver::first_open(const NvConfig* c) {
    if (first_open_done_) return;
    first_open_done_ = true;
    auto ct = parse_number_text(c != nullptr ? c->client_timeout : nullptr);
    // No number or a negative one gives 120, while 0 is kept as 0.
    client_timeout_ = (!ct || *ct < 0) ? 120u : static_cast<std::uint32_t>(std::min<long>(*ct, 2000000));
    auto st = parse_number_text(c != nullptr ? c->server_timeout : nullptr);
    // Here 0 falls back to the default of 25 as well. The cap of 2,000,000 seconds is
    // 2,000,000,000 ms, which still fits the signed 32-bit value that control code 0x60001
    // returns.
    server_timeout_ = (!st || *st <= 0) ? 25u : static_cast<std::uint32_t>(std::min<long>(*st, 2000000));
    explicit_ = infinite_ = false;
    lan_timeout_ = server_timeout_;
    largest_io_ms_ = 0;
    if (auto rl = parse_number_text(c != nullptr ? c->report_level : nullptr)) report_level_ = static_cast<int>(*rl);
}

// Checks the address, connects if a host is given, and only then enters the session in the tables,
// so a failed open never shows up in find. The first open settles the driver timeouts even if its
// address is then refused.
int Driver::open(std::int32_t primary, std::int32_t secondary, std::int32_t protocol, const char* host,
                 const char* device, const NvConfig* config, NvSession* out) {
    if (out == nullptr) return err(LanError::Param);
    *out = 0;
    if (take_mutex() != 0) return err(LanError::Timeout);
    first_open(config);
    release_mutex();
    if (protocol != 0) {
        report(21, "device protocol is none zero, invalid for LAN");
        return err(LanError::BadAddress);
    }
    if (secondary != -1) {
        report(21, "secondary address specified, invalid for LAN");
        return err(LanError::BadAddress);
    }
    if (primary != -1 && primary != -3) {
        report(21, "primary address invalid for LAN");
        return err(LanError::BadAddress);
    }
    auto s = std::make_shared<LanSession>();
    // With neither host nor device the session stands for the LAN interface itself: no connection
    // is made and its server pointer stays null.
    if (host == nullptr && device == nullptr) {
        s->is_interface_only = true;
        s->type = NV_LAN_TYPE;
        s->kind = 1;
        s->unit_word = config != nullptr ? config->unit_word : 0;
    } else {
        // A device without a host is refused. A host without a device is accepted and links with
        // an empty device name.
        if (host == nullptr || *host == '\0') return err(LanError::BadAddress);
        if (device != nullptr && *device == '\0') return err(LanError::BadAddress);
        s->host = host;
        s->device = device != nullptr ? device : "";
        if (int rc = connect(*s, config); rc != 0) {
            report(rc, "unable to setup connections to server");
            return rc;
        }
    }
    if (take_mutex() != 0) {
        if (s->server) close_conn(*s);
        return err(LanError::Timeout);
    }
    {
        // sessions_ changes only with both the driver mutex and table_mutex_ held, here and in
        // close. That is why lock_walk may walk it under the first and find under the second.
        std::lock_guard<std::mutex> g(table_mutex_);
        s->token = ++next_token_;
        s->handle = new_handle();
        handles_[s->handle].session = s->token;
        sessions_.push_front(s);
    }
    release_mutex();
    *out = s->token;
    return 0;
}

// Finds or creates the server record, opens its core channel, makes the link, then opens the abort
// channel. The session is counted in refcount only at the end, so a failure on the way may drop a
// record whose count is still 0 but never one in use by others.
int Driver::connect(LanSession& s, const NvConfig* config) {
    if (take_mutex() != 0) return err(LanError::Timeout);
    struct Release {
        Driver* d;
        ~Release() { d->release_mutex(); }
    } release{this};

    // A server is its address and its port: two servers on one host (gateways or
    // simulators on ports of their own) are two records, never one.
    std::uint16_t port = 0;
    // Numbers outside 1 to 65535 leave the port at 0. It is kept in network byte order, as in the
    // records it is compared with.
    if (auto p = parse_number_text(config != nullptr ? config->server_port : nullptr); p && *p > 0 && *p < 65536)
        port = htons(static_cast<std::uint16_t>(*p));
    std::shared_ptr<LanServer> srv;
    // The record used last is matched by name, which saves a lookup when sessions to one host are
    // opened in a row.
    if (auto last = last_used_.lock(); last && last->name == s.host && last->port == port) srv = last;
    if (!srv) {
        auto addr = resolve(s.host);
        if (!addr) {
            report(2, "bad hostname, gethostbyname() failed");
            return err(LanError::BadHost);
        }
        // Matching by address lets two names of one host share a record and its channels.
        for (const auto& r : servers_)
            if (r->address == *addr && r->port == port) srv = r;
        if (!srv) {
            srv = std::make_shared<LanServer>();
            srv->name = s.host;
            srv->address = *addr;
            srv->port = port;
            servers_.push_front(srv);
        }
    }
    // The open's own limit bounds the connections and the link creation; the channel
    // keeps the LAN timeout for everything after.
    std::uint32_t open_ms = 0;
    if (auto t = parse_number_text(config != nullptr ? config->open_timeout : nullptr); t && *t > 0)
        open_ms = static_cast<std::uint32_t>(std::min<long>(*t, 0x7fffffffL));
    // Clears the limit on every way out, so it cannot affect later connections. srv is declared
    // earlier and so outlives this guard, even after forget_server has taken the record off the
    // list.
    struct Limit {
        LanServer& srv;
        ~Limit() { srv.connect_limit_ms = 0; }
    } limit{*srv};
    srv->connect_limit_ms = open_ms;
    // Rounded up, so that a limit of 1500 ms becomes 2 seconds and one of 200 ms becomes 1, not 0.
    const std::uint32_t open_seconds = (open_ms + 999) / 1000;
    // The shorter limit wins: with a LAN timeout of 25 seconds, an open limit of 1500 ms gives 2
    // and one of 60000 ms gives 25.
    const std::uint32_t link_seconds =
        open_ms != 0 && lan_timeout_ != 0 ? std::min<std::uint32_t>(lan_timeout_, open_seconds) : lan_timeout_.load();
    // The core channel is made once per record and then shared by all its sessions.
    if (srv->core == nullptr) {
        if (int rc = protocol_->create_sync(*this, *srv); rc != 0) {
            if (srv->refcount == 0) forget_server(srv);
            report(rc, "lan_core_createSync() failed");
            return rc;
        }
    }
    if (!protocol_->set_timeout(srv->core, link_seconds)) {
        report(18, "couldn't set LAN timeout via clnt_control");
        if (srv->refcount == 0) forget_server(srv);
        return err(LanError::System);
    }
    LinkInfo link;
    const int linked = protocol_->connect(*this, *srv, 0, s.device, &link);
    // The LAN timeout is put back even after a failed link, because other sessions may be using
    // this channel.
    const bool restored = link_seconds == lan_timeout_ || protocol_->set_timeout(srv->core, lan_timeout_);
    if (linked != 0 || !restored) {
        // The link exists but the channel kept the wrong timeout, so the link is given back before
        // the open fails.
        if (linked == 0) protocol_->disconnect(*this, *srv, link.link_id);
        if (srv->refcount == 0) forget_server(srv);
        if (linked != 0) {
            report(linked, "lan_connect() failed");
            return linked;
        }
        report(18, "couldn't set LAN timeout via clnt_control");
        return err(LanError::System);
    }
    s.link_id = link.link_id;
    s.type = link.fields.type;
    s.kind = link.fields.kind;
    s.primary = link.fields.primary;
    s.secondary = link.fields.secondary;
    s.unit_word = link.unit_word;
    s.max_recv_size = link.max_recv_size;
    srv->abort_port = link.abort_port;
    s.server = srv;
    // Comes after the link because the port of the abort channel is known only from the link
    // reply.
    if (srv->abort == nullptr) {
        int rc = protocol_->create_async(*this, *srv);
        if (rc == 0 && !protocol_->set_timeout(srv->abort, lan_timeout_)) rc = err(LanError::System);
        if (rc != 0) {
            // Give the link back so that a failed open leaves nothing at the server.
            protocol_->disconnect(*this, *srv, s.link_id);
            s.server.reset();
            if (srv->refcount == 0) forget_server(srv);
            report(rc, "lan_core_createAsync() failed");
            return rc;
        }
    }
    ++srv->refcount;
    last_used_ = srv;
    // The count rises only for sessions that meet both conditions, and close_conn lowers it under
    // the same ones. The first such session brings in the special connections.
    if (s.type == NV_LAN_TYPE && s.kind == 2 && ++srv->instrument_devices == 1) {
        // The session itself works without them: report and go on.
        if (int rc = add_specials_for_device(srv); rc != 0) report(rc, "lan_add_intf_srq_conns_for_device() failed");
    }
    return 0;
}

void Driver::forget_server(const std::shared_ptr<LanServer>& srv) {
    // Sessions or callers may still hold the record, so the weak pointer would not expire by
    // itself and connect could pick up a record with destroyed channels.
    if (last_used_.lock() == srv) last_used_.reset();
    {
        std::lock_guard<std::mutex> g(abort_mutex_);
        protocol_->destroy(*srv);
    }
    // The caller's own shared pointer keeps the record alive past its removal, so srv must not
    // refer to an element of this list.
    servers_.remove(srv);
}

// Special connections go first and the link next, as both need the core channel; the channels are
// destroyed only when no session is left.
void Driver::close_conn(LanSession& s) {
    // This copy keeps the record alive after s.server is reset below.
    auto srv = s.server;
    if (!srv) return;
    --srv->refcount;
    if (s.type == NV_LAN_TYPE && s.kind == 2 && --srv->instrument_devices == 0) {
        if (int rc = remove_specials_for_device(*srv); rc != 0)
            report(rc, "lan_remove_intf_srq_conns_for_device() failed");
    }
    if (int rc = protocol_->disconnect(*this, *srv, s.link_id); rc != 0) report(rc, "lan_disconnect() failed");
    if (srv->refcount > 0) return;
    forget_server(srv);
    s.server.reset();
}

// An unknown or already closed token counts as success, so closing twice does no harm.
int Driver::close(NvSession token) {
    auto s = find(token);
    if (!s) return 0;
    // Handlers are removed while the link still exists, since the request that disables callbacks
    // is sent over it.
    set_srq_handler(token, nullptr, 0);
    set_intr_handler(token, nullptr, 0);
    // Closing never fails: wait for the mutex without a limit.
    SigPipeGuard no_sigpipe;
    mutex_.lock();
    if (s->server) close_conn(*s);
    {
        std::lock_guard<std::mutex> g(table_mutex_);
        sessions_.remove(s);
        handles_.erase(s->handle);
    }
    // Frees threads in lock_walk that wait for this session; without it they would sit out their
    // full limit for a session that is gone.
    s->lock_free = true;
    s->lock_count = 0;
    lock_event_.notify_all();
    // Unlocked before wait_idle, because a handler still running may call an entry that needs this
    // mutex.
    mutex_.unlock();
    // No handler of the session runs once it is closed.
    wait_idle(token);
    return 0;
}

// Returns a shared pointer, so a call already under way keeps its session object even if another
// thread closes it.
std::shared_ptr<LanSession> Driver::find(NvSession token) {
    if (token == 0) return nullptr;
    std::lock_guard<std::mutex> g(table_mutex_);
    for (const auto& s : sessions_)
        if (s->token == token) return s;
    return nullptr;
}

std::size_t Driver::session_count() {
    std::lock_guard<std::mutex> g(table_mutex_);
    return sessions_.size();
}

std::size_t Driver::server_count() {
    std::lock_guard<std::recursive_timed_mutex> g(mutex_);
    return servers_.size();
}

// Registered at once, so that the core's enable switch reaches this driver.
Driver::Driver(std::unique_ptr<Protocol> protocol) : protocol_(std::move(protocol)) { register_driver(this, true); }

// The driver first leaves the reach of the enable switch, then the callback service ends, and last
// the channels go, since stopping the service still uses the servers.
Driver::~Driver() {
    register_driver(this, false);
    shutdown_callbacks();
    for (const auto& srv : servers_) protocol_->destroy(*srv);
}

}  // namespace zeta::lan
