#include "platform/imaging/metafile_writer.h"

#include <cmath>

#include "platform/imaging/byte_io.h"
#include "platform/imaging/dib.h"
#include "platform/imaging/kit.h"

namespace zeta::imaging {

namespace {

constexpr std::uint16_t MM_ANISOTROPIC = 8;
constexpr std::size_t emf_header_size = 108;
constexpr std::size_t stretchdibits_fixed_size = 80;

// Hundredths of a millimetre covered by n pixels at dpi.
std::int32_t himetric(int pixels, int dpi) { return static_cast<std::int32_t>(std::lround(pixels * 2540.0 / dpi)); }

}  // namespace

int write_wmf(const Bitmap& bitmap, int bits_per_pixel, std::vector<std::uint8_t>* out) {
    if (!bitmap.allocated) return KIT_ERROR_NO_BITMAP;
    if (bitmap.width > 32767 || bitmap.height > 32767) return KIT_ERROR_TOO_LARGE;
    Dib dib;
    if (int rc = make_dib(bitmap, bits_per_pixel, &dib); rc != KIT_SUCCESS) return rc;
    const auto w = static_cast<std::int16_t>(bitmap.width);
    const auto h = static_cast<std::int16_t>(bitmap.height);

    // Records after the standard header, each with its size in 16-bit words.
    std::vector<std::uint8_t> records;
    detail::ByteWriter r(records);
    r.u32(4).u16(META_SETMAPMODE).u16(MM_ANISOTROPIC);
    r.u32(5).u16(META_SETWINDOWORG).i16(0).i16(0);  // y, x
    r.u32(5).u16(META_SETWINDOWEXT).i16(h).i16(w);
    const std::size_t stretch_bytes = 28 + dib.info.size() + dib.bits.size();
    const std::uint32_t stretch_words = static_cast<std::uint32_t>(stretch_bytes / 2);
    r.u32(stretch_words).u16(META_STRETCHDIB).u32(SRCCOPY).u16(DIB_RGB_COLORS);
    r.i16(h).i16(w).i16(0).i16(0);  // source height, width, y, x
    r.i16(h).i16(w).i16(0).i16(0);  // destination height, width, y, x
    r.bytes(dib.info).bytes(dib.bits);
    r.u32(3).u16(META_EOF);

    out->clear();
    out->reserve(22 + 18 + records.size());
    detail::ByteWriter m(*out);
    // Placeable header; its checksum is the XOR of the ten words before it.
    const std::uint16_t inch = static_cast<std::uint16_t>(bitmap.x_dpi > 0 ? bitmap.x_dpi : 96);
    const std::uint16_t words[10] = {static_cast<std::uint16_t>(placeable_key & 0xFFFF),
                                     static_cast<std::uint16_t>(placeable_key >> 16),
                                     0,
                                     0,
                                     0,
                                     static_cast<std::uint16_t>(w),
                                     static_cast<std::uint16_t>(h),
                                     inch,
                                     0,
                                     0};
    std::uint16_t checksum = 0;
    for (std::uint16_t word : words) {
        m.u16(word);
        checksum ^= word;
    }
    m.u16(checksum);
    const std::uint32_t total_words = static_cast<std::uint32_t>((18 + records.size()) / 2);
    m.u16(1).u16(9).u16(0x0300).u32(total_words).u16(0).u32(stretch_words).u16(0);
    m.bytes(records);
    return KIT_SUCCESS;
}

int write_emf(const Bitmap& bitmap, int bits_per_pixel, std::vector<std::uint8_t>* out) {
    if (!bitmap.allocated) return KIT_ERROR_NO_BITMAP;
    Dib dib;
    if (int rc = make_dib(bitmap, bits_per_pixel, &dib); rc != KIT_SUCCESS) return rc;
    const int x_dpi = bitmap.x_dpi > 0 ? bitmap.x_dpi : 96;
    const int y_dpi = bitmap.y_dpi > 0 ? bitmap.y_dpi : 96;
    const std::size_t stretch_size = stretchdibits_fixed_size + dib.info.size() + dib.bits.size();
    const std::size_t total = emf_header_size + stretch_size + 20;
    if (total > 0xFFFFFFFFu) return KIT_ERROR_TOO_LARGE;

    out->clear();
    out->reserve(total);
    detail::ByteWriter e(*out);
    // Bounds and frame are inclusive rectangles.
    e.u32(EMR_HEADER).u32(static_cast<std::uint32_t>(emf_header_size));
    e.i32(0).i32(0).i32(bitmap.width - 1).i32(bitmap.height - 1);
    e.i32(0).i32(0).i32(himetric(bitmap.width, x_dpi) - 1).i32(himetric(bitmap.height, y_dpi) - 1);
    e.u32(emf_signature).u32(0x00010000).u32(static_cast<std::uint32_t>(total)).u32(3);
    e.u16(1).u16(0);         // handles (the reserved one), reserved
    e.u32(0).u32(0).u32(0);  // description length and offset, palette entries
    // A reference device of the bitmap's resolution: 10 inches of pixels.
    e.i32(x_dpi * 10).i32(y_dpi * 10).i32(254).i32(254);
    e.u32(0).u32(0).u32(0);     // no pixel format, not OpenGL
    e.i32(254000).i32(254000);  // the reference device in micrometres

    const auto info_size = static_cast<std::uint32_t>(dib.info.size());
    e.u32(EMR_STRETCHDIBITS).u32(static_cast<std::uint32_t>(stretch_size));
    e.i32(0).i32(0).i32(bitmap.width - 1).i32(bitmap.height - 1);
    e.i32(0).i32(0);                                       // destination x, y
    e.i32(0).i32(0).i32(bitmap.width).i32(bitmap.height);  // source x, y, cx, cy
    e.u32(static_cast<std::uint32_t>(stretchdibits_fixed_size)).u32(info_size);
    e.u32(static_cast<std::uint32_t>(stretchdibits_fixed_size) + info_size)
        .u32(static_cast<std::uint32_t>(dib.bits.size()));
    e.u32(DIB_RGB_COLORS).u32(SRCCOPY);
    e.i32(bitmap.width).i32(bitmap.height);  // destination cx, cy
    e.bytes(dib.info).bytes(dib.bits);

    e.u32(EMR_EOF).u32(20).u32(0).u32(16).u32(20);
    return KIT_SUCCESS;
}

}  // namespace zeta::imaging
