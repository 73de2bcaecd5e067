// Plain values shared by the workbook and document packages: pictures, text runs,
// colours of the hosts' default palette, embedded controls and their property bags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zeta::office::package {

/// Picture data formats a package stores. WMF and EMF are kept as they are (the
/// readers that show pictures draw metafiles themselves).
enum class PictureFormat : int { png, jpeg, gif, bmp, wmf, emf };

/// The format of picture bytes from their signature; nullopt when none fits.
std::optional<PictureFormat> sniff_picture_format(const std::vector<std::uint8_t>& bytes) noexcept;

/// The natural size of a picture in points (a placeable WMF from its bounding box
/// and units per inch, an EMF from its frame, rasters at 96 dots per inch); nullopt
/// when the header cannot be read.
struct PictureSize {
    double width_pt = 0;
    double height_pt = 0;
};
std::optional<PictureSize> natural_picture_size(const std::vector<std::uint8_t>& bytes,
                                                PictureFormat format) noexcept;

/// A picture placed on a sheet or in a document.
struct Picture {
    std::string name;                ///< shape name ("Picture 1"); empty: numbered for you
    std::vector<std::uint8_t> data;  ///< the file's bytes
    PictureFormat format = PictureFormat::png;
    /// Position of the top left corner in points from the top left of the sheet
    /// (documents: from the page's margins; nullopt there places it inline).
    double left_pt = 0;
    double top_pt = 0;
    bool positioned = true;          ///< documents: false places the picture inline
    /// Size in points; 0 takes the picture's natural size.
    double width_pt = 0;
    double height_pt = 0;
};

/// One run of characters in a text with a font of its own (a cell's rich text, a
/// chart or axis title). Positions count characters (Unicode code points) from 0.
struct FontRun {
    std::size_t start = 0;
    std::size_t length = 0;
    std::string font_name;   ///< "Symbol"; empty keeps the text's font
    std::string font_style;  ///< "Regular", "Bold", "Italic", "Bold Italic"; empty keeps it
};

/// An RGB colour 0xRRGGBB.
using Rgb = std::uint32_t;

/// The hosts' default 56-colour palette: index 1 black, 2 white, 3 red, 4 bright
/// green, 5 blue, 6 yellow, 7 magenta, 8 cyan, ..., 28 cyan again, ...; nullopt for
/// an index outside 1..56.
std::optional<Rgb> palette_color(int color_index) noexcept;

/// A control embedded in a workbook (on a sheet) or a document, with the contents
/// form of its property bag. The package stores the bag where a re-save by other
/// office programs keeps it and gives it back on open.
struct EmbeddedControl {
    std::string progid;               ///< program identifier that recreates the control
    std::string sheet;                ///< workbooks: the sheet holding it; documents: empty
    std::string name;                 ///< the control's name in its sheet or document
    std::vector<std::uint8_t> bag;    ///< the property bag's contents form
};

}  // namespace zeta::office::package
