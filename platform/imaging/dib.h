// Device-independent bitmaps as the metafile records embed them: a 40-byte
// BITMAPINFOHEADER, the colour table (256 RGBQUAD entries at 8 bits per pixel, none
// at 24) and the rows from the bottom up, each padded to four bytes, uncompressed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/imaging/bitmap.h"

namespace zeta::imaging {

struct Dib {
    std::vector<std::uint8_t> info;  ///< header and colour table
    std::vector<std::uint8_t> bits;  ///< pixel rows
};

inline constexpr std::uint32_t bitmap_info_header_size = 40;

/// Packs an allocated bitmap at 8 (palette, see index_colours) or 24 bits per pixel,
/// with its resolution in pixels per metre. Returns a kit code.
int make_dib(const Bitmap& bitmap, int bits_per_pixel, Dib* out);

/// Unpacks a DIB of 1, 4, 8, 24 or 32 bits per pixel (BI_RGB, either row order) into
/// a new bitmap. Returns a kit code: KIT_ERROR_CORRUPT_DATA for a header or size that
/// does not hold together, KIT_ERROR_NOT_SUPPORTED for compressed or 16-bit data.
int read_dib(std::span<const std::uint8_t> info, std::span<const std::uint8_t> bits, Bitmap* out);

}  // namespace zeta::imaging
