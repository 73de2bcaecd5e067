// The LAN timeout: the RPC time limit set on every channel, grown from the I/O
// times the application asks for unless it was set explicitly or made infinite.
#include "lan_drivers/sesscore.h"

namespace zeta::lan {

bool Driver::apply_timeout_to_all(std::uint32_t seconds) {
    for (const auto& srv : servers_) {
        for (void* client : {srv->core, srv->abort}) {
            if (client != nullptr && !protocol_->set_timeout(client, seconds)) {
                report(0, "couldn't set LAN timeout via clnt_control");
                return false;
            }
        }
    }
    return true;
}

int Driver::apply_lan_timeout(std::uint32_t* time) {
    if (take_mutex() != 0) return err(LanError::System);
    int rc = 0;
    if (!explicit_ && !infinite_) {
        if (*time == 0) {
            if (client_timeout_ == 0) {
                infinite_ = true;
                lan_timeout_ = kInfiniteSeconds;
                if (!apply_timeout_to_all(lan_timeout_)) rc = err(LanError::System);
                release_mutex();
                return rc;
            }
            *time = client_timeout_ * 1000u;
        }
        if (*time > largest_io_ms_) {
            const std::uint64_t secs = (static_cast<std::uint64_t>(*time) + 999) / 1000;
            const std::uint64_t t = server_timeout_ + secs;
            lan_timeout_ = t > kInfiniteSeconds ? kInfiniteSeconds : static_cast<std::uint32_t>(t);
            largest_io_ms_ = static_cast<std::uint32_t>(secs * 1000 > 0xffffffffu ? 0xffffffffu : secs * 1000);
            if (!apply_timeout_to_all(lan_timeout_)) rc = err(LanError::System);
        }
    }
    release_mutex();
    return rc;
}

int Driver::set_lan_timeout_ms(std::int32_t ms) {
    if (ms < 0) return err(LanError::Param);
    std::uint32_t secs = ms == 0 ? kInfiniteSeconds : ms == 1 ? 0u : static_cast<std::uint32_t>((ms + 999LL) / 1000);
    if (take_mutex() != 0) return err(LanError::System);
    explicit_ = true;
    lan_timeout_ = secs;
    const bool ok = apply_timeout_to_all(secs);
    release_mutex();
    return ok ? 0 : err(LanError::System);
}

std::int32_t Driver::get_lan_timeout_ms() {
    const std::uint32_t t = lan_timeout_;
    if (t == 0) return 1;
    if (t == kInfiniteSeconds) return 0;
    const std::uint64_t ms = static_cast<std::uint64_t>(t) * 1000;
    return ms > 0x7fffffffu ? 0x7fffffff : static_cast<std::int32_t>(ms);
}

namespace {
// Every RPC exchange runs under the driver mutex: SIGPIPE is kept from the thread
// from its outermost take to its last release. Static TLS (initial-exec): the
// driver is loaded with dlopen, and the leak checker of the sanitizer builds cannot
// walk the dynamic TLS blocks such a module would otherwise get.
[[gnu::tls_model("initial-exec")]] thread_local int t_mutex_depth = 0;
[[gnu::tls_model("initial-exec")]] thread_local SigPipeGuard::Saved t_sigpipe;
}  // namespace

int Driver::take_mutex() {
    const std::uint32_t t = lan_timeout_;
    const std::uint64_t ms = t == 0 ? 120000 : static_cast<std::uint64_t>(t) * 1000;
    if (ms >= 1000ull * 3600 * 24 * 365)
        mutex_.lock();
    else if (!mutex_.try_lock_for(std::chrono::milliseconds(ms)))
        return err(LanError::Timeout);
    if (t_mutex_depth++ == 0) t_sigpipe = SigPipeGuard::block();
    return 0;
}

void Driver::release_mutex() {
    if (--t_mutex_depth == 0) SigPipeGuard::restore(t_sigpipe);
    mutex_.unlock();
}

}  // namespace zeta::lan
