// Windows metafiles (placeable or standard, 16-bit records) rendered to a bitmap
// with libwmf's gd device. The header and the record chain are checked first, so
// data that is not a whole metafile never reaches the renderer.
#pragma once

#include <cstdint>
#include <span>

#include "platform/imaging/bitmap.h"

namespace zeta::imaging {

/// True when the bytes start with a placeable header key or a standard metafile
/// header (type 1 or 2, nine-word header, version 1 or 3).
bool looks_like_wmf(std::span<const std::uint8_t> bytes) noexcept;

/// Renders a metafile at dpi dots per inch (its placeable header gives the size; a
/// standard metafile is sized by what it draws). Returns a kit code:
/// KIT_ERROR_FILE_FORMAT when it is not a metafile, KIT_ERROR_CORRUPT_DATA when its
/// records run past the data or the renderer rejects them, KIT_ERROR_IMAGE_EMPTY
/// for a zero-size picture, KIT_ERROR_TOO_LARGE past max_bitmap_side.
int render_wmf(std::span<const std::uint8_t> bytes, int dpi, ColorOrder order, Bitmap* out) noexcept;

}  // namespace zeta::imaging
