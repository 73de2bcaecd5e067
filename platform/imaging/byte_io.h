// Little-endian field writing and bounds-checked reading for the metafile and DIB
// records the kit writes and reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zeta::imaging::detail {

class ByteWriter {
public:
    explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    ByteWriter& u8(std::uint8_t v) {
        out_.push_back(v);
        return *this;
    }
    ByteWriter& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8)); }
    ByteWriter& i16(std::int16_t v) { return u16(static_cast<std::uint16_t>(v)); }
    ByteWriter& u32(std::uint32_t v) {
        return u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16));
    }
    ByteWriter& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    ByteWriter& bytes(std::span<const std::uint8_t> b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    std::size_t size() const { return out_.size(); }

private:
    std::vector<std::uint8_t>& out_;
};

/// Reads fields at offsets of a byte span; any read past the end sets ok() false and
/// yields 0, so a parser checks ok() once after a group of reads.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint8_t u8(std::size_t at) {
        if (at >= data_.size()) return fail();
        return data_[at];
    }
    std::uint16_t u16(std::size_t at) {
        if (at > data_.size() || data_.size() - at < 2) return fail();
        return static_cast<std::uint16_t>(data_[at] | (data_[at + 1] << 8));
    }
    std::int16_t i16(std::size_t at) { return static_cast<std::int16_t>(u16(at)); }
    std::uint32_t u32(std::size_t at) {
        if (at > data_.size() || data_.size() - at < 4) return fail();
        return static_cast<std::uint32_t>(data_[at]) | (static_cast<std::uint32_t>(data_[at + 1]) << 8) |
               (static_cast<std::uint32_t>(data_[at + 2]) << 16) | (static_cast<std::uint32_t>(data_[at + 3]) << 24);
    }
    std::int32_t i32(std::size_t at) { return static_cast<std::int32_t>(u32(at)); }
    bool ok() const { return ok_; }
    std::size_t size() const { return data_.size(); }
    std::span<const std::uint8_t> data() const { return data_; }

private:
    std::uint8_t fail() {
        ok_ = false;
        return 0;
    }
    std::span<const std::uint8_t> data_;
    bool ok_ = true;
};

}  // namespace zeta::imaging::detail
