/*
 * Converts between an in-memory bitmap and an uncompressed DIB kept as two byte blocks, one for
 * the header with its colour table and one for the pixel rows. Packing writes the header first,
 * then the palette if there is one, then the rows in reverse order. Unpacking checks the header,
 * the palette length and the pixel length before it allocates anything, then turns each pixel into
 * a 0xRRGGBB value. Both directions take the row length from the same helper, so they agree on
 * padding, and no state is kept between calls.
 */
#include "platform/imaging/dib.h"

#include <cmath>

#include "platform/imaging/byte_io.h"
#include "platform/imaging/kit.h"
#include "platform/imaging/palette.h"

namespace zeta::imaging {

namespace {

// The one compression value the packer writes and the only one the reader accepts.
constexpr std::uint32_t BI_RGB = 0;

// Rounds the bits of a row up to whole 32-bit units and returns bytes. Five pixels at 24 bits are
// 120 bits; (120 + 31) / 32 is 4 units, so 16 bytes with one byte of padding.
std::size_t row_bytes(int width, int bits_per_pixel) {
    return ((static_cast<std::size_t>(width) * static_cast<std::size_t>(bits_per_pixel) + 31) / 32) * 4;
}

// An inch is 0.0254 metres, so 96 dpi becomes 3780. Rounding lets read_dib() get 96 back, as 3780
// * 0.0254 is 96.012.
std::int32_t pixels_per_metre(int dpi) { return static_cast<std::int32_t>(std::lround(dpi / 0.0254)); }

}  // namespace

int make_dib(const Bitmap& bitmap, int bits_per_pixel, Dib* out) {
    if (!bitmap.allocated) return KIT_ERROR_NO_BITMAP;
    if (bits_per_pixel != 8 && bits_per_pixel != 24) return KIT_ERROR_BITS_PER_PIXEL;
    if (bitmap.width <= 0 || bitmap.height <= 0) return KIT_ERROR_IMAGE_EMPTY;
    const std::size_t stride = row_bytes(bitmap.width, bits_per_pixel);
    out->info.clear();
    // Zero filling also sets the padding bytes at the end of each row, which the loops below do
    // not write.
    out->bits.assign(stride * static_cast<std::size_t>(bitmap.height), 0);
    detail::ByteWriter w(out->info);
    w.u32(bitmap_info_header_size)
        .i32(bitmap.width)
        .i32(bitmap.height)  // positive: bottom-up rows
        .u16(1)
        .u16(static_cast<std::uint16_t>(bits_per_pixel))
        .u32(BI_RGB)
        .u32(static_cast<std::uint32_t>(out->bits.size()))
        .i32(pixels_per_metre(bitmap.x_dpi))
        .i32(pixels_per_metre(bitmap.y_dpi))
        .u32(bits_per_pixel == 8 ? 256 : 0)
        .u32(0);
    if (bits_per_pixel == 8) {
        const IndexedImage indexed = index_colours(bitmap);
        // Colour table entries are stored blue, green, red and a zero byte, so 0x112233 is written
        // as 33 22 11 00.
        for (std::uint32_t rgb : indexed.palette)
            w.u8(static_cast<std::uint8_t>(rgb))
                .u8(static_cast<std::uint8_t>(rgb >> 8))
                .u8(static_cast<std::uint8_t>(rgb >> 16))
                .u8(0);
        for (int y = 0; y < bitmap.height; ++y) {
            const std::uint8_t* src =
                indexed.indices.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(bitmap.width);
            // The top row of the bitmap goes last in the buffer: with 10 rows, y = 0 lands in row
            // 9.
            std::uint8_t* dst = out->bits.data() + static_cast<std::size_t>(bitmap.height - 1 - y) * stride;
            std::copy(src, src + bitmap.width, dst);
        }
    } else {
        for (int y = 0; y < bitmap.height; ++y) {
            std::uint8_t* dst = out->bits.data() + static_cast<std::size_t>(bitmap.height - 1 - y) * stride;
            for (int x = 0; x < bitmap.width; ++x) {
                const std::uint32_t rgb = bitmap.rgb_at(x, y);
                dst[3 * x] = static_cast<std::uint8_t>(rgb);
                dst[3 * x + 1] = static_cast<std::uint8_t>(rgb >> 8);
                dst[3 * x + 2] = static_cast<std::uint8_t>(rgb >> 16);
            }
        }
    }
    return KIT_SUCCESS;
}

int read_dib(std::span<const std::uint8_t> info, std::span<const std::uint8_t> bits, Bitmap* out) {
    detail::ByteReader r(info);
    const std::uint32_t header_size = r.u32(0);
    const std::int32_t width = r.i32(4);
    const std::int32_t raw_height = r.i32(8);
    const std::uint16_t bpp = r.u16(14);
    const std::uint32_t compression = r.u32(16);
    const std::uint32_t colours_used = r.u32(32);
    const std::int32_t x_ppm = r.i32(24);
    const std::int32_t y_ppm = r.i32(28);
    // One ok() test covers the header reads above. The upper limit on header_size also keeps the
    // subtraction for the palette check below from wrapping.
    if (!r.ok() || header_size < bitmap_info_header_size || header_size > info.size()) return KIT_ERROR_CORRUPT_DATA;
    if (compression != BI_RGB || !(bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24 || bpp == 32))
        return KIT_ERROR_NOT_SUPPORTED;
    // INT32_MIN is refused because it has no positive counterpart, so the negation below would
    // overflow.
    if (width <= 0 || raw_height == 0 || raw_height == INT32_MIN)
        return width == 0 ? KIT_ERROR_IMAGE_EMPTY : KIT_ERROR_CORRUPT_DATA;
    const bool top_down = raw_height < 0;
    const std::int32_t height = top_down ? -raw_height : raw_height;
    if (width > max_bitmap_side || height > max_bitmap_side) return KIT_ERROR_TOO_LARGE;

    std::uint32_t palette_size = 0;
    if (bpp <= 8) {
        // A zero count stands for the full table of the depth, for example 16 entries at 4 bits.
        palette_size = colours_used ? colours_used : (1u << bpp);
        if (palette_size > 256) return KIT_ERROR_CORRUPT_DATA;
    }
    if (info.size() - header_size < static_cast<std::size_t>(palette_size) * 4) return KIT_ERROR_CORRUPT_DATA;
    const std::size_t stride = row_bytes(width, bpp);
    // The last row must be present with its padding too, since whole strides are counted.
    if (bits.size() < stride * static_cast<std::size_t>(height)) return KIT_ERROR_CORRUPT_DATA;

    allocate_bitmap(*out, width, height, ColorOrder::rgb);
    out->source_bits_per_pixel = bpp;
    // A resolution of zero or less leaves the value the fresh bitmap came with.
    if (x_ppm > 0) out->x_dpi = static_cast<int>(std::lround(x_ppm * 0.0254));
    if (y_ppm > 0) out->y_dpi = static_cast<int>(std::lround(y_ppm * 0.0254));
    const std::uint8_t* palette = info.data() + header_size;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* src = bits.data() + static_cast<std::size_t>(top_down ? y : height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
            std::uint32_t rgb = 0;
            if (bpp <= 8) {
                const std::size_t bit = static_cast<std::size_t>(x) * bpp;
                const unsigned byte = src[bit / 8];
                // The leftmost pixel sits in the highest bits of a byte. At 4 bits per pixel, x =
                // 2 starts at bit 8 and takes byte 1 shifted by 4, while x = 3 takes the same byte
                // shifted by 0.
                const unsigned index = (byte >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
                // A short palette can leave indices without an entry; such pixels stay black
                // instead of reading beyond the table.
                if (index < palette_size) {
                    const std::uint8_t* q = palette + 4 * index;
                    rgb = (std::uint32_t{q[2]} << 16) | (std::uint32_t{q[1]} << 8) | q[0];
                }
            } else {
                // At 32 bits the step is four bytes and the fourth byte is ignored.
                const std::uint8_t* p = src + static_cast<std::size_t>(x) * (bpp / 8);
                rgb = (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
            }
            out->set_rgb(x, y, rgb);
        }
    }
    return KIT_SUCCESS;
}

}  // namespace zeta::imaging
