/*
 * Converts between encoded image bytes and Bitmap through Magick++. sniff_raster picks a format
 * from the leading bytes, decode_raster turns the bytes of a given format into an opaque bitmap,
 * and encode_raster builds a palette or direct-colour image and writes it with the matching coder.
 * Decoding and encoding both call ensure_magick before they touch the library. Exceptions are
 * turned into kit codes, and the caller's output is replaced only as the last step, so an error
 * code from a failed conversion leaves the old contents there.
 */
#include "platform/imaging/raster_codec.h"

#include <Magick++.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/imaging/palette.h"

namespace zeta::imaging {

namespace {

// The length test must come first, since std::equal would otherwise read past the end of short
// input.
bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix) {
    if (bytes.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Gives null for a format that cannot be written, which encode_raster reports as
// KIT_ERROR_FILE_FORMAT. Only PNG has separate coder names for the two depths; for the others the
// image itself carries the depth.
const char* coder_of(FileFormat format, int bits_per_pixel) {
    switch (format) {
        case FileFormat::bmp: return "BMP3";  // the 40-byte info header every reader knows
        case FileFormat::gif: return "GIF";
        case FileFormat::tif: return "TIFF";
        case FileFormat::jpeg: return "JPEG";
        case FileFormat::png: return bits_per_pixel == 8 ? "PNG8" : "PNG24";
        default: return nullptr;
    }
}

// A Magick++ image of the bitmap's pixels as they are (24-bit, direct colour).
Magick::Image direct_image(const Bitmap& bitmap) {
    Magick::Image image;
    // Quiet mode keeps Magick++ from throwing on mere warnings; errors still throw.
    image.quiet(true);
    // The map string tells the library the byte order, so no swapping is needed. It reads three
    // bytes per pixel with no gap between rows, so the bitmap's pixels must be packed that way.
    image.read(static_cast<std::size_t>(bitmap.width), static_cast<std::size_t>(bitmap.height),
               bitmap.order == ColorOrder::bgr ? "BGR" : "RGB", Magick::CharPixel, bitmap.pixels.data());
    image.type(Magick::TrueColorType);
    return image;
}

// An 8-bit channel value as a quantum of the library's depth.
MagickCore::Quantum quantum_of(std::uint32_t v) {
    // Scales so that 255 reaches the full range. At a depth of 16 the factor is 65535 / 255 = 257,
    // so 0x80 becomes 32896; at a depth of 8 it is 1. The mask lets callers pass a shifted colour
    // with higher bits still set.
    constexpr unsigned long range = (1ul << MAGICKCORE_QUANTUM_DEPTH) - 1;
    return static_cast<MagickCore::Quantum>((v & 0xFF) * (range / 255));
}

// A palette image holding the bitmap's indices and a colour map of exactly 256
// entries.
Magick::Image palette_image(const Bitmap& bitmap) {
    const IndexedImage indexed = index_colours(bitmap);
    Magick::Image image(
        Magick::Geometry(static_cast<std::size_t>(bitmap.width), static_cast<std::size_t>(bitmap.height)),
        Magick::Color(0, 0, 0));
    image.quiet(true);
    // Makes this object the sole owner of the underlying image before it is written directly. The
    // core pointer must be fetched afterwards, because this call may replace the image.
    image.modifyImage();
    MagickCore::Image* core = image.image();
    // Thrown as bad_alloc so that encode_raster answers KIT_ERROR_NO_MEMORY rather than
    // KIT_ERROR_ENCODE.
    if (MagickCore::AcquireImageColormap(core, 256) == MagickCore::MagickFalse) throw std::bad_alloc();
    for (std::size_t i = 0; i < 256; ++i) {
        const std::uint32_t rgb = indexed.palette[i];
        core->colormap[i].red = quantum_of(rgb >> 16);
        core->colormap[i].green = quantum_of(rgb >> 8);
        core->colormap[i].blue = quantum_of(rgb);
        core->colormap[i].opacity = 0;  // opaque
    }
    {
        // The inner scope releases the pixel view before the image type is set below.
        Magick::Pixels view(image);
        for (int y = 0; y < bitmap.height; ++y) {
            // The index pointer belongs to the region fetched last, so it is asked for after get,
            // and both pointers are fetched anew for each row.
            MagickCore::PixelPacket* p = view.get(0, y, static_cast<std::size_t>(bitmap.width), 1);
            MagickCore::IndexPacket* ix = view.indexes();
            const std::uint8_t* src =
                indexed.indices.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(bitmap.width);
            for (int x = 0; x < bitmap.width; ++x) {
                // Index and colour are written together so that the two descriptions of the pixel
                // agree.
                ix[x] = src[x];
                p[x] = core->colormap[src[x]];
            }
            // Writes the row back to the image; it must come before the next get.
            view.sync();
        }
    }
    image.type(Magick::PaletteType);
    return image;
}

}  // namespace

// Starts the library once per process, and concurrent first callers wait for the result. The
// lambda catches everything, so call_once counts a failed start as done: it is not tried again,
// and later calls keep returning false.
bool ensure_magick() noexcept {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        try {
            // Keep the process locale whatever the library's start-up does to it.
            const char* now = std::setlocale(LC_ALL, nullptr);
            // Copied because a later setlocale call may overwrite the string behind the returned
            // pointer.
            const std::string saved = now ? now : "C";
            Magick::InitializeMagick(nullptr);
            const char* after = std::setlocale(LC_ALL, nullptr);
            if (!after || saved != after) std::setlocale(LC_ALL, saved.c_str());
            started = true;
        } catch (...) {
            started = false;  // every codec call then fails with its own kit error
        }
    });
    return started;
}

// Knows BMP, GIF, PNG and JPEG; anything else, TIFF included, gives nullopt. Two letters alone are
// a weak sign of a BMP, so a minimum length is asked for as well.
std::optional<FileFormat> sniff_raster(std::span<const std::uint8_t> bytes) noexcept {
    if (starts_with(bytes, {'B', 'M'}) && bytes.size() >= 26) return FileFormat::bmp;
    if (starts_with(bytes, {'G', 'I', 'F', '8', '7', 'a'}) || starts_with(bytes, {'G', 'I', 'F', '8', '9', 'a'}))
        return FileFormat::gif;
    if (starts_with(bytes, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return FileFormat::png;
    if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) return FileFormat::jpeg;
    return std::nullopt;
}

int decode_raster(std::span<const std::uint8_t> bytes, FileFormat format, ColorOrder order, Bitmap* out) noexcept {
    if (!out) return KIT_ERROR_NO_BITMAP;
    const char* coder = nullptr;
    // The caller's format chooses the coder, and the bytes are not sniffed again. Formats without
    // a case here, TIFF among them, are refused before the library is started.
    switch (format) {
        case FileFormat::bmp: coder = "BMP"; break;
        case FileFormat::gif: coder = "GIF"; break;
        case FileFormat::png: coder = "PNG"; break;
        case FileFormat::jpeg: coder = "JPEG"; break;
        default: return KIT_ERROR_FILE_FORMAT;
    }
    if (!ensure_magick()) return KIT_ERROR_NOT_SUPPORTED;
    try {
        const Magick::Blob blob(bytes.data(), bytes.size());
        // The size first, so a header that claims a huge picture allocates nothing.
        Magick::Image probe;
        probe.quiet(true);
        probe.magick(coder);
        // Ping reads the picture's attributes without keeping its pixels.
        probe.ping(blob);
        const std::size_t w = probe.columns(), h = probe.rows();
        if (w == 0 || h == 0) return KIT_ERROR_IMAGE_EMPTY;
        // This limit has to pass before the buffers of w * h * 4 bytes are sized and before the
        // sides are cast to int.
        if (w > static_cast<std::size_t>(max_bitmap_side) || h > static_cast<std::size_t>(max_bitmap_side))
            return KIT_ERROR_TOO_LARGE;

        Magick::Image image;
        image.quiet(true);
        image.magick(coder);
        image.read(blob);
        // The buffers below are sized from the ping, so a full read that yields other dimensions
        // is refused.
        if (image.columns() != w || image.rows() != h) return KIT_ERROR_CORRUPT_DATA;
        // Alpha only where the picture has an alpha channel: without one its opacity
        // values are not meant to be read.
        std::vector<std::uint8_t> rgba(w * h * 4, 255);
        // The buffer starts out as 255 throughout. Without an alpha channel only the three colour
        // bytes of each pixel are copied in, and the fourth stays opaque.
        if (image.matte()) {
            image.write(0, 0, w, h, "RGBA", Magick::CharPixel, rgba.data());
        } else {
            std::vector<std::uint8_t> rgb(w * h * 3);
            image.write(0, 0, w, h, "RGB", Magick::CharPixel, rgb.data());
            for (std::size_t i = 0; i < w * h; ++i) std::copy_n(&rgb[3 * i], 3, &rgba[4 * i]);
        }

        Bitmap bitmap;
        allocate_bitmap(bitmap, static_cast<int>(w), static_cast<int>(h),
                        order == ColorOrder::bgr ? ColorOrder::bgr : ColorOrder::rgb);
        for (std::size_t i = 0; i < w * h; ++i) {
            // Over white: a transparent pixel shows the page.
            const unsigned a = rgba[4 * i + 3];
            // Weighs the colour by alpha and white by the remainder, with 127 added to round. For
            // c = 100 and a = 128 this is (12800 + 32385 + 127) / 255 = 177. Alpha 255 returns c
            // unchanged, and alpha 0 gives 255.
            const auto blend = [a](unsigned c) {
                return static_cast<std::uint32_t>((c * a + 255 * (255 - a) + 127) / 255);
            };
            const std::uint32_t rgb =
                (blend(rgba[4 * i]) << 16) | (blend(rgba[4 * i + 1]) << 8) | blend(rgba[4 * i + 2]);
            bitmap.set_rgb(static_cast<int>(i % w), static_cast<int>(i / w), rgb);
        }
        // Records whether the source was a palette picture; the decoded pixels are direct colour
        // either way.
        bitmap.source_bits_per_pixel = image.classType() == Magick::PseudoClass ? 8 : 24;
        const Magick::Geometry density = image.density();
        double xd = density.width(), yd = density.height();
        // Converts dots per centimetre to dots per inch: 118 becomes 299.72 and is rounded to 300
        // below. Unspecified units are taken as per inch.
        if (image.resolutionUnits() == Magick::PixelsPerCentimeterResolution) {
            xd *= 2.54;
            yd *= 2.54;
        }
        // A missing or absurd density on either axis leaves both resolutions as allocate_bitmap
        // set them.
        if (xd >= 1 && yd >= 1 && xd < 100000 && yd < 100000) {
            bitmap.x_dpi = static_cast<int>(xd + 0.5);
            bitmap.y_dpi = static_cast<int>(yd + 0.5);
        }
        *out = std::move(bitmap);
        return KIT_SUCCESS;
    } catch (const std::bad_alloc&) {
        return KIT_ERROR_NO_MEMORY;
    } catch (...) {
        // The kit answers with its own error numbers; Magick++ refused the data.
        return KIT_ERROR_CORRUPT_DATA;
    }
}

// The arguments are checked before the library is started, so a wrong depth or quality gets its
// own code even where Magick++ is unavailable.
int encode_raster(const Bitmap& bitmap, FileFormat format, int bits_per_pixel, int quality,
                  std::vector<std::uint8_t>* out) noexcept {
    if (!bitmap.allocated) return KIT_ERROR_NO_BITMAP;
    if (bitmap.width <= 0 || bitmap.height <= 0) return KIT_ERROR_IMAGE_EMPTY;
    const char* coder = coder_of(format, bits_per_pixel);
    if (!coder) return KIT_ERROR_FILE_FORMAT;
    // GIF is written only with a palette and JPEG only in direct colour; the remaining formats
    // take either depth.
    const bool allowed = format == FileFormat::gif    ? bits_per_pixel == 8
                         : format == FileFormat::jpeg ? bits_per_pixel == 24
                                                      : (bits_per_pixel == 8 || bits_per_pixel == 24);
    if (!allowed) return KIT_ERROR_BITS_PER_PIXEL;
    // Quality is checked and used for JPEG alone, so other formats may pass any value.
    if (format == FileFormat::jpeg && (quality < 1 || quality > 100)) return KIT_ERROR_QFACTOR;
    if (!ensure_magick()) return KIT_ERROR_NOT_SUPPORTED;
    try {
        Magick::Image image = bits_per_pixel == 8 ? palette_image(bitmap) : direct_image(bitmap);
        image.resolutionUnits(Magick::PixelsPerInchResolution);
        image.density(Magick::Geometry(static_cast<std::size_t>(bitmap.x_dpi > 0 ? bitmap.x_dpi : 96),
                                       static_cast<std::size_t>(bitmap.y_dpi > 0 ? bitmap.y_dpi : 96)));
        // Asks for 8 bits per channel even when the library works with deeper quanta.
        image.depth(8);
        // GIF and PNG fall to the default and keep their coder's own compression.
        switch (format) {
            case FileFormat::bmp: image.compressType(Magick::NoCompression); break;
            case FileFormat::tif: image.compressType(Magick::LZWCompression); break;
            case FileFormat::jpeg:
                image.compressType(Magick::JPEGCompression);
                image.quality(static_cast<std::size_t>(quality));
                break;
            default: break;
        }
        Magick::Blob blob;
        image.write(&blob, coder);
        const auto* data = static_cast<const std::uint8_t*>(blob.data());
        // An encoder that returns without throwing but yields no bytes still counts as a failure.
        if (!data || blob.length() == 0) return KIT_ERROR_ENCODE;
        out->assign(data, data + blob.length());
        return KIT_SUCCESS;
    } catch (const std::bad_alloc&) {
        return KIT_ERROR_NO_MEMORY;
    } catch (...) {
        // The kit answers with its own error numbers; Magick++ could not encode.
        return KIT_ERROR_ENCODE;
    }
}

}  // namespace zeta::imaging
