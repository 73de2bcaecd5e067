// The kit's bitmap: an uncompressed raster of 24-bit colour pixels held in memory,
// the handle that every kit operation takes and fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zeta::imaging {

/// Byte order of the three colour bytes of a pixel. native is what the kit uses
/// when the caller has no preference (red, green, blue).
enum class ColorOrder { native, rgb, bgr };

/// A bitmap handle. A default-constructed bitmap is not allocated; the kit's load,
/// copy and render operations allocate it and free_bitmap() releases its pixels.
/// Pixels are rows from the top down, three bytes per pixel in `order`, no padding.
struct Bitmap {
    bool allocated = false;
    int width = 0;
    int height = 0;
    ColorOrder order = ColorOrder::rgb;  ///< never native once allocated
    int source_bits_per_pixel = 24;      ///< what the loaded data stored (informational)
    int x_dpi = 96;                      ///< resolution the picture was made for
    int y_dpi = 96;
    std::vector<std::uint8_t> pixels;

    std::size_t stride() const noexcept { return static_cast<std::size_t>(width) * 3; }
    std::uint8_t* row(int y) noexcept { return pixels.data() + static_cast<std::size_t>(y) * stride(); }
    const std::uint8_t* row(int y) const noexcept { return pixels.data() + static_cast<std::size_t>(y) * stride(); }

    /// Colour of a pixel as 0x00RRGGBB whatever the byte order.
    std::uint32_t rgb_at(int x, int y) const noexcept {
        const std::uint8_t* p = row(y) + static_cast<std::size_t>(x) * 3;
        const std::uint32_t a = p[0], b = p[1], c = p[2];
        return order == ColorOrder::bgr ? (c << 16) | (b << 8) | a : (a << 16) | (b << 8) | c;
    }
    /// Sets a pixel from 0x00RRGGBB.
    void set_rgb(int x, int y, std::uint32_t rgb) noexcept {
        std::uint8_t* p = row(y) + static_cast<std::size_t>(x) * 3;
        const auto r = static_cast<std::uint8_t>(rgb >> 16), g = static_cast<std::uint8_t>(rgb >> 8),
                   b = static_cast<std::uint8_t>(rgb);
        p[0] = order == ColorOrder::bgr ? b : r;
        p[1] = g;
        p[2] = order == ColorOrder::bgr ? r : b;
    }
};

/// Largest width or height the kit makes or loads; larger pictures are refused
/// rather than allocated.
inline constexpr int max_bitmap_side = 16384;

/// Most pixels a metafile is rendered to (4096 x 4096 worth; an analyzer's screen
/// at the metafile resolution is 640 x 480). A metafile is untrusted input: a header
/// declaring a larger picture is refused rather than rendered.
inline constexpr std::uint64_t max_metafile_pixels = 4096ull * 4096ull;

/// Allocates a width x height bitmap filled with one colour (0x00RRGGBB). The caller
/// has checked the size.
void allocate_bitmap(Bitmap& bitmap, int width, int height, ColorOrder order, std::uint32_t fill_rgb = 0);

}  // namespace zeta::imaging
