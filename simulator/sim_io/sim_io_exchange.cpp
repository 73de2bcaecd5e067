// The simulated-instrument I/O object: reads, writes, formatted I/O through the
// utility object, and device control.
#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/io_library/log_sink.h"
#include "simulator/sim_io/sim_io_object.h"

namespace zeta::sim::detail {

namespace {

// A negative timeout passes through unchanged, so it ends up as unlimited as 0 does; 2500 stays
// 2500 ms.
std::chrono::milliseconds wait_limit(std::int32_t timeout_ms) {
    // 0 is "no limit", which the instrument spells as a negative wait.
    return std::chrono::milliseconds(timeout_ms == 0 ? -1 : timeout_ms);
}

// Turns the terminator setting into the byte that ends a read. A negative setting gives nullopt,
// so no byte value ends the read early.
std::optional<std::uint8_t> term_char(std::int16_t terminator) {
    if (terminator < 0) return std::nullopt;
    // Only the low byte counts: 10 gives a line feed, and so does 266.
    return static_cast<std::uint8_t>(terminator & 0xFF);
}

}  // namespace

// ---- exchanges ----

HRESULT CSimIO::write_message(Link& link, const std::string& text, const io::IOSettings&) {
    // The copy is made before the lock is taken, so a long message does not hold up another
    // exchange while it is built.
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // One exchange runs at a time on this object. The flags are tested after the lock is won,
    // because the link may have been aborted or lost during the wait.
    std::lock_guard exchange(exchange_mutex_);
    if (link.abort) return errors_.io_failed(IIO::iid, io::kMsgAborted, help::kWriteBytes);
    if (link.lost) return errors_.io_failed(IIO::iid, kMsgLost, help::kWriteBytes);
    bool ren;
    {
        // mutex_ is taken inside exchange_mutex_ here. Code that holds mutex_ must not go on to
        // wait for exchange_mutex_, or the two can deadlock.
        std::lock_guard lock(mutex_);
        ren = remote_enable_;
    }
    // Addressed to listen with remote enable asserted, a device goes remote.
    if (ren && !link.instrument->remote()) link.instrument->set_remote(true);
    link.instrument->write(bytes, true);
    return S_OK;
}

// Collects one whole message in pieces until the instrument signals the end or the terminator
// arrives. Whatever came in before a failure is still handed to the caller along with the error
// code.
HRESULT CSimIO::read_message(Link& link, const io::IOSettings& s, std::string* out) {
    // A buffer size of 0 or below becomes 1, so each read asks for at least one byte.
    const std::size_t piece = static_cast<std::size_t>(std::max<std::int32_t>(s.buffer_size, 1));
    const std::optional<std::uint8_t> term = term_char(s.read_terminator);
    std::vector<std::uint8_t> data;
    HRESULT hr = S_OK;
    std::u16string_view why;
    // Records a failure; the failing code also ends the loop through its condition.
    const auto stop = [&](HRESULT code, std::u16string_view text) {
        hr = code;
        why = text;
    };
    {
        std::lock_guard exchange(exchange_mutex_);
        while (succeeded(hr)) {
            if (link.lost) {
                stop(io::NVLIO_E_FAILED, kMsgLost);
                break;
            }
            // Every piece gets the full timeout, so the limit applies to each read and not to the
            // message. With 2500 ms and three pieces the call may wait up to about 7.5 s.
            ReadResult r = link.instrument->read(piece, term, wait_limit(s.timeout_ms), &link.abort);
            data.insert(data.end(), r.data.begin(), r.data.end());
            // A break inside the switch leaves only the switch, so success needs this flag to
            // leave the loop.
            bool done = false;
            switch (r.status) {
                case ReadResult::Status::ok:
                    if (r.end || r.term_char) done = true;
                    else if (r.data.empty()) stop(io::NVLIO_E_TIMEOUT, io::kMsgTimeout);  // no progress: as a timeout
                    break;
                case ReadResult::Status::timeout:
                    stop(io::NVLIO_E_TIMEOUT, io::kMsgTimeout);
                    break;
                case ReadResult::Status::aborted:
                    stop(io::NVLIO_E_FAILED, io::kMsgAborted);
                    break;
                case ReadResult::Status::closed:  // the instrument dropped the connection
                    lose(link);
                    stop(io::NVLIO_E_FAILED, kMsgLost);
                    break;
            }
            if (done) break;
        }
    }
    out->assign(data.begin(), data.end());
    if (succeeded(hr)) return S_OK;
    log(io::NvlIO_Logging_Error, fmt::format("read failed after {} bytes: {}", data.size(), narrow(why)));
    return errors_.fail(hr, IIO::iid, why, help::kRead);
}

// Makes a single read into the caller's buffer, without the loop of read_message. Data and count
// are filled in before the status is looked at, so a timeout, abort or lost connection still
// delivers the bytes that arrived.
HRESULT CSimIO::read_bytes(Link& link, const io::IOSettings& s, std::span<std::uint8_t> target, std::int32_t* count) {
    const std::size_t n = target.size();
    std::unique_lock exchange(exchange_mutex_);
    if (link.lost) return errors_.io_failed(IIO::iid, kMsgLost, help::kReadBytes);
    ReadResult r = link.instrument->read(n, term_char(s.read_terminator), wait_limit(s.timeout_ms), &link.abort);
    // The result is local from here on, so another exchange may start while it is copied out.
    exchange.unlock();

    // Keeps the copy within the caller's buffer whatever length the instrument returned.
    const std::size_t got = std::min(r.data.size(), n);
    std::copy_n(r.data.begin(), got, target.begin());
    // A short read ends with a zero byte that counts, as with a GPIB driver.
    if (got < n) {
        // With room for 10 bytes and 4 received, the zero goes to index 4 and the count is 5. A
        // full buffer gets no zero and the count is 10.
        target[got] = 0;
        *count = static_cast<std::int32_t>(got + 1);
    } else {
        *count = static_cast<std::int32_t>(n);
    }
    if (r.status == ReadResult::Status::closed) {
        lose(link);
        return errors_.io_failed(IIO::iid, kMsgLost, help::kReadBytes);
    }
    if (r.status == ReadResult::Status::timeout)
        return errors_.fail(io::NVLIO_E_TIMEOUT, IIO::iid, io::kMsgTimeout, help::kReadBytes);
    if (r.status == ReadResult::Status::aborted) return errors_.io_failed(IIO::iid, io::kMsgAborted, help::kReadBytes);
    return S_OK;
}

// ---- device control ----

HRESULT CSimIO::Clear() {
    // This shared pointer keeps the link and its instrument alive for the whole call, even if
    // Close drops the object's own pointer meanwhile. The other control methods rely on the same
    // thing.
    std::shared_ptr<Link> link = open_link(IIO::iid, help::kClear);
    if (!link) return io::NVLIO_E_FAILED;
    link->instrument->device_clear();
    log(io::NvlIO_Logging_Info, "device clear");
    return S_OK;
}

// Leaves remote_enable_ as it is, so if that is set the next write_message puts the device back
// into remote.
HRESULT CSimIO::GoToLocal() {
    std::shared_ptr<Link> link = open_link(IIOGpib::iid, help::kGoToLocal);
    if (!link) return io::NVLIO_E_FAILED;
    link->instrument->set_remote(false);  // local lockout, if set, stays as on a bus
    return S_OK;
}

HRESULT CSimIO::RemoteEnable() {
    std::shared_ptr<Link> link = open_link(IIOGpib::iid, help::kRemoteEnable);
    if (!link) return io::NVLIO_E_FAILED;
    {
        // The lock covers only the flag and is released before the instrument is called.
        std::lock_guard lock(mutex_);
        remote_enable_ = true;
    }
    link->instrument->set_remote(true);
    return S_OK;
}

// Asserts remote enable and goes remote before setting the lockout. Of the methods here, only
// put_RemoteState with a false value takes the lockout back.
HRESULT CSimIO::LocalLockout() {
    std::shared_ptr<Link> link = open_link(IIOGpib::iid, help::kLocalLockout);
    if (!link) return io::NVLIO_E_FAILED;
    {
        std::lock_guard lock(mutex_);
        remote_enable_ = true;
    }
    link->instrument->set_remote(true);
    link->instrument->set_local_lockout(true);
    return S_OK;
}

HRESULT CSimIO::get_RemoteState(VARIANT_BOOL* value) {
    // Tested before the connection, so a null pointer gives E_POINTER even on a closed object.
    if (!value) return E_POINTER;
    std::shared_ptr<Link> link = open_link(IIOGpib::iid, help::kRemoteState);
    if (!link) return io::NVLIO_E_FAILED;
    *value = link->instrument->remote() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CSimIO::put_RemoteState(VARIANT_BOOL value) {
    std::shared_ptr<Link> link = open_link(IIOGpib::iid, help::kRemoteState);
    if (!link) return io::NVLIO_E_FAILED;
    // Any nonzero value counts as on, not just VARIANT_TRUE.
    const bool on = value != VARIANT_FALSE;
    {
        std::lock_guard lock(mutex_);
        remote_enable_ = on;
    }
    link->instrument->set_remote(on);
    // Releasing remote enable returns the device to local and ends a lockout.
    if (!on) link->instrument->set_local_lockout(false);
    return S_OK;
}

HRESULT CSimIO::SerialPoll(std::uint8_t* status) {
    if (!status) return E_POINTER;
    std::shared_ptr<Link> link = open_link(IIOGpib::iid, help::kSerialPoll);
    if (!link) return io::NVLIO_E_FAILED;
    *status = link->instrument->serial_poll();
    return S_OK;
}

HRESULT CSimIO::Trigger() {
    std::shared_ptr<Link> link = open_link(IIOGpib::iid, help::kTrigger);
    if (!link) return io::NVLIO_E_FAILED;
    link->instrument->trigger();
    return S_OK;
}

// Polls without holding exchange_mutex_, so reads and writes can go on while another thread waits
// here.
HRESULT CSimIO::WaitForSRQ(std::int32_t timeout, std::uint8_t* status) {
    if (!status) return E_POINTER;
    std::shared_ptr<Link> link = open_link(IIOGpib::iid, help::kWaitForSRQ);
    if (!link) return io::NVLIO_E_FAILED;
    // The timeout argument has the meaning of Timeout: 0 no limit, below it the
    // shortest limit. The line is polled: the instrument's one notification handler
    // belongs to whichever transport installs it.
    using Clock = std::chrono::steady_clock;
    const bool unlimited = timeout == 0;
    // A negative timeout becomes 1 ms. For 0 the deadline is computed too, but the unlimited flag
    // keeps it from being used.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max<std::int32_t>(timeout, 1));
    for (;;) {
        if (link->abort) return errors_.io_failed(IIOGpib::iid, io::kMsgAborted, help::kWaitForSRQ);
        if (link->lost) return errors_.io_failed(IIOGpib::iid, kMsgLost, help::kWaitForSRQ);
        if (link->instrument->service_request()) {
            *status = link->instrument->serial_poll();
            return S_OK;
        }
        // Tested after the service request line, so a request already pending is reported even
        // with the shortest limit.
        if (!unlimited && Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return errors_.fail(io::NVLIO_E_TIMEOUT, IIOGpib::iid, io::kMsgNoSRQ, help::kWaitForSRQ);
}

}  // namespace zeta::sim::detail
