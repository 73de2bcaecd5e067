/*
 * Provides a growable byte stream held in a vector, with one position that reads and writes share,
 * and a helper that copies a whole stream into a byte vector. create_memory_stream turns
 * exceptions into result codes for interface callers, while make_memory_stream wraps it, throws on
 * failure and returns an owning pointer. read_whole_stream uses only the IStream interface: it
 * asks for the size, rewinds, then reads once. No call locks, so threads that share a stream must
 * take turns.
 */
#include "platform/automation/ole.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "platform/automation/object.h"

namespace zeta::automation {

namespace {

class MemoryStream final : public Object<MemoryStream, IStream> {
public:
    explicit MemoryStream(std::span<const std::uint8_t> initial) : data_(initial.begin(), initial.end()) {}

    HRESULT Read(void* buffer, std::uint32_t size, std::uint32_t* read) override {
        if (read) *read = 0;
        if (!buffer && size) return E_POINTER;
        // The position may lie past the end after Seek or a shrinking SetSize. The subtraction is
        // made only when it cannot wrap, and such a read succeeds with 0 bytes.
        const std::uint64_t avail = pos_ < data_.size() ? data_.size() - pos_ : 0;
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(avail, size));
        if (n) std::memcpy(buffer, data_.data() + pos_, n);
        pos_ += n;
        if (read) *read = n;
        return S_OK;
    }
    HRESULT Write(const void* buffer, std::uint32_t size, std::uint32_t* written) override {
        if (written) *written = 0;
        if (!buffer && size) return E_POINTER;
        try {
            // A gap before the position is filled with zeros: with 3 bytes held and the position
            // at 5, writing 2 bytes gives a size of 7 and zeros at 3 and 4.
            if (pos_ + size > data_.size()) data_.resize(pos_ + size);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        if (size) std::memcpy(data_.data() + pos_, buffer, size);
        pos_ += size;
        if (written) *written = size;
        return S_OK;
    }
    HRESULT Seek(std::int64_t offset, StreamSeek origin, std::uint64_t* new_position) override {
        std::int64_t base = 0;
        switch (origin) {
            case StreamSeek::set: base = 0; break;
            case StreamSeek::current: base = static_cast<std::int64_t>(pos_); break;
            case StreamSeek::end: base = static_cast<std::int64_t>(data_.size()); break;
            default: return E_INVALIDARG;
        }
        // For a positive offset the test subtracts from the maximum instead of adding, so the sum
        // is not formed when it would overflow.
        if ((offset < 0 && base + offset < 0) ||
            (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset))
            return E_INVALIDARG;
        pos_ = static_cast<std::uint64_t>(base + offset);
        if (new_position) *new_position = pos_;
        return S_OK;
    }
    HRESULT SetSize(std::uint64_t size) override {
        try {
            data_.resize(size);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT Stat(std::uint64_t* size) override {
        if (!size) return E_POINTER;
        *size = data_.size();
        return S_OK;
    }

private:
    std::vector<std::uint8_t> data_;
    std::uint64_t pos_ = 0;
};

}  // namespace

HRESULT create_memory_stream(std::span<const std::uint8_t> initial, IStream** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    try {
        *out = new MemoryStream(initial);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

ComPtr<IStream> make_memory_stream(std::span<const std::uint8_t> initial) {
    IStream* s = nullptr;
    throw_if_failed(create_memory_stream(initial, &s));
    // Takes over the reference the new stream was born with, so no AddRef is due.
    return ComPtr<IStream>::adopt(s);
}

std::vector<std::uint8_t> read_whole_stream(IStream* stream) {
    if (!stream) throw HResultError(E_POINTER);
    std::uint64_t size = 0;
    throw_if_failed(stream->Stat(&size));
    // Read counts in 32 bits, so a larger stream could not be fetched by the single call below.
    if (size > std::numeric_limits<std::uint32_t>::max()) throw HResultError(E_OUTOFMEMORY, "stream too large");
    throw_if_failed(stream->Seek(0, StreamSeek::set, nullptr));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::uint32_t got = 0;
    throw_if_failed(stream->Read(bytes.data(), static_cast<std::uint32_t>(size), &got));
    if (got != size) throw HResultError(E_FAIL, "short read from stream");
    return bytes;
}

}  // namespace zeta::automation
