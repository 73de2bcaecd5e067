// The imaging kit: loads a picture from memory into a bitmap (the analyzer's
// Windows metafiles, rendered with libwmf, and BMP, GIF, PNG, JPEG and our own
// enhanced metafiles), copies and combines rectangles, converts a bitmap into an
// enhanced metafile and saves a bitmap as BMP, GIF, TIFF, JPEG, WMF or EMF.
//
// Every operation returns KIT_SUCCESS (1) or a negative kit code, and kit_error_text()
// has a text for every code an operation can return. Nothing throws. The operations
// may be called from any thread; the renderers they use are serialised inside.
//
//   Bitmap screen;
//   int rc = load_from_memory(bytes.data(), &screen, 0, ColorOrder::native, bytes.size());
//   if (rc == KIT_SUCCESS) rc = save_bitmap("screen.gif", &screen, FileFormat::gif, 8, 0);
//   if (rc != KIT_SUCCESS) std::cerr << kit_error_text(rc).value_or("?") << '\n';
//   free_bitmap(&screen);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/imaging/bitmap.h"

namespace zeta::imaging {

class EnhMetafile;

// ---- results ----

inline constexpr int KIT_SUCCESS = 1;

inline constexpr int KIT_ERROR_NO_MEMORY = -1;           ///< an allocation failed
inline constexpr int KIT_ERROR_NO_BITMAP = -2;           ///< null or unallocated bitmap
inline constexpr int KIT_ERROR_MEMORY_TOO_LOW = -3;      ///< an allocation failed (large buffers)
inline constexpr int KIT_ERROR_FILE_WRITE = -5;          ///< writing the file failed (disk full, I/O error)
inline constexpr int KIT_ERROR_ENCODE = -6;              ///< the encoder refused the picture
inline constexpr int KIT_ERROR_CORRUPT_DATA = -7;        ///< the format was recognised but its data is broken
inline constexpr int KIT_ERROR_INVALID_FILENAME = -8;    ///< empty file name or one naming a directory
inline constexpr int KIT_ERROR_FILE_FORMAT = -9;         ///< not a picture format the kit reads or writes
inline constexpr int KIT_ERROR_BITS_PER_PIXEL = -11;     ///< bits per pixel the format cannot hold
inline constexpr int KIT_ERROR_RECTANGLE = -12;          ///< rectangle empty or outside the bitmap
inline constexpr int KIT_ERROR_INVALID_PARAMETER = -13;  ///< null buffer, unknown enumeration value
inline constexpr int KIT_ERROR_FILE_OPEN = -14;          ///< the file (or its temporary sibling) cannot be created
inline constexpr int KIT_ERROR_TOO_LARGE = -15;          ///< wider or higher than max_bitmap_side
inline constexpr int KIT_ERROR_NOT_SUPPORTED = -16;      ///< a valid request the kit does not implement
inline constexpr int KIT_ERROR_QFACTOR = -21;            ///< JPEG quality factor outside 1..100
inline constexpr int KIT_ERROR_IMAGE_EMPTY = -144;       ///< a picture with nothing in it (zero size)

/// The text of a kit code (KIT_SUCCESS included); nullopt for a code the kit does
/// not know.
std::optional<std::string_view> kit_error_text(int code) noexcept;
/// Every code that has a text, KIT_SUCCESS first.
std::span<const int> kit_codes() noexcept;

// ---- formats and modes ----

/// File formats of load and save.
enum class FileFormat : int {
    bmp = 1,   ///< Windows bitmap, uncompressed; 8 bpp with a 256-entry palette, or 24 bpp
    gif = 2,   ///< GIF, 8 bpp with a 256-entry colour table
    tif = 3,   ///< TIFF, 8 bpp palette or 24 bpp RGB
    jpeg = 4,  ///< JPEG in JFIF, 24 bpp, with the quality factor
    wmf = 5,   ///< placeable Windows metafile holding the bitmap (META_STRETCHDIB), 8 or 24 bpp
    emf = 6,   ///< enhanced metafile holding the bitmap (EMR_STRETCHDIBITS), 8 or 24 bpp
    png = 7,   ///< PNG, 8 bpp palette or 24 bpp RGB
};

/// How combine_bitmap() puts the source pixels on the target.
enum class CombineMode : int { copy = 0 };

/// The resolution a Windows metafile is rendered at, in dots per inch. The
/// analyzer's 6.4 x 4.8 inch screen becomes the 640 x 480 pixels of its display.
inline constexpr int metafile_render_dpi = 100;

// ---- operations ----

/// Loads a picture from length bytes at buffer. The format is found from the data:
/// placeable or standard Windows metafile, enhanced metafile, BMP, GIF, PNG or
/// JPEG. bits_per_pixel 0 keeps the picture as stored (the bitmap holds 24-bit
/// pixels either way); 24 asks for 24 bits; anything else is not supported. Any
/// bitmap already allocated in *bitmap is freed first.
int load_from_memory(const std::uint8_t* buffer, Bitmap* bitmap, int bits_per_pixel, ColorOrder order,
                     std::size_t length) noexcept;

/// Copies the rectangle (left, top, width, height) of source into a new bitmap
/// *target (freed first when allocated).
int copy_rect(Bitmap* target, const Bitmap* source, int left, int top, int width, int height) noexcept;

/// The in-place operation applied to a reworked rectangle: checks that the bitmap
/// is allocated and leaves its pixels as they are.
int refresh_bitmap(Bitmap* bitmap) noexcept;

/// Puts the (source_left, source_top, width, height) part of source onto target at
/// (left, top). Both rectangles must lie inside their bitmaps.
int combine_bitmap(Bitmap* target, int left, int top, int width, int height, const Bitmap* source, int source_left,
                   int source_top, CombineMode mode) noexcept;

/// Releases the pixels; the bitmap is unallocated afterwards. Freeing an
/// unallocated bitmap succeeds; only a null pointer fails.
int free_bitmap(Bitmap* bitmap) noexcept;

/// The bitmap as an enhanced metafile holding it at 24 bits per pixel and its
/// resolution; null when the bitmap is not allocated or memory runs out.
std::unique_ptr<EnhMetafile> convert_to_emf(const Bitmap* bitmap) noexcept;

/// The preparation step before a TIFF save: checks that the bitmap is allocated;
/// the TIFF encoder needs nothing else of it.
int prepare_for_tiff(Bitmap* bitmap) noexcept;

/// Saves the bitmap to filename (UTF-8) in a format with the given bits per pixel
/// (8 or 24 as the format allows; JPEG only 24) and quality factor (JPEG: the IJG
/// quality 1..100; ignored by the other formats). The file is written beside its
/// final name and renamed over it, so a failed save leaves an older file as it was.
int save_bitmap(const std::string& filename, const Bitmap* bitmap, FileFormat format, int bits_per_pixel,
                int quality_factor) noexcept;

/// The bytes save_bitmap() would write, for callers that keep them in memory.
int encode_bitmap(const Bitmap* bitmap, FileFormat format, int bits_per_pixel, int quality_factor,
                  std::vector<std::uint8_t>* out) noexcept;

}  // namespace zeta::imaging
