/*
 * Takes in the bytes of an enhanced metafile, checks them once, and draws the bitmaps they hold
 * onto a canvas. The factory function is the only way to get an object: it checks the header sizes
 * and walks the record chain up to the end record. Rendering then walks the same chain and relies
 * on those checks for its step sizes and its divisors. Each bitmap record is unpacked by
 * read_dib() and sampled pixel by pixel, later records painting over earlier ones. The stored
 * bytes do not change after loading, so rendering and saving are const.
 */
#include "platform/imaging/enh_metafile.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "platform/imaging/byte_io.h"
#include "platform/imaging/dib.h"
#include "platform/imaging/file_output.h"
#include "platform/imaging/kit.h"
#include "platform/imaging/metafile_writer.h"

namespace zeta::imaging {

namespace {

constexpr std::size_t min_header_size = 88;

}  // namespace

// The fields are read first and ok() is asked afterwards, so input too short to hold the signature
// at offset 40 gives false.
bool looks_like_emf(std::span<const std::uint8_t> bytes) noexcept {
    detail::ByteReader r(bytes);
    const bool yes = r.u32(0) == EMR_HEADER && r.u32(40) == emf_signature;
    return r.ok() && yes;
}

// Fills a private object and hands it over as the last step, so on any error *out keeps what it
// held.
int EnhMetafile::from_bytes(std::vector<std::uint8_t> bytes, std::unique_ptr<EnhMetafile>* out) {
    if (!looks_like_emf(bytes)) return KIT_ERROR_FILE_FORMAT;
    detail::ByteReader r(bytes);
    const std::uint32_t header_size = r.u32(4);
    if (header_size < min_header_size || header_size > bytes.size() || header_size % 4) return KIT_ERROR_CORRUPT_DATA;
    std::unique_ptr<EnhMetafile> m(new (std::nothrow) EnhMetafile);
    if (!m) return KIT_ERROR_NO_MEMORY;
    m->bounds_left_ = r.i32(8);
    m->bounds_top_ = r.i32(12);
    m->bounds_right_ = r.i32(16);
    m->bounds_bottom_ = r.i32(20);
    m->frame_left_ = r.i32(24);
    m->frame_top_ = r.i32(28);
    m->frame_right_ = r.i32(32);
    m->frame_bottom_ = r.i32(36);
    // Sizes computed in 64 bits: the fields are the file's and may be anything.
    const auto span_of = [](std::int32_t lo, std::int32_t hi) { return std::int64_t{hi} - lo + 1; };
    // The bounds are inclusive, so 0 to 639 is 640 pixels. A right edge left of the left edge
    // gives zero or less and is refused below.
    const std::int64_t w = span_of(m->bounds_left_, m->bounds_right_);
    const std::int64_t h = span_of(m->bounds_top_, m->bounds_bottom_);
    if (w <= 0 || h <= 0) return KIT_ERROR_IMAGE_EMPTY;
    if (w > max_bitmap_side || h > max_bitmap_side || static_cast<std::uint64_t>(w * h) > max_metafile_pixels)
        return KIT_ERROR_TOO_LARGE;
    // These limits let width_himetric() and height_himetric() compute in 32 bits without overflow,
    // and keep the divisors in render() positive.
    if (span_of(m->frame_left_, m->frame_right_) <= 0 || span_of(m->frame_top_, m->frame_bottom_) <= 0 ||
        span_of(m->frame_left_, m->frame_right_) > INT32_MAX || span_of(m->frame_top_, m->frame_bottom_) > INT32_MAX)
        return KIT_ERROR_CORRUPT_DATA;
    // The record chain must end with EMR_EOF inside the bytes.
    std::size_t at = 0;
    // Stays false when the records fill the bytes exactly without an end record, which is refused
    // after the loop.
    bool eof = false;
    while (at < bytes.size()) {
        const std::uint32_t type = r.u32(at);
        const std::uint32_t size = r.u32(at + 4);
        // A record holds at least its type and size, 8 bytes, so every step moves forward and the
        // loop must end. Comparing with the bytes left, instead of adding size to the position,
        // cannot wrap. render() steps by the same sizes without testing them again.
        if (!r.ok() || size < 8 || size % 4 || size > bytes.size() - at) return KIT_ERROR_CORRUPT_DATA;
        at += size;
        if (type == EMR_EOF) {
            eof = true;
            break;
        }
    }
    if (!eof) return KIT_ERROR_CORRUPT_DATA;
    // Drops whatever follows the end record, so bytes() and save() give the metafile without
    // trailing data.
    bytes.resize(at);
    m->bytes_ = std::move(bytes);
    *out = std::move(m);
    return KIT_SUCCESS;
}

// Renders at the size of the bounds through the other overload, then replaces the resolution that
// one sets. Bounds 640 pixels wide with a frame of 16256 hundredths of a millimetre give 640 *
// 2540 / 16256 = 100 dpi.
int EnhMetafile::render(Bitmap* out) const noexcept {
    const std::int32_t wh = width_himetric(), hh = height_himetric();
    int rc = render(out, width_pixels(), height_pixels());
    if (rc == KIT_SUCCESS) {
        // The resolution the frame implies for the bounds.
        out->x_dpi = std::max(1, static_cast<int>(std::lround(width_pixels() * 2540.0 / wh)));
        out->y_dpi = std::max(1, static_cast<int>(std::lround(height_pixels() * 2540.0 / hh)));
    }
    return rc;
}

// Draws on a local canvas and moves it to *out only at the end, so a damaged record or a failed
// allocation leaves the caller's bitmap as it was.
int EnhMetafile::render(Bitmap* out, int width, int height) const noexcept {
    if (!out) return KIT_ERROR_NO_BITMAP;
    if (width <= 0 || height <= 0) return KIT_ERROR_IMAGE_EMPTY;
    if (width > max_bitmap_side || height > max_bitmap_side) return KIT_ERROR_TOO_LARGE;
    try {
        Bitmap canvas;
        allocate_bitmap(canvas, width, height, ColorOrder::rgb, 0xFFFFFF);
        // An arbitrary target size says nothing about resolution, so a fixed value is set; the
        // overload without a size overwrites it.
        canvas.x_dpi = canvas.y_dpi = 96;
        // Logical units are the bounds' device pixels; map them onto the canvas.
        const double sx = static_cast<double>(width) / width_pixels();
        const double sy = static_cast<double>(height) / height_pixels();
        detail::ByteReader r(bytes_);
        std::size_t at = 0;
        while (at < bytes_.size()) {
            const std::uint32_t type = r.u32(at);
            const std::uint32_t size = r.u32(at + 4);
            if (type == EMR_EOF) break;
            if (type == EMR_STRETCHDIBITS) {
                const std::int32_t x_dest = r.i32(at + 24), y_dest = r.i32(at + 28);
                const std::int32_t x_src = r.i32(at + 32), y_src = r.i32(at + 36);
                const std::int32_t cx_src = r.i32(at + 40), cy_src = r.i32(at + 44);
                const std::uint32_t off_bmi = r.u32(at + 48), cb_bmi = r.u32(at + 52);
                const std::uint32_t off_bits = r.u32(at + 56), cb_bits = r.u32(at + 60);
                const std::int32_t cx_dest = r.i32(at + 72), cy_dest = r.i32(at + 76);
                // The offsets count from the start of the record. Widening to 64 bits before
                // adding keeps a huge offset from wrapping round to a small sum, and subspan()
                // below needs both ranges to lie inside the record.
                if (!r.ok() || std::uint64_t{off_bmi} + cb_bmi > size || std::uint64_t{off_bits} + cb_bits > size)
                    return KIT_ERROR_CORRUPT_DATA;
                Bitmap dib;
                const std::span<const std::uint8_t> record(bytes_.data() + at, size);
                int rc = read_dib(record.subspan(off_bmi, cb_bmi), record.subspan(off_bits, cb_bits), &dib);
                // One DIB that cannot be read ends the whole rendering with its code; it is not
                // skipped.
                if (rc != KIT_SUCCESS) return rc;
                // A bottom-up DIB counts its source rows from the bottom.
                // In 64 bits: the fields are the file's and may be anything.
                const std::int64_t top_src =
                    r.i32(at + off_bmi + 8) > 0 ? std::int64_t{dib.height} - y_src - cy_src : std::int64_t{y_src};
                // Zero destination extents would divide by zero below, so the record is passed
                // over. Negative ones are kept and draw a mirrored picture.
                if (cx_src <= 0 || cy_src <= 0 || cx_dest == 0 || cy_dest == 0) {
                    at += size;
                    continue;
                }
                // Destination pixels on the canvas, each sampling its nearest source pixel.
                const double left = (static_cast<double>(x_dest) - bounds_left_) * sx;
                const double top = (static_cast<double>(y_dest) - bounds_top_) * sy;
                // With a negative extent right is less than left, or bottom less than top, which
                // is why the pixel ranges below take the minimum and maximum.
                const double right = left + cx_dest * sx, bottom = top + cy_dest * sy;
                // Clamped before rounding, so that far-off coordinates convert safely.
                auto pixel = [](double v, int limit) {
                    return static_cast<int>(std::lround(std::clamp(v, 0.0, static_cast<double>(limit))));
                };
                const int x0 = pixel(std::min(left, right), width), x1 = pixel(std::max(left, right), width);
                const int y0 = pixel(std::min(top, bottom), height), y1 = pixel(std::max(top, bottom), height);
                for (int y = y0; y < y1; ++y) {
                    // Measures from the pixel's centre. For a mirrored picture both the numerator
                    // and the denominator are negative, so the fraction still runs from 0 to 1.
                    const double fy = ((y + 0.5) - top) / (bottom - top);
                    // read_dib() has already put the rows in top-down order, so top_src counts
                    // from the top. A bottom-up DIB of 100 rows with y_src 10 and cy_src 30 gives
                    // 100 - 10 - 30 = 60, and rows 60 to 89 are sampled.
                    const auto syi = static_cast<std::int64_t>(std::floor(top_src + fy * cy_src));
                    // The source rectangle may reach outside the DIB; canvas pixels that fall
                    // there keep the background or an earlier record's picture.
                    if (syi < 0 || syi >= dib.height) continue;
                    for (int x = x0; x < x1; ++x) {
                        const double fx = ((x + 0.5) - left) / (right - left);
                        // Five source pixels over ten canvas pixels from left = 0 and x_src = 0: x
                        // = 3 gives 0.35 * 5 = 1.75, so source column 1.
                        const auto sxi = static_cast<std::int64_t>(std::floor(x_src + fx * cx_src));
                        if (sxi < 0 || sxi >= dib.width) continue;
                        canvas.set_rgb(x, y, dib.rgb_at(static_cast<int>(sxi), static_cast<int>(syi)));
                    }
                }
            }
            at += size;
        }
        *out = std::move(canvas);
        return KIT_SUCCESS;
    } catch (const std::bad_alloc&) {
        return KIT_ERROR_NO_MEMORY;
    }
}

int EnhMetafile::save(const std::string& filename) const noexcept { return write_file_replacing(filename, bytes_); }

}  // namespace zeta::imaging
