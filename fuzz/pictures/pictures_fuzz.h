// Instrument pictures through the imaging kit: what load_from_memory takes
// (placeable and standard Windows metafiles, enhanced metafiles, BMP, GIF, PNG,
// JPEG, TIFF) and the device-independent bitmaps that metafile records embed. A
// picture is loaded or refused with a kit code; a loaded bitmap holds exactly its
// pixels and stays within the kit's limits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "platform/imaging/dib.h"
#include "platform/imaging/kit.h"

namespace zeta::fuzz {

inline std::string picture_bitmap_check(const zeta::imaging::Bitmap& b) {
    using zeta::imaging::max_bitmap_side;
    if (!b.allocated) return "success without a bitmap";
    if (b.width <= 0 || b.height <= 0 || b.width > max_bitmap_side || b.height > max_bitmap_side)
        return "a bitmap of " + std::to_string(b.width) + " x " + std::to_string(b.height);
    if (b.pixels.size() != b.stride() * static_cast<std::size_t>(b.height)) return "pixels do not fill the bitmap";
    return {};
}

/// First byte: bit 0 reads the rest as a DIB (its next byte gives the length of the
/// header and colour table in words past 40 bytes), else as a picture file; bit 1
/// asks for 24 bits per pixel, bit 2 for BGR order.
inline std::string pictures_check(std::span<const std::uint8_t> data) {
    using namespace zeta::imaging;
    if (data.empty()) return {};
    const std::uint8_t selector = data[0];
    auto rest = data.subspan(1);
    const ColorOrder order = (selector & 4) ? ColorOrder::bgr : ColorOrder::rgb;
    Bitmap bitmap;
    if (selector & 1) {
        if (rest.empty()) return {};
        const std::size_t info = std::min<std::size_t>(rest.size() - 1, 40u + 4u * rest[0]);
        const int rc = read_dib(rest.subspan(1, info), rest.subspan(1 + info), &bitmap);
        if (rc == KIT_SUCCESS) return picture_bitmap_check(bitmap);
        if (!kit_error_text(rc)) return "read_dib gave an unknown code " + std::to_string(rc);
        return {};
    }
    const int rc = load_from_memory(rest.data(), &bitmap, (selector & 2) ? 24 : 0, order, rest.size());
    if (rc == KIT_SUCCESS) {
        std::string broken = picture_bitmap_check(bitmap);
        free_bitmap(&bitmap);
        return broken;
    }
    if (!kit_error_text(rc)) return "load_from_memory gave an unknown code " + std::to_string(rc);
    return {};
}

}  // namespace zeta::fuzz
