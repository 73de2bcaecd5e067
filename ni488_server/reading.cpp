// Reading and writing of the NI-488 I/O object, its transport for the I/O object
// base: the time limit in the driver's steps, the read terminator as the driver's
// end-of-string character, message reads in pieces, raw byte reads and writes, and
// the check of the event status bit after writes.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "ni488_server/address.h"
#include "ni488_server/ni488_object.h"

namespace zeta::ni488::detail {

namespace {

/// A piece never asks the driver for more than this, so that a huge BufferSize does
/// not reserve gigabytes for a short answer.
constexpr std::size_t kMaxPiece = std::size_t{64} << 20;

/// Bytes one ibrd may bring: the buffer size less one for the closing zero. Below 2
/// a piece would hold nothing and the read would never end, so a piece is at least
/// one byte.
std::size_t piece_size(std::int32_t buffer_size) noexcept {
    const std::size_t b = static_cast<std::size_t>(std::max<std::int32_t>(buffer_size, 2));
    return std::min(b - 1, kMaxPiece);
}

/// One buffer that grows geometrically, so that reading an answer piece by piece
/// copies each byte a bounded number of times: linear in the answer's size. The
/// free part is not cleared, so growing costs nothing but the copy of what is in it.
class GrowingBuffer {
public:
    /// Makes room for at least n more bytes. Throws std::bad_alloc.
    void reserve_more(std::size_t n) {
        if (capacity_ - size_ >= n) return;
        if (n > std::numeric_limits<std::size_t>::max() / 2 - size_) throw std::bad_alloc();
        const std::size_t wanted = std::max(capacity_ * 2, size_ + n);
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(wanted);
        if (size_) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = wanted;
    }
    std::uint8_t* free_part() noexcept { return data_.get() + size_; }
    void commit(std::size_t n) noexcept { size_ += n; }
    const std::uint8_t* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace

// ---- settings ----

HRESULT NvlNI488::put_Timeout(std::int32_t value) {
    const Lock lock(object_mutex_);
    const TimeLimit limit = time_limit_for(value);
    Base::put_Timeout(limit.ms);  // what Timeout get reports is the limit in force
    if (connected()) {
        const int ud = data_->descriptor;
        run([&](const GpibEntryPoints& ib) { return ib.ibtmo(ud, limit.code); });
    }
    return S_OK;
}

HRESULT NvlNI488::put_ReadTerminator(std::int16_t value) {
    const Lock lock(object_mutex_);
    Base::put_ReadTerminator(value);
    if (!connected()) return S_OK;
    const int ud = data_->descriptor;
    if (value == -1) {
        run([&](const GpibEntryPoints& ib) { return ib.ibconfig(ud, 12, 0); });
    } else {
        run([&](const GpibEntryPoints& ib) { return ib.ibconfig(ud, 12, 1); });
        run([&](const GpibEntryPoints& ib) { return ib.ibconfig(ud, 15, value & 0xFF); });
    }
    return S_OK;
}

HRESULT NvlNI488::get_AutoCheckErrors(VARIANT_BOOL* value) {
    if (!value) return E_POINTER;
    const Lock lock(object_mutex_);
    *value = auto_check_errors_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT NvlNI488::put_AutoCheckErrors(VARIANT_BOOL value) {
    const Lock lock(object_mutex_);
    auto_check_errors_ = value != VARIANT_FALSE;
    return S_OK;
}

// ---- the transport: reads and writes under the object's lock ----

HRESULT NvlNI488::read_message(NI488Link& link, const io::IOSettings& s, std::string* data) {
    const int ud = link.record->descriptor;
    const std::size_t piece = piece_size(s.buffer_size);
    GrowingBuffer buffer;
    DriverStatus st;
    try {
        for (;;) {
            buffer.reserve_more(piece);
            std::uint8_t* into = buffer.free_part();
            st = run([&](const GpibEntryPoints& ib) { return ib.ibrd(ud, into, static_cast<long>(piece)); });
            const std::size_t got = static_cast<std::size_t>(std::clamp<long>(st.cnt, 0, static_cast<long>(piece)));
            buffer.commit(got);
            // A full piece that came with END is the whole message: asking for more
            // would only wait out the time limit. A full piece without END goes on.
            if (st.failed() || got != piece || (st.sta & kEnd) != 0) break;
        }
        if (buffer.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            return errors_.io_failed(IIO::iid, u"The response is too long for one response object.", help::kRead);
        data->assign(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    } catch (const std::bad_alloc&) {
        data->clear();
        return errors_.io_failed(IIO::iid, u"Out of memory while reading the response.", help::kRead);
    }
    // A time-out still hands out what arrived, with 0x80040501.
    return check(st, IIO::iid, help::kRead);
}

HRESULT NvlNI488::read_bytes(NI488Link& link, const io::IOSettings&, std::span<std::uint8_t> target,
                             std::int32_t* count) {
    const std::size_t n = target.size();
    const int ud = link.record->descriptor;
    const DriverStatus st =
        run([&](const GpibEntryPoints& ib) { return ib.ibrd(ud, target.data(), static_cast<long>(n)); });
    const std::size_t got = static_cast<std::size_t>(std::clamp<long>(st.cnt, 0, static_cast<long>(n)));
    if (got < n) {
        // A short read is closed with a zero byte, which is counted.
        target[got] = 0;
        *count = static_cast<std::int32_t>(got + 1);
    } else {
        *count = static_cast<std::int32_t>(n);
    }
    return check(st, IIO::iid, help::kReadBytes);
}

HRESULT NvlNI488::write_message(NI488Link& link, const std::string& bytes, const io::IOSettings&) {
    const int ud = link.record->descriptor;
    const DriverStatus st =
        run([&](const GpibEntryPoints& ib) { return ib.ibwrt(ud, bytes.data(), static_cast<long>(bytes.size())); });
    return check(st, IIO::iid, help::kWriteBytes);
}

HRESULT NvlNI488::after_output(std::uint32_t help_context) {
    if (!auto_check_errors_) return S_OK;
    std::uint8_t status = 0;
    if (failed(SerialPoll(&status))) {
        clear_error_info();
        status = 0;  // a poll that failed counts as a quiet status byte
    }
    if (status & 0x20) return errors_.fail(io::NVLIO_E_EVENT_STATUS, IIO::iid, io::kMsgEventStatus, help_context);
    return S_OK;
}

}  // namespace zeta::ni488::detail
