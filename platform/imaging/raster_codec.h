// Raster pictures through Magick++: BMP, GIF, PNG and JPEG read from memory, and
// BMP, GIF, TIFF, JPEG and PNG written to memory. The 8-bit encoders get an image
// that already holds a full 256-entry colour map (see palette.h) and is marked as a
// palette image, so ImageMagick neither drops to 1 or 4 bits nor turns a grey
// picture into a greyscale file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/imaging/bitmap.h"
#include "platform/imaging/kit.h"

namespace zeta::imaging {

/// Starts Magick++ once for the process; safe from any thread. False when it could
/// not be started (the codec operations then fail with KIT_ERROR_NOT_SUPPORTED).
/// Leaves the process locale as it found it.
bool ensure_magick() noexcept;

/// The raster format the bytes start with (bmp, gif, png, jpeg), if any.
std::optional<FileFormat> sniff_raster(std::span<const std::uint8_t> bytes) noexcept;

/// Decodes bytes of a known raster format into a new bitmap; transparent pixels
/// are laid over white. Returns a kit code.
int decode_raster(std::span<const std::uint8_t> bytes, FileFormat format, ColorOrder order, Bitmap* out) noexcept;

/// Encodes an allocated bitmap: bmp (8 palette or 24, uncompressed), gif (8), tif (8
/// palette or 24, LZW), jpeg (24, JFIF, quality 1..100), png (8 or 24). Returns a
/// kit code.
int encode_raster(const Bitmap& bitmap, FileFormat format, int bits_per_pixel, int quality,
                  std::vector<std::uint8_t>* out) noexcept;

}  // namespace zeta::imaging
