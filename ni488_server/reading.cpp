// Reading and writing of the NI-488 I/O object: the time limit, the read chunk size,
// the terminators, message reads in pieces, raw byte reads and writes, the formatted
// Output, Enter and Query through NvlUtilsObject, the message builder and the check
// of the event status bit after writes.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "ni488_server/address.h"
#include "ni488_server/ni488_object.h"
#include "platform/automation/module.h"
#include "platform/io_library/log_sink.h"
#include "platform/io_library/response.h"
#include "platform/io_library/writer.h"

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

/// The caller's byte array, or null when the argument is none.
SafeArray* byte_array(SafeArray* buffer) noexcept {
    if (!buffer || buffer->is_null() || buffer->element_type() != VT_UI1) return nullptr;
    return buffer;
}

}  // namespace

// ---- settings ----

HRESULT NvlNI488::get_Timeout(std::int32_t* value) {
    if (!value) return E_POINTER;
    Lock lock(mutex_);
    *value = data_->timeout_ms;
    return S_OK;
}

HRESULT NvlNI488::put_Timeout(std::int32_t value) {
    Lock lock(mutex_);
    const TimeLimit limit = time_limit_for(value);
    data_->timeout_ms = limit.ms;  // what Timeout get reports is the limit in force
    if (connected()) {
        const int ud = data_->descriptor;
        run([&](const GpibEntryPoints& ib) { return ib.ibtmo(ud, limit.code); });
    }
    return S_OK;
}

HRESULT NvlNI488::get_BufferSize(std::int32_t* value) {
    if (!value) return E_POINTER;
    Lock lock(mutex_);
    *value = data_->buffer_size;
    return S_OK;
}

HRESULT NvlNI488::put_BufferSize(std::int32_t value) {
    Lock lock(mutex_);
    data_->buffer_size = value;
    return S_OK;
}

HRESULT NvlNI488::get_ReadTerminator(std::int16_t* value) {
    if (!value) return E_POINTER;
    Lock lock(mutex_);
    *value = read_terminator_;
    return S_OK;
}

HRESULT NvlNI488::put_ReadTerminator(std::int16_t value) {
    Lock lock(mutex_);
    read_terminator_ = value;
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

HRESULT NvlNI488::get_WriteTerminator(std::int16_t* value) {
    if (!value) return E_POINTER;
    Lock lock(mutex_);
    *value = write_terminator_;
    return S_OK;
}

HRESULT NvlNI488::put_WriteTerminator(std::int16_t value) {
    Lock lock(mutex_);
    write_terminator_ = value;
    return S_OK;
}

HRESULT NvlNI488::get_AutoCheckErrors(VARIANT_BOOL* value) {
    if (!value) return E_POINTER;
    Lock lock(mutex_);
    *value = auto_check_errors_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT NvlNI488::put_AutoCheckErrors(VARIANT_BOOL value) {
    Lock lock(mutex_);
    auto_check_errors_ = value != VARIANT_FALSE;
    return S_OK;
}

// ---- message reads ----

HRESULT NvlNI488::Read(IResponse** response) {
    if (!response) return E_POINTER;
    *response = nullptr;
    Lock lock(mutex_);
    if (!connected()) return errors_.not_connected(IIO::iid, help::kRead);

    ComPtr<IResponse> made;
    const HRESULT created = co_create_instance(io::CLSID_Response, nullptr, IResponse::iid, made.put_void());
    if (failed(created) || !made) return errors_.forward(failed(created) ? created : E_NOINTERFACE, IIO::iid, help::kRead);

    const int ud = data_->descriptor;
    const std::size_t piece = piece_size(data_->buffer_size);
    GrowingBuffer buffer;
    DriverStatus st;
    try {
        for (;;) {
            buffer.reserve_more(piece + 1);  // a piece and the closing zero
            std::uint8_t* into = buffer.free_part();
            st = run([&](const GpibEntryPoints& ib) { return ib.ibrd(ud, into, static_cast<long>(piece)); });
            const std::size_t got = static_cast<std::size_t>(std::clamp<long>(st.cnt, 0, static_cast<long>(piece)));
            buffer.commit(got);
            // A full piece that came with END is the whole message: asking for more
            // would only wait out the time limit. A full piece without END goes on.
            if (st.failed() || got != piece || (st.sta & kEnd) != 0) break;
        }
        buffer.reserve_more(1);
        *buffer.free_part() = 0;
    } catch (const std::bad_alloc&) {
        return errors_.io_failed(IIO::iid, u"Out of memory while reading the response.", help::kRead);
    }
    if (buffer.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return errors_.io_failed(IIO::iid, u"The response is too long for one response object.", help::kRead);
    if (failed(made->SetData(buffer.data(), static_cast<std::int32_t>(buffer.size())))) {
        clear_error_info();
        return errors_.io_failed(IIO::iid, u"The response object refused the data.", help::kRead);
    }
    *response = made.detach();
    lock.unlock();
    if (buffer.size() > 0)
        io::log_io(static_cast<IIO*>(this), io::NvlIO_Logging_Input,
                   io::traffic_line("read", std::span<const std::uint8_t>(buffer.data(), buffer.size())));
    // A time-out still hands out what arrived, with 0x80040501.
    return check(st, IIO::iid, help::kRead);
}

// ---- raw bytes ----

HRESULT NvlNI488::ReadBytes(std::int32_t* count, SafeArray* buffer) {
    if (!count) return E_POINTER;
    if (*count == 0) return S_OK;
    if (*count < 0) return errors_.io_failed(IIO::iid, io::kMsgNegativeLength, help::kReadBytes);
    Lock lock(mutex_);
    if (!connected()) return errors_.not_connected(IIO::iid, help::kReadBytes);
    SafeArray* array = byte_array(buffer);
    if (!array) return errors_.io_failed(IIO::iid, kMsgNotByteArray, help::kReadBytes);

    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(*count), array->count(1));
    if (n == 0) {
        *count = 0;
        return S_OK;
    }
    std::uint8_t* bytes = array->data<std::uint8_t>().data();
    const int ud = data_->descriptor;
    const DriverStatus st = run([&](const GpibEntryPoints& ib) { return ib.ibrd(ud, bytes, static_cast<long>(n)); });
    const std::size_t got = static_cast<std::size_t>(std::clamp<long>(st.cnt, 0, static_cast<long>(n)));
    if (got < n) {
        // A short read is closed with a zero byte, which is counted.
        bytes[got] = 0;
        *count = static_cast<std::int32_t>(got + 1);
    } else {
        *count = static_cast<std::int32_t>(n);
    }
    return check(st, IIO::iid, help::kReadBytes);
}

HRESULT NvlNI488::WriteBytes(std::int32_t count, SafeArray* buffer) {
    if (count == 0) return S_OK;
    if (count < 0) return errors_.io_failed(IIO::iid, io::kMsgNegativeLength, help::kNegativeLength);
    Lock lock(mutex_);
    if (!connected()) return errors_.not_connected(IIO::iid, help::kWriteBytes);
    const SafeArray* array = byte_array(buffer);
    if (!array) return errors_.io_failed(IIO::iid, kMsgNotByteArray, help::kWriteBytes);
    try {
        const auto data = array->data<std::uint8_t>();
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), array->count(1));
        std::vector<std::uint8_t> bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        if (write_terminator_ != -1) bytes.push_back(static_cast<std::uint8_t>(write_terminator_ & 0xFF));
        const int ud = data_->descriptor;
        const DriverStatus st = run(
            [&](const GpibEntryPoints& ib) { return ib.ibwrt(ud, bytes.data(), static_cast<long>(bytes.size())); });
        return check(st, IIO::iid, help::kWriteBytes);
    } catch (...) {
        return errors_.from_exception(IIO::iid, help::kWriteBytes);
    }
}

// ---- formatted I/O ----

HRESULT NvlNI488::check_event_status(std::uint32_t help_context) {
    if (!auto_check_errors_) return S_OK;
    std::uint8_t status = 0;
    if (failed(SerialPoll(&status))) {
        clear_error_info();
        status = 0;  // a poll that failed counts as a quiet status byte
    }
    if (status & 0x20) return errors_.fail(io::NVLIO_E_EVENT_STATUS, IIO::iid, io::kMsgEventStatus, help_context);
    return S_OK;
}

// The object's lock is held across the utility's calls back into WriteBytes and Read
// (it is recursive), so one Output, Enter or Query is not split by another thread.

HRESULT NvlNI488::Output(const Variant& data) {
    Lock lock(mutex_);
    if (!connected()) return errors_.not_connected(IIO::iid, help::kOutput);
    const HRESULT hr = utility_->OutputData(self(), data);
    if (failed(hr)) return hr;
    return check_event_status(help::kOutput);
}

HRESULT NvlNI488::Enter(Variant* result, const Bstr& format) {
    Lock lock(mutex_);
    if (!connected()) return errors_.not_connected(IIO::iid, help::kEnter);
    return utility_->EnterData(self(), result, format);
}

HRESULT NvlNI488::Query(const Variant& command, Variant* result) {
    Lock lock(mutex_);
    if (!connected()) return errors_.not_connected(IIO::iid, help::kQuery);
    HRESULT hr = utility_->OutputData(self(), command);
    if (failed(hr)) return hr;
    hr = check_event_status(help::kQuery);
    if (failed(hr)) return hr;
    return utility_->EnterData(self(), result, Bstr(u"K"));
}

HRESULT NvlNI488::get_Writer(IWrite** value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    Lock lock(mutex_);
    ComPtr<IWrite> writer;
    const HRESULT hr = co_create_instance(io::CLSID_Writer, nullptr, IWrite::iid, writer.put_void());
    if (failed(hr) || !writer) {
        clear_error_info();
        return errors_.fail(failed(hr) ? hr : E_NOINTERFACE, IIO::iid, kMsgNoWriter, help::kWriter);
    }
    const HRESULT attached = writer->Attach(self());
    *value = writer.detach();
    return attached;
}

}  // namespace zeta::ni488::detail
