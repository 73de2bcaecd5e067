/*
 * Recognizes picture formats by signature, reads natural sizes from picture headers and looks up
 * palette colours. The byte readers do no bounds checks, so each caller tests the buffer length
 * before using fixed offsets. Sizes are worked out in points: rasters through 96 pixels per inch,
 * metafiles through the units in their headers. Unrecognized or short input gives nullopt, not an
 * error.
 */
#include "platform/office/package/package_types.h"

#include <array>
#include <cstdlib>

namespace zeta::office::package {
namespace {

// The length test covers the whole signature at its offset before any byte is read, so a short
// buffer is simply no match.
bool has_prefix(const std::vector<std::uint8_t>& b, std::initializer_list<std::uint8_t> sig, std::size_t at = 0) {
    if (b.size() < at + sig.size()) return false;
    std::size_t i = at;
    for (std::uint8_t s : sig)
        if (b[i++] != s) return false;
    return true;
}

std::uint32_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8));
}
// Going through int16_t restores the sign: the bytes FF FF read as 65535 and become -1. Metafile
// boxes can have negative corners.
std::int32_t sle16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::int16_t>(le16(b, at));
}
std::int32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
                                     (static_cast<std::uint32_t>(b[at + 2]) << 16) |
                                     (static_cast<std::uint32_t>(b[at + 3]) << 24));
}
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
           (static_cast<std::uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

// Rasters carry pixels; the hosts place them at 96 pixels per inch.
constexpr double kPointsPerPixel = 72.0 / 96.0;

}  // namespace

std::optional<PictureFormat> sniff_picture_format(const std::vector<std::uint8_t>& b) noexcept {
    if (has_prefix(b, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return PictureFormat::png;
    if (has_prefix(b, {0xFF, 0xD8, 0xFF})) return PictureFormat::jpeg;
    if (has_prefix(b, {'G', 'I', 'F', '8'})) return PictureFormat::gif;
    // Two letters are a weak signature, so the 26 bytes up to the end of the height field, which
    // the size reader also needs, must be there too.
    if (has_prefix(b, {'B', 'M'}) && b.size() >= 26) return PictureFormat::bmp;
    if (has_prefix(b, {0xD7, 0xCD, 0xC6, 0x9A})) return PictureFormat::wmf;  // placeable
    // A plain metafile header: type 1 or 2, header size 9 words, version 0x100/0x300.
    if (b.size() >= 18 && (le16(b, 0) == 1 || le16(b, 0) == 2) && le16(b, 2) == 9 &&
        (le16(b, 4) == 0x100 || le16(b, 4) == 0x300))
        return PictureFormat::wmf;
    // An EMF opens with a header record of type 1 and carries its " EMF" mark only at byte 40,
    // hence the minimum of 44 bytes.
    if (b.size() >= 44 && le32(b, 0) == 1 && has_prefix(b, {' ', 'E', 'M', 'F'}, 40)) return PictureFormat::emf;
    return std::nullopt;
}

std::optional<PictureSize> natural_picture_size(const std::vector<std::uint8_t>& b, PictureFormat format) noexcept {
    auto make = [](double w, double h) -> std::optional<PictureSize> {
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // sizes.
        if (!(w > 0) || !(h > 0)) return std::nullopt;
        return PictureSize{w, h};
    };
    switch (format) {
    case PictureFormat::png:
        if (b.size() < 24) return std::nullopt;
        // Width and height follow the 8-byte signature and the 8 bytes of length and type of the
        // first chunk, high byte first. 800 pixels become 800 * 0.75 = 600 points.
        return make(be32(b, 16) * kPointsPerPixel, be32(b, 20) * kPointsPerPixel);
    case PictureFormat::gif:
        if (b.size() < 10) return std::nullopt;
        return make(le16(b, 6) * kPointsPerPixel, le16(b, 8) * kPointsPerPixel);
    case PictureFormat::bmp:
        if (b.size() < 26) return std::nullopt;
        // A negative height marks a bitmap stored from the top row down; only its magnitude is the
        // size.
        return make(std::abs(le32(b, 18)) * kPointsPerPixel, std::abs(le32(b, 22)) * kPointsPerPixel);
    case PictureFormat::jpeg: {
        std::size_t i = 2;
        while (i + 9 < b.size()) {
            // Segments must follow one another directly, each starting with FF; anything else
            // means the walk has lost its place.
            if (b[i] != 0xFF) return std::nullopt;
            std::uint8_t m = b[i + 1];
            std::size_t len = (static_cast<std::size_t>(b[i + 2]) << 8) | b[i + 3];
            // Frame headers use the markers C0 to CF, except C4, C8 and CC, which mean other
            // things. The height comes before the width in them.
            if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
                double h = (b[i + 5] << 8) | b[i + 6];
                double w = (b[i + 7] << 8) | b[i + 8];
                return make(w * kPointsPerPixel, h * kPointsPerPixel);
            }
            // The stored length counts its own two bytes but not the marker, so the next segment
            // lies 2 + len further on.
            i += 2 + len;
        }
        return std::nullopt;
    }
    case PictureFormat::wmf: {
        // Only the placeable header holds a bounding box. A plain metafile is still recognized as
        // WMF but has no natural size here.
        if (!has_prefix(b, {0xD7, 0xCD, 0xC6, 0x9A}) || b.size() < 22) return std::nullopt;
        double inch = le16(b, 14);
        if (inch <= 0) return std::nullopt;
        // Box units divided by units per inch give inches: a box 2880 wide at 1440 per inch is 2
        // inches, or 144 points.
        return make((sle16(b, 10) - sle16(b, 6)) / inch * 72.0, (sle16(b, 12) - sle16(b, 8)) / inch * 72.0);
    }
    case PictureFormat::emf: {
        if (b.size() < 40) return std::nullopt;
        // The frame, in hundredths of a millimetre, inclusive.
        double w = le32(b, 32) - le32(b, 24);
        double h = le32(b, 36) - le32(b, 28);
        // A frame width of 2540 is 25.4 mm, so one inch and 72 points.
        return make(w / 100.0 / 25.4 * 72.0, h / 100.0 / 25.4 * 72.0);
    }
    }
    return std::nullopt;
}

std::optional<Rgb> palette_color(int index) noexcept {
    static constexpr std::array<Rgb, 56> kPalette{
        0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF,
        0x800000, 0x008000, 0x000080, 0x808000, 0x800080, 0x008080, 0xC0C0C0, 0x808080,
        0x9999FF, 0x993366, 0xFFFFCC, 0xCCFFFF, 0x660066, 0xFF8080, 0x0066CC, 0xCCCCFF,
        0x000080, 0xFF00FF, 0xFFFF00, 0x00FFFF, 0x800080, 0x800000, 0x008080, 0x0000FF,
        0x00CCFF, 0xCCFFFF, 0xCCFFCC, 0xFFFF99, 0x99CCFF, 0xFF99CC, 0xCC99FF, 0xFFCC99,
        0x3366FF, 0x33CCCC, 0x99CC00, 0xFFCC00, 0xFF9900, 0xFF6600, 0x666699, 0x969696,
        0x003366, 0x339966, 0x003300, 0x333300, 0x993300, 0x993366, 0x333399, 0x333333,
    };
    // Checked before the index is shifted to zero-based. Colours repeat in the table, so an index
    // cannot be recovered from a colour.
    if (index < 1 || index > 56) return std::nullopt;
    return kPalette[static_cast<std::size_t>(index - 1)];
}

}  // namespace zeta::office::package
