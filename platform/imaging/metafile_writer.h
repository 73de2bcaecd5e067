// Our own metafile writers. Both hold the whole bitmap in one record that stretches
// a device-independent bitmap (8 bits with a 256-entry colour table, or 24 bits) over
// the picture:
//   - a placeable Windows metafile: the 22-byte placeable header (bounding box in
//     pixels, units per inch = the bitmap's resolution), the 18-byte standard header,
//     META_SETMAPMODE (MM_ANISOTROPIC), META_SETWINDOWORG, META_SETWINDOWEXT,
//     META_STRETCHDIB and META_EOF;
//   - an enhanced metafile: EMR_HEADER (bounds in pixels, frame in 0.01 mm from the
//     resolution, a reference device of the same resolution), EMR_STRETCHDIBITS and
//     EMR_EOF.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/imaging/bitmap.h"

namespace zeta::imaging {

/// Writes a placeable Windows metafile of the bitmap. Returns a kit code;
/// KIT_ERROR_TOO_LARGE when a side does not fit the format's 16-bit coordinates.
int write_wmf(const Bitmap& bitmap, int bits_per_pixel, std::vector<std::uint8_t>* out);

/// Writes an enhanced metafile of the bitmap. Returns a kit code.
int write_emf(const Bitmap& bitmap, int bits_per_pixel, std::vector<std::uint8_t>* out);

// Record types and values both writers and the enhanced metafile reader use.
inline constexpr std::uint32_t placeable_key = 0x9AC6CDD7;
inline constexpr std::uint16_t META_EOF = 0x0000;
inline constexpr std::uint16_t META_SETMAPMODE = 0x0103;
inline constexpr std::uint16_t META_SETWINDOWORG = 0x020B;
inline constexpr std::uint16_t META_SETWINDOWEXT = 0x020C;
inline constexpr std::uint16_t META_STRETCHDIB = 0x0F43;
inline constexpr std::uint32_t EMR_HEADER = 1;
inline constexpr std::uint32_t EMR_EOF = 14;
inline constexpr std::uint32_t EMR_STRETCHDIBITS = 81;
inline constexpr std::uint32_t emf_signature = 0x464D4520;  // " EMF"
inline constexpr std::uint32_t SRCCOPY = 0x00CC0020;
inline constexpr std::uint32_t DIB_RGB_COLORS = 0;

}  // namespace zeta::imaging
