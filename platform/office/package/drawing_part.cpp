/*
 * Places pictures in a spreadsheet drawing by turning a position and size in points into cell
 * anchors and adding the XML to an already parsed drawing. A caller settles the format from the
 * bytes, then the size, and passes that size with the relationship id of the media part to the
 * anchor writer. Points become pixels first, because column widths and row heights are given in
 * pixels, and pixels become EMU last. Failures leave through fail with a package error.
 */
#include "platform/office/package/drawing_part.h"

#include <cmath>
#include <cstdlib>

#include "platform/office/package/sheet_generator.h"
#include "platform/office/package/xml_part.h"
#include "platform/office/package/zip_io.h"

namespace zeta::office::package::detail {

// A value outside the enum passes through the switch to the neutral "bin", which pairs with the
// octet-stream type picture_content_type gives for the same value.
std::string_view picture_extension(PictureFormat f) noexcept {
    switch (f) {
    case PictureFormat::png: return "png";
    case PictureFormat::jpeg: return "jpeg";
    case PictureFormat::gif: return "gif";
    case PictureFormat::bmp: return "bmp";
    case PictureFormat::wmf: return "wmf";
    case PictureFormat::emf: return "emf";
    }
    return "bin";
}

std::string_view picture_content_type(PictureFormat f) noexcept {
    switch (f) {
    case PictureFormat::png: return "image/png";
    case PictureFormat::jpeg: return "image/jpeg";
    case PictureFormat::gif: return "image/gif";
    case PictureFormat::bmp: return "image/bmp";
    case PictureFormat::wmf: return "image/x-wmf";
    case PictureFormat::emf: return "image/x-emf";
    }
    return "application/octet-stream";
}

std::string empty_drawing_xml() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<xdr:wsDr xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
           "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"></xdr:wsDr>";
}

// Zero or negative means "not given". With one side missing it is scaled from the natural
// proportions: width 200, height 0 and a natural size of 480 x 360 give 200 * 360 / 480 = 150.
void picture_size(const Picture& p, double& w, double& h) {
    w = p.width_pt;
    h = p.height_pt;
    if (w > 0 && h > 0) return;
    // The declared format decides how the header is read, so a true natural size depends on
    // p.format matching the bytes. A natural size that is returned has both sides above zero,
    // which keeps the divisions below defined.
    auto natural = natural_picture_size(p.data, p.format);
    double nw = natural ? natural->width_pt : 480, nh = natural ? natural->height_pt : 360;
    if (w <= 0 && h <= 0) {
        w = nw;
        h = nh;
    } else if (w <= 0) {
        w = h * nw / nh;
    } else {
        h = w * nh / nw;
    }
}

// The result rests on the bytes alone: PNG data declared as jpeg comes back as png. The error
// detail is the picture's name, or "picture" when it has none.
PictureFormat checked_picture_format(const Picture& p) {
    auto sniffed = sniff_picture_format(p.data);
    if (!sniffed) fail(PackageError::unsupported_picture, p.name.empty() ? "picture" : p.name);
    return *sniffed;
}

namespace {

struct CellPos {
    int index = 0;
    long offset_emu = 0;
};

// One inch is 914400 EMU and 96 pixels, so a pixel is 914400 / 96 = 9525 EMU.
constexpr long kEmuPerPixel = 9525;

// Walks the cells from the first, taking each size off px until the rest fits. With columns of 64
// pixels, 150 leaves 86, then 22, giving index 2 and an offset of 22 * 9525 = 209550.
CellPos locate(double px, const std::function<double(int)>& size_of) {
    CellPos p;
    for (int i = 0; i < 16384; ++i) {
        double s = size_of(i);
        // The comparison is strict, so a position exactly on a border belongs to the next cell
        // with offset 0, and columns of width 0 are stepped over.
        if (px < s || i == 16383) {
            p.index = i;
            p.offset_emu = std::lround(px * kEmuPerPixel);
            return p;
        }
        px -= s;
    }
    return p;
}

}  // namespace

void append_picture_anchor(pugi::xml_document& drawing, const Picture& picture, double width_pt, double height_pt,
                           const std::string& embed_id, const std::function<double(int)>& column_pixels,
                           double row_pixels) {
    pugi::xml_node root = drawing.document_element();
    // Starting at 1 gives the first picture of an empty drawing id 2, and the default name below,
    // built from id - 1, then reads "Picture 1". Matching by local name finds existing ids
    // whatever prefix the drawing uses.
    int max_id = 1;
    for (pugi::xpath_node n : drawing.select_nodes("//*[local-name()='cNvPr']"))
        max_id = std::max(max_id, n.node().attribute("id").as_int());
    int id = max_id + 1;

    double x = points_to_pixels(picture.left_pt), y = points_to_pixels(picture.top_pt);
    double w = points_to_pixels(width_pt), h = points_to_pixels(height_pt);
    auto rows = [row_pixels](int) { return row_pixels; };
    CellPos c0 = locate(x, column_pixels), c1 = locate(x + w, column_pixels);
    CellPos r0 = locate(y, rows), r1 = locate(y + h, rows);
    std::string name = picture.name.empty() ? "Picture " + std::to_string(id - 1) : picture.name;

    auto pos = [](const char* tag, const CellPos& c, const CellPos& r) {
        return std::string("<xdr:") + tag + "><xdr:col>" + std::to_string(c.index) + "</xdr:col><xdr:colOff>" +
               std::to_string(c.offset_emu) + "</xdr:colOff><xdr:row>" + std::to_string(r.index) +
               "</xdr:row><xdr:rowOff>" + std::to_string(r.offset_emu) + "</xdr:rowOff></xdr:" + tag + ">";
    };
    // The anchor declares its own namespaces because the drawing's root may lack them; the root
    // from empty_drawing_xml, for one, has no "r", which r:embed needs. The cell markers and the
    // a:xfrm block describe the same rectangle.
    std::string xml =
        "<xdr:twoCellAnchor editAs=\"oneCell\" "
        "xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
        "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">" +
        pos("from", c0, r0) + pos("to", c1, r1) +
        "<xdr:pic><xdr:nvPicPr><xdr:cNvPr id=\"" + std::to_string(id) + "\" name=\"" + xml_escape(name) +
        "\" descr=\"" + xml_escape(name) +
        "\"/><xdr:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></xdr:cNvPicPr></xdr:nvPicPr>"
        "<xdr:blipFill><a:blip r:embed=\"" + embed_id + "\"/><a:stretch><a:fillRect/></a:stretch></xdr:blipFill>"
        "<xdr:spPr><a:xfrm><a:off x=\"" + std::to_string(std::lround(x * kEmuPerPixel)) + "\" y=\"" +
        std::to_string(std::lround(y * kEmuPerPixel)) + "\"/><a:ext cx=\"" +
        std::to_string(std::lround(w * kEmuPerPixel)) + "\" cy=\"" + std::to_string(std::lround(h * kEmuPerPixel)) +
        "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></xdr:spPr></xdr:pic>"
        "<xdr:clientData/></xdr:twoCellAnchor>";
    // The text is parsed as a further child of the root, so existing anchors stay. A drawing
    // without a root element also ends in the failure below.
    pugi::xml_parse_result r = root.append_buffer(xml.data(), xml.size());
    if (!r) fail(PackageError::generator_failed, std::string("picture anchor: ") + r.description());
}

}  // namespace zeta::office::package::detail
