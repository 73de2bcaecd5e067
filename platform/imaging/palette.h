// Reduction of a bitmap to at most 256 colours for the 8-bit formats: exact when the
// picture has that few colours (an analyzer screen has a dozen), else a median cut.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/imaging/bitmap.h"

namespace zeta::imaging {

/// A bitmap as palette indices. The palette always has 256 entries: those past
/// `used` are black and no pixel refers to them, so every 8-bit writer gets a full
/// colour map and keeps 8 bits per pixel.
struct IndexedImage {
    int width = 0;
    int height = 0;
    std::array<std::uint32_t, 256> palette{};  ///< 0x00RRGGBB
    int used = 0;                              ///< entries the pixels use
    std::vector<std::uint8_t> indices;         ///< rows from the top, one byte per pixel
};

/// Indexes an allocated bitmap. Colours are kept exactly when there are at most 256
/// of them, in the order they first appear; otherwise 256 representative colours
/// are chosen and every pixel takes the nearest one (no dithering).
IndexedImage index_colours(const Bitmap& bitmap);

}  // namespace zeta::imaging
