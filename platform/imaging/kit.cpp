/*
 * Ties the imaging operations together: it picks a decoder or encoder by format, turns failures
 * into kit codes, and handles the bitmap memory and rectangles itself. Loading looks at the bytes,
 * lets the matching decoder fill a local bitmap and moves that to the caller. Saving encodes the
 * whole picture in memory and only then hands the bytes to the file writer. Operations that build
 * a new bitmap finish it locally before they put it in the target. The only shared data is a
 * constant table of codes and texts.
 */
#include "platform/imaging/kit.h"

#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "platform/imaging/enh_metafile.h"
#include "platform/imaging/file_output.h"
#include "platform/imaging/metafile_writer.h"
#include "platform/imaging/raster_codec.h"
#include "platform/imaging/wmf_render.h"

namespace zeta::imaging {

namespace {

// One row of the table that serves both the text lookup and the list of codes, so the two cannot
// drift apart.
struct CodeText {
    int code;
    std::string_view text;
};

// The row with code 0 and an empty text must stay last, since all_codes leaves out exactly the
// last row. A new code needs a row before it and a larger array size.
constexpr std::array<CodeText, 18> code_texts{{
    {KIT_SUCCESS, "Success"},
    {KIT_ERROR_NO_MEMORY, "Not enough memory available"},
    {KIT_ERROR_NO_BITMAP, "Invalid bitmap handle"},
    {KIT_ERROR_MEMORY_TOO_LOW, "Not enough memory available"},
    {KIT_ERROR_FILE_WRITE, "Error writing file"},
    {KIT_ERROR_ENCODE, "Error compressing image data"},
    {KIT_ERROR_CORRUPT_DATA, "Image data is corrupt"},
    {KIT_ERROR_INVALID_FILENAME, "Invalid filename specified"},
    {KIT_ERROR_FILE_FORMAT, "Invalid file format"},
    {KIT_ERROR_BITS_PER_PIXEL, "Invalid bits per pixel for this file format"},
    {KIT_ERROR_RECTANGLE, "Invalid rectangle specified"},
    {KIT_ERROR_INVALID_PARAMETER, "Invalid parameter passed"},
    {KIT_ERROR_FILE_OPEN, "Not able to open file"},
    {KIT_ERROR_TOO_LARGE, "Image dimensions are too large"},
    {KIT_ERROR_NOT_SUPPORTED, "Feature not supported"},
    {KIT_ERROR_QFACTOR, "Invalid QFactor specified"},
    {KIT_ERROR_IMAGE_EMPTY, "Image is empty "},
    {0, {}},
}};

// Built at compile time from the table without its closing row, so kit_codes() can return a span
// over static storage.
constexpr std::array<int, code_texts.size() - 1> all_codes = [] {
    std::array<int, code_texts.size() - 1> codes{};
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = code_texts[i].code;
    return codes;
}();

bool valid_order(ColorOrder order) {
    return order == ColorOrder::native || order == ColorOrder::rgb || order == ColorOrder::bgr;
}

// The rectangle lies inside a width x height bitmap (computed without overflow).
bool inside(int left, int top, int width, int height, int bitmap_width, int bitmap_height) {
    // The size is subtracted from the bitmap's instead of added to the position, which could
    // overflow. In a 640 pixel wide bitmap a rectangle 100 wide may start at 540 at most. The
    // tests for positive sizes come first, so the subtraction stays in range.
    return width > 0 && height > 0 && left >= 0 && top >= 0 && left <= bitmap_width - width &&
           top <= bitmap_height - height;
}

// Swaps the first and third byte of each pixel in place when the stored order differs from the
// wanted one. ColorOrder::native counts as rgb here, as it does in allocate_bitmap().
void set_order(Bitmap& bitmap, ColorOrder order) {
    const ColorOrder want = order == ColorOrder::bgr ? ColorOrder::bgr : ColorOrder::rgb;
    if (bitmap.order == want) return;
    for (std::size_t i = 0; i + 2 < bitmap.pixels.size(); i += 3) std::swap(bitmap.pixels[i], bitmap.pixels[i + 2]);
    bitmap.order = want;
}

}  // namespace

// Builds a new bitmap and moves it in last, so if the allocation throws the old one is still
// intact. Size limits are left to the callers. It can throw, unlike the kit's public operations,
// which catch the exception.
void allocate_bitmap(Bitmap& bitmap, int width, int height, ColorOrder order, std::uint32_t fill_rgb) {
    Bitmap b;
    b.width = width;
    b.height = height;
    b.order = order == ColorOrder::bgr ? ColorOrder::bgr : ColorOrder::rgb;
    b.pixels.resize(b.stride() * static_cast<std::size_t>(height));
    b.allocated = true;
    // resize() has already zeroed the pixels, so black needs no work.
    if (fill_rgb != 0) {
        for (int x = 0; x < width; ++x) b.set_rgb(x, 0, fill_rgb);
        // Only row 0 is set pixel by pixel in the right byte order; the other rows are copies of
        // its bytes.
        for (int y = 1; y < height; ++y) std::copy(b.row(0), b.row(0) + b.stride(), b.row(y));
    }
    bitmap = std::move(b);
}

std::optional<std::string_view> kit_error_text(int code) noexcept {
    // The test for an empty text keeps the closing row from matching, so code 0 gives nullopt.
    for (const CodeText& c : code_texts)
        if (c.code == code && !c.text.empty()) return c.text;
    return std::nullopt;
}

std::span<const int> kit_codes() noexcept { return all_codes; }

int load_from_memory(const std::uint8_t* buffer, Bitmap* bitmap, int bits_per_pixel, ColorOrder order,
                     std::size_t length) noexcept {
    if (!bitmap) return KIT_ERROR_NO_BITMAP;
    if (!buffer || !valid_order(order)) return KIT_ERROR_INVALID_PARAMETER;
    if (bits_per_pixel != 0 && bits_per_pixel != 24) return KIT_ERROR_BITS_PER_PIXEL;
    // From here on a failure leaves the caller's bitmap unallocated. The argument errors above
    // return before this and leave it as it was.
    free_bitmap(bitmap);
    try {
        const std::span<const std::uint8_t> bytes(buffer, length);
        Bitmap loaded;
        // This result stands when none of the format checks below recognises the data.
        int rc = KIT_ERROR_FILE_FORMAT;
        if (looks_like_wmf(bytes)) {
            rc = render_wmf(bytes, metafile_render_dpi, order, &loaded);
        } else if (looks_like_emf(bytes)) {
            std::unique_ptr<EnhMetafile> emf;
            rc = EnhMetafile::from_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), &emf);
            if (rc == KIT_SUCCESS) rc = emf->render(&loaded);
            // The metafile player draws in rgb order, so the wanted order is applied afterwards;
            // the other two decoders are given the order directly.
            if (rc == KIT_SUCCESS) set_order(loaded, order);
        } else if (const auto raster = sniff_raster(bytes)) {
            rc = decode_raster(bytes, *raster, order, &loaded);
        }
        if (rc != KIT_SUCCESS) return rc;
        *bitmap = std::move(loaded);
        return KIT_SUCCESS;
    } catch (const std::bad_alloc&) {
        return KIT_ERROR_NO_MEMORY;
    }
}

// The new bitmap is complete before the target is touched, so target and source may be the same
// object, which crops a bitmap in place. On any error the target is unchanged.
int copy_rect(Bitmap* target, const Bitmap* source, int left, int top, int width, int height) noexcept {
    if (!target || !source || !source->allocated) return KIT_ERROR_NO_BITMAP;
    if (!inside(left, top, width, height, source->width, source->height)) return KIT_ERROR_RECTANGLE;
    try {
        Bitmap copy;
        // Taking over the source's byte order lets the rows be copied as raw bytes.
        allocate_bitmap(copy, width, height, source->order);
        copy.x_dpi = source->x_dpi;
        copy.y_dpi = source->y_dpi;
        copy.source_bits_per_pixel = source->source_bits_per_pixel;
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* src = source->row(top + y) + static_cast<std::size_t>(left) * 3;
            std::copy(src, src + copy.stride(), copy.row(y));
        }
        // When both are the same object the move assignment alone replaces the old pixels.
        if (target != source) free_bitmap(target);
        *target = std::move(copy);
        return KIT_SUCCESS;
    } catch (const std::bad_alloc&) {
        return KIT_ERROR_NO_MEMORY;
    }
}

int refresh_bitmap(Bitmap* bitmap) noexcept {
    if (!bitmap || !bitmap->allocated) return KIT_ERROR_NO_BITMAP;
    return KIT_SUCCESS;
}

// Both rectangles share one width and height, so pixels are copied one to one without scaling.
// Both are checked before the first write, so a refused call changes nothing.
int combine_bitmap(Bitmap* target, int left, int top, int width, int height, const Bitmap* source, int source_left,
                   int source_top, CombineMode mode) noexcept {
    if (!target || !target->allocated || !source || !source->allocated) return KIT_ERROR_NO_BITMAP;
    if (mode != CombineMode::copy) return KIT_ERROR_NOT_SUPPORTED;
    if (!inside(left, top, width, height, target->width, target->height) ||
        !inside(source_left, source_top, width, height, source->width, source->height))
        return KIT_ERROR_RECTANGLE;
    if (target == source && (left != source_left || top != source_top)) {
        // Overlapping parts of one bitmap: go through a copy.
        Bitmap part;
        // The second call gets a separate source bitmap, so it does not come back into this
        // branch. If the copy fails, the target has not been written to.
        if (int rc = copy_rect(&part, source, source_left, source_top, width, height); rc != KIT_SUCCESS) return rc;
        return combine_bitmap(target, left, top, width, height, &part, 0, 0, mode);
    }
    for (int y = 0; y < height; ++y) {
        // With equal byte order whole row parts are copied. Otherwise each pixel passes through a
        // 0xRRGGBB value, which rearranges its bytes.
        if (source->order == target->order) {
            const std::uint8_t* src = source->row(source_top + y) + static_cast<std::size_t>(source_left) * 3;
            std::copy(src, src + static_cast<std::size_t>(width) * 3,
                      target->row(top + y) + static_cast<std::size_t>(left) * 3);
        } else {
            for (int x = 0; x < width; ++x)
                target->set_rgb(left + x, top + y, source->rgb_at(source_left + x, source_top + y));
        }
    }
    return KIT_SUCCESS;
}

int free_bitmap(Bitmap* bitmap) noexcept {
    if (!bitmap) return KIT_ERROR_NO_BITMAP;
    *bitmap = Bitmap{};
    return KIT_SUCCESS;
}

std::unique_ptr<EnhMetafile> convert_to_emf(const Bitmap* bitmap) noexcept {
    if (!bitmap || !bitmap->allocated) return nullptr;
    try {
        std::vector<std::uint8_t> bytes;
        // The writer's output goes back through the checks of from_bytes(), which is the only way
        // to make an EnhMetafile.
        if (write_emf(*bitmap, 24, &bytes) != KIT_SUCCESS) return nullptr;
        std::unique_ptr<EnhMetafile> emf;
        if (EnhMetafile::from_bytes(std::move(bytes), &emf) != KIT_SUCCESS) return nullptr;
        return emf;
    } catch (...) {
        return nullptr;  // the caller reports a picture it could not make
    }
}

int prepare_for_tiff(Bitmap* bitmap) noexcept {
    if (!bitmap || !bitmap->allocated) return KIT_ERROR_NO_BITMAP;
    return KIT_SUCCESS;
}

// Picks the encoder by format and leaves the check of bits_per_pixel and quality_factor to it.
int encode_bitmap(const Bitmap* bitmap, FileFormat format, int bits_per_pixel, int quality_factor,
                  std::vector<std::uint8_t>* out) noexcept {
    if (!bitmap || !bitmap->allocated) return KIT_ERROR_NO_BITMAP;
    if (!out) return KIT_ERROR_INVALID_PARAMETER;
    try {
        switch (format) {
            case FileFormat::wmf: return write_wmf(*bitmap, bits_per_pixel, out);
            case FileFormat::emf: return write_emf(*bitmap, bits_per_pixel, out);
            case FileFormat::bmp:
            case FileFormat::gif:
            case FileFormat::tif:
            case FileFormat::jpeg:
            case FileFormat::png: return encode_raster(*bitmap, format, bits_per_pixel, quality_factor, out);
        }
        // Reached when format holds a number that is none of the enumerators, for example after a
        // cast from an integer.
        return KIT_ERROR_FILE_FORMAT;
    } catch (const std::bad_alloc&) {
        return KIT_ERROR_NO_MEMORY;
    }
}

int save_bitmap(const std::string& filename, const Bitmap* bitmap, FileFormat format, int bits_per_pixel,
                int quality_factor) noexcept {
    if (filename.empty()) return KIT_ERROR_INVALID_FILENAME;
    try {
        std::vector<std::uint8_t> bytes;
        // Encoding comes first, so a picture that cannot be encoded never touches the disk. A null
        // or unallocated bitmap is refused in there as well.
        if (int rc = encode_bitmap(bitmap, format, bits_per_pixel, quality_factor, &bytes); rc != KIT_SUCCESS)
            return rc;
        return write_file_replacing(filename, bytes);
    } catch (const std::bad_alloc&) {
        return KIT_ERROR_NO_MEMORY;
    }
}

}  // namespace zeta::imaging
