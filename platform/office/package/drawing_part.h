// Pictures in drawing parts (internal): anchors the generator cannot write (WMF and
// EMF among them), for new sheets and for sheets of the workbook, and the media parts
// they show.
#pragma once

#include <functional>
#include <string>

#include <pugixml.hpp>

#include "platform/office/package/package_types.h"

namespace zeta::office::package::detail {

/// Extension and content type of a picture format ("wmf", "image/x-wmf").
std::string_view picture_extension(PictureFormat f) noexcept;
std::string_view picture_content_type(PictureFormat f) noexcept;

/// A new, empty drawing part.
std::string empty_drawing_xml();

/// Appends a picture anchored from the top left at (left, top) points with its size
/// to the drawing; column_pixels(c) gives the width of column c (0-based) in pixels,
/// rows are taken at row_pixels each. embed_id is the drawing relationship of the
/// media part.
void append_picture_anchor(pugi::xml_document& drawing, const Picture& picture, double width_pt, double height_pt,
                           const std::string& embed_id, const std::function<double(int)>& column_pixels,
                           double row_pixels);

/// The picture's size: what it asks for, else its natural size, else 480 x 360.
void picture_size(const Picture& p, double& width_pt, double& height_pt);

/// Checks picture data against its format (unsupported_picture when neither the
/// declared format nor any other fits).
PictureFormat checked_picture_format(const Picture& p);

}  // namespace zeta::office::package::detail
