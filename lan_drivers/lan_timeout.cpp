// The LAN timeout: the RPC time limit set on every channel, grown from the I/O
// times the application asks for unless it was set explicitly or made infinite.
#include "lan_drivers/sesscore.h"

#include <chrono>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define ZETA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZETA_THREAD_SANITIZER 1
#endif
#endif
#ifndef ZETA_THREAD_SANITIZER
#define ZETA_THREAD_SANITIZER 0
#endif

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

// Every RPC exchange runs under the driver mutex. SIGPIPE needs no care here: the
// driver's RPC clients write with MSG_NOSIGNAL.
int Driver::take_mutex() {
    const std::uint32_t t = lan_timeout_;
    const std::uint64_t ms = t == 0 ? 120000 : static_cast<std::uint64_t>(t) * 1000;
    if (ms >= 1000ull * 3600 * 24 * 365)
        mutex_.lock();
    else {
#if ZETA_THREAD_SANITIZER
        // ThreadSanitizer does not intercept the timed lock (pthread_mutex_clocklock) and
        // would take every exchange for a race: the same wait from try_lock, which it sees.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!mutex_.try_lock()) {
            if (std::chrono::steady_clock::now() >= deadline) return err(LanError::Timeout);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
#else
        if (!mutex_.try_lock_for(std::chrono::milliseconds(ms))) return err(LanError::Timeout);
#endif
    }
    return 0;
}

void Driver::release_mutex() { mutex_.unlock(); }

}  // namespace zeta::lan
