// Write, read, lock, unlock, abort and the control dispatcher shared by both builds.
#include <cstring>

#include "lan_drivers/sesscore.h"

namespace zeta::lan {

namespace {
// Runs one protocol exchange under the driver mutex.
template <class F>
int exchange(Driver& d, F&& f) {
    // A mutex that cannot be taken returns its code before f runs, so nothing is sent and there is
    // nothing to release.
    if (int rc = d.take_mutex(); rc != 0) return rc;
    const int rc = f();
    d.release_mutex();
    return rc;
}
}  // namespace

// Sends the buffer in pieces no longer than the server's max_recv_size. Each piece is an exchange
// of its own, so the mutex is free between pieces and other sessions can get in. On failure
// *written holds the bytes of the pieces that went through before.
int Driver::write(NvSession token, std::int32_t flags, std::uint32_t time, const void* data, std::uint32_t length,
                  std::uint32_t* written) {
    // Zeroed before the token is checked, so the early error returns leave a count of 0.
    if (written != nullptr) *written = 0;
    auto s = find(token);
    if (!s) return err(LanError::UnknownHandle);
    if (s->is_interface_only) return err(LanError::NotSupported);
    // Null data is accepted with a length of 0. Such a write still sends one empty request,
    // because 0 is never above max.
    if (written == nullptr || (data == nullptr && length > 0)) return err(LanError::Param);
    if (apply_lan_timeout(&time) != 0) return err(LanError::System);
    auto* p = static_cast<const std::uint8_t*>(data);
    auto& srv = *s->server;
    // A server that names no limit gets the whole buffer in one request.
    const std::uint32_t max = s->max_recv_size == 0 ? length : s->max_recv_size;
    if (length <= max) {
        return exchange(*this, [&] { return protocol_->write(*this, srv, s->link_id, time, flags, p, length, written); });
    }
    // The end flag is taken off here and put back on the last piece alone; left on every piece, it
    // would end the message early at the device.
    const bool end = (flags & NV_FLAG_END) != 0;
    const std::int32_t base = flags & ~NV_FLAG_END;
    while (*written < length) {
        const std::uint32_t rest = length - *written;
        // With max 1000 and length 2500 the pieces are 1000, 1000 and 500, and only the third,
        // where chunk equals rest, carries the end flag.
        const std::uint32_t chunk = rest > max ? max : rest;
        const std::int32_t f = (chunk == rest && end) ? (base | NV_FLAG_END) : base;
        std::uint32_t n = 0;
        int rc = exchange(*this, [&] { return protocol_->write(*this, srv, s->link_id, time, f, p, chunk, &n); });
        // A count above chunk would move p past the data and make the unsigned rest wrap round to
        // a huge value.
        if (rc == 0 && (n == 0 || n > chunk)) rc = err(LanError::Io);  // no progress or a count never sent
        if (rc != 0) return rc;
        *written += n;
        // A server may take less than it was sent: the next round starts at the first byte not
        // taken, and a shortened last piece is sent on with the end flag again.
        p += n;
    }
    return 0;
}

// Repeats read requests until the server gives a reason to stop or the buffer is full. Each
// request is a separate exchange under the mutex.
int Driver::read(NvSession token, std::int32_t flags, std::uint32_t time, std::int32_t term, void* buffer,
                 std::uint32_t length, std::uint32_t* received, std::int32_t* reason) {
    auto s = find(token);
    if (!s) return err(LanError::UnknownHandle);
    if (s->is_interface_only) return err(LanError::NotSupported);
    if (received == nullptr || reason == nullptr || (buffer == nullptr && length > 0)) return err(LanError::Param);
    if (apply_lan_timeout(&time) != 0) return err(LanError::System);
    *reason = 0;
    *received = 0;
    // Nothing can be stored, so the read counts as complete without a request to the server.
    if (length == 0) {
        *reason = NV_REASON_REQCNT;
        return 0;
    }
    auto* p = static_cast<std::uint8_t*>(buffer);
    auto& srv = *s->server;
    int rc = 0;
    while (*reason == 0 && *received < length) {
        std::uint32_t got = 0;
        std::int32_t why = 0;
        const std::uint32_t want = length - *received;
        rc = exchange(*this, [&] {
            return protocol_->read(*this, srv, s->link_id, flags, time, term, p + *received, want, &got, &why);
        });
        // Checked before got is added, so *received never passes length.
        if (rc == 0 && got > want) rc = err(LanError::NoMemory);
        // Bytes from earlier rounds stay counted in *received and *reason stays 0, so the caller
        // can still use what arrived before the error.
        if (rc != 0) break;
        *received += got;
        *reason = why;
        if (got == 0 && why == 0) {
            rc = err(LanError::Io);  // a reply that neither ends nor carries data would loop for ever
            break;
        }
    }
    return rc;
}

// The first lock of a session goes to the server through lock_walk; further ones only raise
// lock_count, and unlock reverses this in the same two stages.
int Driver::lock(NvSession token, std::int32_t flags, std::uint32_t time) {
    auto s = find(token);
    if (!s) return err(LanError::UnknownHandle);
    if (s->is_interface_only) return err(LanError::NotSupported);
    if (apply_lan_timeout(&time) != 0) return err(LanError::System);
    // Nested lock: counted here, from any thread, without a request.
    std::int32_t c = s->lock_count.load();
    // A failed exchange reloads c. If an unlock brings the count to 0 meanwhile, the loop ends and
    // the full path below takes the lock anew.
    while (c > 0)
        if (s->lock_count.compare_exchange_weak(c, c + 1)) return 0;
    if (int rc = take_mutex(); rc != 0) return rc;
    const int rc = lock_walk(*s, flags, time);
    release_mutex();
    return rc;
}

// Waits while another session on the same host holds the device (or the
// gateway interface in front of it), then asks the server. Mutex held.
int Driver::lock_walk(LanSession& self, std::int32_t flags, std::uint32_t time) {
    const auto me = std::this_thread::get_id();
    // A device name such as "gpib0,5" has its interface before the comma, here "gpib0".
    const auto comma = self.device.find(',');
    // The sessions are searched again after each wait, because yet another session may have locked
    // the device in the meantime.
    for (;;) {
        // The shared pointer keeps the blocking session alive during the wait, when the mutex is
        // free and close may take it off the list.
        std::shared_ptr<LanSession> blocker;
        for (const auto& o : sessions_) {
            if (o.get() == &self || o->lock_count <= 0 || o->host != self.host) continue;
            // The same device blocks whichever thread holds the lock; only the interface rule
            // below looks at the owner.
            if (o->device == self.device) {
                blocker = o;
                break;
            }
            // A session on "gpib0,5" also waits for a locked "gpib0", unless this very thread
            // locked that interface.
            if (self.kind == 2 && o->kind == 1 && o->lock_owner != me && comma != std::string::npos &&
                o->device.compare(0, comma, self.device, 0, comma) == 0) {
                blocker = o;
                break;
            }
        }
        if (!blocker) break;
        // Widened to 64 bits before multiplying: 5,000,000 seconds are 5,000,000,000 ms, more than
        // 32 bits hold.
        const auto limit = std::chrono::milliseconds(static_cast<std::uint64_t>(lan_timeout_.load()) * 1000);
        // Adopts the mutex the caller already holds. The wait gives up one level of this recursive
        // mutex, so it must be held just once here, or no other thread could unlock.
        std::unique_lock<std::recursive_timed_mutex> lk(mutex_, std::adopt_lock);
        const bool freed = (limit > std::chrono::hours(24 * 365)
                                ? (lock_event_.wait(lk, [&] { return blocker->lock_free; }), true)
                                : lock_event_.wait_for(lk, limit, [&] { return blocker->lock_free; }));
        // Leaves the mutex locked for the caller, whose release_mutex would otherwise unlock it a
        // second time.
        lk.release();
        if (!freed) return err(LanError::Timeout);
        if (self.lock_count > 0) {  // a nested lock of this session came in while waiting
            ++self.lock_count;
            return 0;
        }
    }
    // A time of 0 goes to the protocol layer as it is; each layer sends it its way.
    const int rc = protocol_->lock(*this, *self.server, self.link_id, flags, time);
    // A refused lock leaves the session state as it was. The count goes up last, since lock reads
    // it without the mutex.
    if (rc == 0) {
        self.lock_free = false;
        self.lock_owner = std::this_thread::get_id();
        ++self.lock_count;
    }
    return rc;
}

// Only the step from 1 to 0 reaches the server; nested unlocks just lower the count.
int Driver::unlock(NvSession token) {
    auto s = find(token);
    if (!s) return err(LanError::UnknownHandle);
    if (s->is_interface_only) return err(LanError::NotSupported);
    std::int32_t c = s->lock_count.load();
    while (c > 1)
        if (s->lock_count.compare_exchange_weak(c, c - 1)) return 0;
    if (c <= 0) return err(LanError::NotLocked);
    if (int rc = take_mutex(); rc != 0) return rc;
    const int rc = protocol_->unlock(*this, *s->server, s->link_id);
    // If the server refuses, the count stays at 1: lock_walk still treats the session as the
    // holder, and a later unlock asks the server again.
    if (rc == 0) {
        --s->lock_count;
        s->lock_free = true;
        // Wakes every waiter, because sessions waiting for different blockers share this one
        // event.
        lock_event_.notify_all();
    } else if (rc == err(LanError::Timeout)) {
        report(15, "unlock timeout, possible client/server lock discrepancy");
    } else {
        report(17, "client/server lock discrepancy");
    }
    release_mutex();
    return rc;
}

// Takes abort_mutex_ and not the driver mutex. forget_server holds the same lock while it destroys
// a server's channels, so that cannot happen in the middle of an abort.
int lan_abort_exchange(Driver& d, LanSession& s) {
    // The abort channel runs beside a blocked core exchange so that it can end it.
    std::lock_guard<std::mutex> g(d.abort_mutex_);
    SigPipeGuard no_sigpipe;
    return d.protocol_->abort(d, *s.server, s.link_id);
}

int Driver::abort(NvSession token) {
    auto s = find(token);
    if (!s) return err(LanError::UnknownHandle);
    // An interface session has no server and so nothing to abort, which counts as success.
    if (s->is_interface_only) return 0;
    return lan_abort_exchange(*this, *s);
}

int Driver::set_intr_cond(NvSession token, std::int32_t cond, std::int32_t value) {
    auto s = find(token);
    if (!s) return err(LanError::UnknownHandle);
    if (s->is_interface_only) return err(LanError::NotSupported);
    return protocol_->set_intr_cond(*this, *s, cond, value);
}

// Handles the common codes here and passes the rest to the protocol layer. Interface sessions have
// no server, so codes that need one are refused for them, while 0x60000 and 0x60001 work on
// nothing else.
int Driver::control(NvSession token, std::int32_t flags, std::uint32_t time, std::int32_t code,
                    std::int32_t data_size, std::int32_t length, void* buffer) {
    auto s = find(token);
    if (!s) return err(LanError::UnknownHandle);
    auto* buf = static_cast<std::uint8_t*>(buffer);
    // Code 0x60001 reads the LAN timeout back, so the step that applies time to it is skipped.
    if (code != 0x60001 && apply_lan_timeout(&time) != 0) return err(LanError::System);
    const bool lan = s->is_interface_only;
    auto generic = [&](GenericOp op) {
        if (lan) return err(LanError::NotSupported);
        return exchange(*this, [&] { return protocol_->generic(*this, *s->server, op, s->link_id, flags, time); });
    };
    // The core passes 4-byte control values in buffers it sizes itself.
    auto need = [&](std::size_t) { return buf != nullptr; };
    switch (code) {
        case 1:
            return generic(GenericOp::Trigger);
        case 3: {
            if (lan) return err(LanError::NotSupported);
            if (buf == nullptr) return err(LanError::Param);
            std::uint8_t stb = 0;
            const int rc = exchange(*this, [&] {
                return protocol_->readstb(*this, *s->server, s->link_id, flags, time, &stb);
            });
            // Stored even when the exchange fails, so the caller must look at the result code
            // before using the byte.
            buf[0] = stb;
            return rc;
        }
        case 4:
            return err(LanError::NotSupported);
        case 10:
            return generic(GenericOp::Local);
        case 11:
            return generic(GenericOp::Remote);
        case 13: {
            if (!need(4)) return err(LanError::Param);
            const std::int32_t v = s->type == NV_LAN_TYPE ? 0 : NV_LAN_TYPE;
            std::memcpy(buf, &v, 4);
            return 0;
        }
        case 0x60000: {
            if (!lan) return err(LanError::NotSupported);
            if (!need(4)) return err(LanError::Param);
            std::int32_t ms = 0;
            // Copied bytewise, as the caller's buffer need not be aligned for a 32-bit value.
            std::memcpy(&ms, buf, 4);
            return set_lan_timeout_ms(ms);
        }
        case 0x60001: {
            if (!lan) return err(LanError::NotSupported);
            if (!need(4)) return err(LanError::Param);
            const std::int32_t v = get_lan_timeout_ms();
            std::memcpy(buf, &v, 4);
            return 0;
        }
        case 0x60002: {
            if (lan) return err(LanError::NotSupported);
            // The closing zero needs room too: a host of 9 characters takes a length of 10.
            // Negative lengths are refused before the cast, which would turn them into huge ones.
            if (buf == nullptr || length < 0 || static_cast<std::size_t>(length) < s->host.size() + 1)
                return err(LanError::Param);
            std::memcpy(buf, s->host.c_str(), s->host.size() + 1);
            return 0;
        }
        default:
            // Interface sessions get here as well, with a null server pointer, so control_specific
            // has to allow for that.
            return protocol_->control_specific(*this, *s, flags, time, code, data_size, length, buf);
    }
}

}  // namespace zeta::lan
