/*
 * Reads a .docx package into lists of pictures and controls, collects changes in memory and writes
 * them out as a new package. Impl::load fills the lists from an archive; add_picture and
 * set_controls only note changes beside it. Impl::build then combines the unchanged archive with
 * those changes into the bytes of a complete package. After writing them, save_as loads the same
 * bytes into a fresh Impl and swaps it in, so the noted changes become part of the loaded state
 * and are not applied twice.
 */
#include "platform/office/package/document_package.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/office/package/control_store.h"
#include "platform/office/package/drawing_part.h"
#include "platform/office/package/package_open.h"
#include "platform/office/package/xml_part.h"
#include "platform/office/package/zip_io.h"

namespace zeta::office::package {

using namespace detail;

namespace {

constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kWpNs = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
constexpr const char* kANs = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr const char* kPicNs = "http://schemas.openxmlformats.org/drawingml/2006/picture";
constexpr std::string_view kCustomType = "application/vnd.openxmlformats-officedocument.custom-properties+xml";
// An inch is 914400 EMU and 72 points, and 914400 / 72 = 12700.
constexpr long kEmuPerPoint = 12700;

// A new document of our own: one empty paragraph on a Letter page with one-inch margins.
constexpr const char* kNewContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/docProps/core.xml\" ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
    "<Override PartName=\"/docProps/app.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
    "</Types>";
constexpr const char* kNewRootRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"word/document.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" Target=\"docProps/core.xml\"/>"
    "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties\" Target=\"docProps/app.xml\"/>"
    "</Relationships>";
constexpr const char* kNewDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<w:body><w:p/><w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/>"
    "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/>"
    "</w:sectPr></w:body></w:document>";
constexpr const char* kNewDocumentRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"></Relationships>";
constexpr const char* kNewApp =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
    "<Application>Zeta</Application></Properties>";

// One time stamp serves both fields, so a new document starts with equal creation and change
// times.
std::string new_core() {
    std::string now = w3c_now();
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
           "<dcterms:created xsi:type=\"dcterms:W3CDTF\">" + now + "</dcterms:created>"
           "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + now + "</dcterms:modified></cp:coreProperties>";
}

// Ignores case. The cast to unsigned char matters because tolower is undefined for negative char
// values.
std::optional<PictureFormat> format_of_extension(std::string ext) {
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == "png") return PictureFormat::png;
    if (ext == "jpg" || ext == "jpeg") return PictureFormat::jpeg;
    if (ext == "gif") return PictureFormat::gif;
    if (ext == "bmp") return PictureFormat::bmp;
    if (ext == "wmf") return PictureFormat::wmf;
    if (ext == "emf") return PictureFormat::emf;
    return std::nullopt;
}

/// Binds a prefix to a namespace on the root when it is free; answers the prefix in use.
std::string ensure_namespace(pugi::xml_node root, const char* want, const char* uri) {
    // A prefix already bound to the namespace is used whatever its name. Only if there is none is
    // the wanted one added, with a number when it already means something else: "wp", then "wp1",
    // "wp2".
    std::string have = prefix_for_namespace(root, uri);
    if (!have.empty()) return have;
    std::string p = want;
    for (int i = 1; root.attribute(("xmlns:" + p).c_str()); ++i) p = std::string(want) + std::to_string(i);
    root.append_attribute(("xmlns:" + p).c_str()) = uri;
    return p;
}

}  // namespace

// The state behind a DocumentPackage. zip, pictures and document_part describe the package as
// loaded; pending and controls_dirty hold what build must still apply. path stays empty until the
// document has a file.
struct DocumentPackage::Impl {
    std::string path;
    std::unique_ptr<ZipReader> zip;
    std::string document_part;
    std::vector<DocumentPictureInfo> pictures;
    std::vector<EmbeddedControl> controls;
    bool controls_dirty = false;
    std::vector<Picture> pending;

    void load(std::unique_ptr<ZipReader> archive, const std::string& what);
    std::vector<std::uint8_t> build() const;
    // Finds the part through the package relationships, not by a fixed name, since another program
    // may place it elsewhere. The relationship may name an entry that is not in the archive, so
    // callers also ask zip->has.
    std::optional<std::string> custom_part() const {
        Relationships rels(zip->read("_rels/.rels"), "_rels/.rels");
        auto r = rels.find_type("custom-properties");
        if (!r) return std::nullopt;
        return resolve_target("", r->target);
    }
};

// open, create and save_as each run this on a new Impl, so pending starts empty. what is the name
// used for the package in error messages.
void DocumentPackage::Impl::load(std::unique_ptr<ZipReader> archive, const std::string& what) {
    auto opened = check_package(std::move(archive), PackageKind::document, what);
    zip = std::move(opened.zip);
    document_part = opened.main_part;
    pugi::xml_document doc;
    parse_part(doc, zip->read(document_part), document_part);
    pugi::xml_node root = doc.document_element();
    // Names are compared without their prefix, because a producer may bind the namespace to any
    // prefix.
    if (local_name(root.name()) != "document" || !child(root, "body"))
        fail(PackageError::malformed_part, document_part + ": not a document part");
    std::string rels_part = rels_path_for(document_part);
    // A document without relationships may lack this part; empty text then stands for an empty
    // list.
    Relationships rels(zip->has(rels_part) ? zip->read(rels_part) : std::string(), rels_part);

    pictures.clear();
    for (pugi::xpath_node n : doc.select_nodes("//*[local-name()='inline' or local-name()='anchor']")) {
        pugi::xml_node shape = n.node();
        // Charts, text boxes and other drawings without a blip are not pictures. A drawing with
        // several blips counts once, by its first.
        pugi::xml_node blip = shape.select_node(".//*[local-name()='blip']").node();
        if (!blip) continue;
        DocumentPictureInfo info;
        if (pugi::xml_node pr = child(shape, "docPr")) info.name = pr.attribute("name").value();
        if (pugi::xml_node ext = child(shape, "extent")) {
            // An extent of 914400 EMU gives 72 points. Without an extent the size stays 0.
            info.width_pt = ext.attribute("cx").as_double() / kEmuPerPoint;
            info.height_pt = ext.attribute("cy").as_double() / kEmuPerPoint;
        }
        // The format is judged by the extension of the media target alone. If the relationship is
        // not found or the extension is unknown, the default of DocumentPictureInfo stays.
        if (auto r = rels.find_id(rel_attribute(blip, "embed").value())) {
            auto dot = r->target.rfind('.');
            if (dot != std::string::npos)
                if (auto f = format_of_extension(r->target.substr(dot + 1))) info.format = *f;
        }
        pictures.push_back(std::move(info));
    }
    controls.clear();
    controls_dirty = false;
    if (auto part = custom_part())
        if (zip->has(*part)) controls = read_custom_properties(zip->read(*part), *part);
}

DocumentPackage::DocumentPackage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DocumentPackage::~DocumentPackage() = default;

// Returns null on failure, with the reason in status. The path is set only after the load has
// succeeded.
std::unique_ptr<DocumentPackage> DocumentPackage::open(const std::string& path, PackageStatus& status) {
    auto impl = std::make_unique<Impl>();
    if (!guarded(status, [&] {
            impl->load(ZipReader::open_file(path), path);
            impl->path = path;
        }))
        return nullptr;
    return std::unique_ptr<DocumentPackage>(new DocumentPackage(std::move(impl)));
}

// Builds a minimal package in memory and loads it like a file, so a new document passes the same
// checks as an opened one. Its path stays empty, which makes save refuse until save_as has given
// it a name. A failure shows only as null.
std::unique_ptr<DocumentPackage> DocumentPackage::create() {
    auto impl = std::make_unique<Impl>();
    PackageStatus st;
    bool ok = guarded(st, [&] {
        ZipWriter w;
        w.add("[Content_Types].xml", kNewContentTypes);
        w.add("_rels/.rels", kNewRootRels);
        w.add("word/document.xml", kNewDocument);
        w.add("word/_rels/document.xml.rels", kNewDocumentRels);
        w.add("docProps/core.xml", new_core());
        w.add("docProps/app.xml", kNewApp);
        impl->load(std::make_unique<ZipReader>(w.finish(), "new document"), "new document");
    });
    if (!ok) return nullptr;
    return std::unique_ptr<DocumentPackage>(new DocumentPackage(std::move(impl)));
}

const std::string& DocumentPackage::path() const noexcept { return impl_->path; }

// Returns a copy: the loaded pictures first, then the pending ones, which matches the place build
// gives them at the end of the body.
std::vector<DocumentPictureInfo> DocumentPackage::pictures() const {
    std::vector<DocumentPictureInfo> out = impl_->pictures;
    int n = static_cast<int>(out.size());
    for (const Picture& p : impl_->pending) {
        double w, h;
        picture_size(p, w, h);
        out.push_back({p.name.empty() ? "Picture " + std::to_string(++n) : p.name, p.format, w, h});
    }
    return out;
}

bool DocumentPackage::add_picture(const Picture& picture, PackageStatus& status) {
    return guarded(status, [&] {
        Picture p = picture;
        // The checked format replaces the caller's, because build takes the file extension and the
        // content type from it. A picture that fails the check is not queued.
        p.format = checked_picture_format(picture);
        impl_->pending.push_back(std::move(p));
    });
}

// The reference points into the current Impl; set_controls changes the list behind it, and a
// successful save replaces the Impl, so do not keep it across either call.
const std::vector<EmbeddedControl>& DocumentPackage::controls() const noexcept { return impl_->controls; }

// Replaces the whole list. The flag is set even for an equal or empty list; an empty one makes the
// next save remove the stored controls.
void DocumentPackage::set_controls(std::vector<EmbeddedControl> controls) {
    impl_->controls = std::move(controls);
    impl_->controls_dirty = true;
}

bool DocumentPackage::save(PackageStatus& status) {
    if (impl_->path.empty()) {
        status = {PackageError::write_failed, "a new document has no file name yet"};
        return false;
    }
    return save_as(impl_->path, status);
}

// impl_ is replaced only as the last step, so when building or writing fails, the pending pictures
// and controls are kept for another try.
bool DocumentPackage::save_as(const std::string& path, PackageStatus& status) {
    return guarded(status, [&] {
        std::vector<std::uint8_t> bytes = impl_->build();
        write_file_atomically(path, bytes);
        auto fresh = std::make_unique<Impl>();
        // The bytes can be moved here because they are already on disk. The new Impl reads from
        // them, not from the old archive.
        fresh->load(std::make_unique<ZipReader>(std::move(bytes), path), path);
        // Copied before impl_ is replaced: save passes the old Impl's own path by reference, and
        // that string dies with it.
        fresh->path = path;
        impl_ = std::move(fresh);
    });
}

// Leaves the Impl unchanged, so it can run again after a failed save. Edits start from the parts
// in the archive and are gathered as text, then the output is written in one pass at the end.
std::vector<std::uint8_t> DocumentPackage::Impl::build() const {
    zip->check_unchanged();
    ContentTypes types(zip->read("[Content_Types].xml"));
    // replaced holds new text for entries that exist in the archive, by name; added holds entries
    // that do not. An existing name put into added would appear twice in the output.
    std::map<std::string, std::string> replaced;
    std::vector<std::pair<std::string, std::string>> added;

    if (!pending.empty()) {
        pugi::xml_document doc;
        parse_part(doc, zip->read(document_part), document_part);
        pugi::xml_node root = doc.document_element();
        pugi::xml_node body = child(root, "body");
        std::string w = prefix_for_namespace(root, kWordNs);
        // The picture paragraph is built as text with this prefix, so it cannot be written without
        // one.
        if (w.empty()) fail(PackageError::malformed_part, document_part + ": no word-processing namespace");
        std::string wp = ensure_namespace(root, "wp", kWpNs);
        std::string a = ensure_namespace(root, "a", kANs);
        std::string pic = ensure_namespace(root, "pic", kPicNs);
        std::string r = ensure_namespace(root, "r", std::string(kRelNs).c_str());
        std::string rels_part = rels_path_for(document_part);
        Relationships rels(zip->has(rels_part) ? zip->read(rels_part) : std::string(), rels_part);

        // Drawing ids should be unique in the document, so new ones continue after the highest:
        // with 1 and 4 in use the next is 5. A missing id counts as 0.
        int max_id = 0;
        for (pugi::xpath_node n : doc.select_nodes("//*[local-name()='docPr']"))
            max_id = std::max(max_id, n.node().attribute("id").as_int());
        int highest_media = 0;
        std::string media_prefix = directory_of(document_part) + "/media/image";
        // atoi stops at the extension, so "word/media/image7.png" gives 7 and the next file is
        // image8. Numbers are counted across all extensions; a name without digits counts as 0.
        for (const std::string& n : zip->names())
            if (n.rfind(media_prefix, 0) == 0) highest_media = std::max(highest_media, std::atoi(n.c_str() + media_prefix.size()));
        // The section properties of the body must remain its last child, so pictures go in before
        // them. Without them, pictures are appended.
        pugi::xml_node sect = child(body, "sectPr");
        int count = static_cast<int>(pictures.size());
        for (const Picture& p : pending) {
            std::string ext(picture_extension(p.format));
            std::string media = media_prefix + std::to_string(++highest_media) + "." + ext;
            added.emplace_back(media, std::string(p.data.begin(), p.data.end()));
            // Each extension in the package needs a content type, and a new document declares only
            // "rels" and "xml".
            types.ensure_default(ext, picture_content_type(p.format));
            std::string id = rels.add(std::string(kRelTypeBase) + "image", relative_target(document_part, media));
            double wpt, hpt;
            picture_size(p, wpt, hpt);
            // The file holds whole EMU: 33.333 points are 423329.1 and are written as 423329.
            long cx = std::lround(wpt * kEmuPerPoint), cy = std::lround(hpt * kEmuPerPoint);
            int doc_id = ++max_id;
            std::string name = p.name.empty() ? "Picture " + std::to_string(++count) : p.name;
            if (!p.name.empty()) ++count;
            // The size in "ext" here and the one in "extent" below come from the same cx and cy,
            // so the drawing and the space kept for it agree. The name is escaped because it may
            // contain quotes or markup characters.
            std::string graphic =
                "<" + a + ":graphic><" + a + ":graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><" + pic +
                ":pic><" + pic + ":nvPicPr><" + pic + ":cNvPr id=\"" + std::to_string(doc_id) + "\" name=\"" + xml_escape(name) +
                "\"/><" + pic + ":cNvPicPr/></" + pic + ":nvPicPr><" + pic + ":blipFill><" + a + ":blip " + r + ":embed=\"" + id +
                "\"/><" + a + ":stretch><" + a + ":fillRect/></" + a + ":stretch></" + pic + ":blipFill><" + pic + ":spPr><" + a +
                ":xfrm><" + a + ":off x=\"0\" y=\"0\"/><" + a + ":ext cx=\"" + std::to_string(cx) + "\" cy=\"" + std::to_string(cy) +
                "\"/></" + a + ":xfrm><" + a + ":prstGeom prst=\"rect\"><" + a + ":avLst/></" + a + ":prstGeom></" + pic + ":spPr></" +
                pic + ":pic></" + a + ":graphicData></" + a + ":graphic>";
            std::string extent = "<" + wp + ":extent cx=\"" + std::to_string(cx) + "\" cy=\"" + std::to_string(cy) + "\"/>";
            std::string docpr = "<" + wp + ":docPr id=\"" + std::to_string(doc_id) + "\" name=\"" + xml_escape(name) + "\"/>";
            std::string shape;
            if (!p.positioned) {
                shape = "<" + wp + ":inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\">" + extent + docpr + graphic + "</" + wp + ":inline>";
            } else {
                // Offsets are measured from the margins: 72 points become 914400 EMU. A negative
                // value moves the picture out into the margin.
                auto pos = [&](const char* axis, const char* rel, double pt) {
                    return "<" + wp + ":position" + axis + " relativeFrom=\"" + rel + "\"><" + wp + ":posOffset>" +
                           std::to_string(std::lround(pt * kEmuPerPoint)) + "</" + wp + ":posOffset></" + wp + ":position" + axis + ">";
                };
                // The schema fixes the order of the children: simplePos, both positions, extent,
                // effectExtent, wrapping, docPr, graphic. Adding doc_id gives later pictures a
                // greater relativeHeight, so they lie above earlier ones. The side distances of
                // 114300 EMU are 9 points.
                shape = "<" + wp + ":anchor distT=\"0\" distB=\"0\" distL=\"114300\" distR=\"114300\" simplePos=\"0\" relativeHeight=\"" +
                        std::to_string(251658240 + doc_id) + "\" behindDoc=\"0\" locked=\"0\" layoutInCell=\"1\" allowOverlap=\"1\"><" + wp +
                        ":simplePos x=\"0\" y=\"0\"/>" + pos("H", "margin", p.left_pt) + pos("V", "margin", p.top_pt) + extent + "<" + wp +
                        ":effectExtent l=\"0\" t=\"0\" r=\"0\" b=\"0\"/><" + wp + ":wrapSquare wrapText=\"bothSides\"/>" + docpr + graphic +
                        "</" + wp + ":anchor>";
            }
            std::string para = "<" + w + ":p><" + w + ":r><" + w + ":drawing>" + shape + "</" + w + ":drawing></" + w + ":r></" + w + ":p>";
            pugi::xml_document frag;
            // The fragment's prefixes are bound on the document's root; parse it under a
            // wrapper that binds them too, then move its paragraph into the body.
            std::string wrapped = "<x xmlns:" + w + "=\"" + kWordNs + "\" xmlns:" + wp + "=\"" + kWpNs + "\" xmlns:" + a + "=\"" + kANs +
                                  "\" xmlns:" + pic + "=\"" + kPicNs + "\" xmlns:" + r + "=\"" + std::string(kRelNs) + "\">" + para + "</x>";
            parse_part(frag, wrapped, "picture paragraph");
            // Only the paragraph is taken, not the wrapper. It must be copied, since frag is
            // destroyed at the end of each round; inserting each copy before the same sectPr keeps
            // the pictures in the order they were added.
            pugi::xml_node pnode = frag.document_element().first_child();
            if (sect)
                body.insert_copy_before(pnode, sect);
            else
                body.append_copy(pnode);
        }
        // Written once after the loop, when the document and its relationships contain all pending
        // pictures.
        replaced[document_part] = serialize(doc);
        if (zip->has(rels_part))
            replaced[rels_part] = rels.text();
        else
            added.emplace_back(rels_part, rels.text());
    }

    // Untouched controls leave the custom properties part as it is. Otherwise its present text is
    // passed on, so that properties of other programs survive.
    if (controls_dirty) {
        std::optional<std::string> part = custom_part();
        std::string existing = part && zip->has(*part) ? zip->read(*part) : std::string();
        std::string xml = custom_properties_xml(existing, controls);
        if (part && zip->has(*part)) {
            replaced[*part] = xml;
        } else {
            // A new part needs three things: the entry, its content type and a relationship from
            // the package root. custom_part searches by that relationship, so without it the
            // controls would not be found on the next load.
            std::string p = "docProps/custom.xml";
            added.emplace_back(p, xml);
            types.set_override(p, kCustomType);
            Relationships root(zip->read("_rels/.rels"), "_rels/.rels");
            root.add(std::string(kRelTypeBase) + "custom-properties", p);
            replaced["_rels/.rels"] = root.text();
        }
    }
    Relationships root_rels(zip->read("_rels/.rels"), "_rels/.rels");
    if (auto core = root_rels.find_type("metadata/core-properties")) {
        std::string part = resolve_target("", core->target);
        // The core properties are touched only if pictures or controls changed, so a plain save
        // keeps the recorded times.
        if (zip->has(part) && (!pending.empty() || controls_dirty)) replaced[part] = touch_core_properties(zip->read(part));
    }
    // Must follow both blocks above, as each may have declared further content types.
    replaced["[Content_Types].xml"] = types.text();

    ZipWriter out;
    // Entries keep their order. Those without new text are copied in their stored form, neither
    // unpacked nor packed again. index_of can be dereferenced because the name comes from the same
    // archive.
    for (const std::string& name : zip->names()) {
        auto it = replaced.find(name);
        if (it != replaced.end())
            out.add(name, it->second);
        else
            out.copy_raw(*zip, *zip->index_of(name), name);
    }
    for (auto& [name, text] : added) out.add(name, std::move(text));
    return out.finish();
}

}  // namespace zeta::office::package
