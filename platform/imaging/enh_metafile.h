// An enhanced metafile held in memory: its bytes, the size its header gives, and a
// player for the records our writer uses (EMR_STRETCHDIBITS), which is what the
// picture object renders.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/imaging/bitmap.h"

namespace zeta::imaging {

class EnhMetafile {
public:
    /// Checks the header and the record chain of the bytes and keeps them. Returns a
    /// kit code; on success *out holds the metafile.
    static int from_bytes(std::vector<std::uint8_t> bytes, std::unique_ptr<EnhMetafile>* out);

    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    /// Size in device pixels (the header's inclusive bounds).
    int width_pixels() const noexcept { return bounds_right_ - bounds_left_ + 1; }
    int height_pixels() const noexcept { return bounds_bottom_ - bounds_top_ + 1; }
    /// Size in hundredths of a millimetre (the header's inclusive frame).
    std::int32_t width_himetric() const noexcept { return frame_right_ - frame_left_ + 1; }
    std::int32_t height_himetric() const noexcept { return frame_bottom_ - frame_top_ + 1; }

    /// Plays the metafile into a new width x height bitmap (white background, the
    /// bounds stretched over it). EMR_STRETCHDIBITS records are drawn, other records
    /// are passed over. Returns a kit code.
    int render(Bitmap* out, int width, int height) const noexcept;
    /// Plays it at its own size and resolution.
    int render(Bitmap* out) const noexcept;

    /// Writes the bytes to a file (UTF-8 name) the way save_bitmap() does. Returns a
    /// kit code.
    int save(const std::string& filename) const noexcept;

private:
    EnhMetafile() = default;
    std::vector<std::uint8_t> bytes_;
    std::int32_t bounds_left_ = 0, bounds_top_ = 0, bounds_right_ = 0, bounds_bottom_ = 0;
    std::int32_t frame_left_ = 0, frame_top_ = 0, frame_right_ = 0, frame_bottom_ = 0;
};

/// True when the bytes start like an enhanced metafile (EMR_HEADER with its
/// signature).
bool looks_like_emf(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace zeta::imaging
