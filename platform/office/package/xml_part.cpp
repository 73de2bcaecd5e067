/*
 * Reads and edits the XML parts of an Office Open XML package on pugixml trees, matching elements
 * by local name so that any namespace prefix is accepted. Text enters through parse_part, and
 * serialize turns a tree back into text. The path functions convert between relative relationship
 * targets and part names without a leading slash. The relationships and content types classes hold
 * their parsed tree and edit it in place, so entries they don't touch stay as they were read.
 * Malformed input is reported through fail.
 */
#include "platform/office/package/xml_part.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <sstream>

#include "platform/office/package/zip_io.h"

namespace zeta::office::package::detail {

void parse_part(pugi::xml_document& doc, const std::string& text, const std::string& part) {
    // On top of the defaults, whitespace-only text is kept, so a string consisting of spaces
    // survives a round trip. The declaration is kept for serialize to find, and the doctype
    // becomes a node that the loop below can reject; otherwise pugixml would skip it silently.
    const unsigned flags = pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype |
                           pugi::parse_ws_pcdata;
    pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_auto);
    if (!r)
        fail(PackageError::malformed_part,
             part + ": " + r.description() + " at offset " + std::to_string(r.offset));
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_doctype)
            fail(PackageError::malformed_part, part + ": document type declarations are not accepted");
    if (!doc.document_element()) fail(PackageError::malformed_part, part + ": no root element");
}

namespace {
// pugixml hands over its output in several chunks, so write must append.
struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};
}  // namespace

std::string serialize(const pugi::xml_document& doc) {
    StringWriter w;
    bool has_decl = doc.first_child().type() == pugi::node_declaration;
    // The flag suppresses only the declaration pugixml would generate; a declaration node in the
    // tree is still written, so the output has exactly one either way. Raw format adds no
    // indentation, which would otherwise become extra text in a part whose whitespace counts.
    unsigned flags = pugi::format_raw | (has_decl ? pugi::format_no_declaration : 0u);
    doc.save(w, "", flags, pugi::encoding_utf8);
    return w.out;
}

// Returns a view into the argument, valid only while the caller's string lives.
std::string_view local_name(std::string_view qname) noexcept {
    auto c = qname.find(':');
    return c == std::string_view::npos ? qname : qname.substr(c + 1);
}

// Keeps the colon, so the result can be put straight before a local name: "x:Types" gives "x:",
// and "Types" gives an empty string.
std::string prefix_of(std::string_view qname) {
    auto c = qname.find(':');
    return c == std::string_view::npos ? std::string() : std::string(qname.substr(0, c + 1));
}

// Looks at direct children only. With no match it returns a null node, on which further pugixml
// calls are harmless.
pugi::xml_node child(pugi::xml_node parent, std::string_view local) {
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_element && local_name(n.name()) == local) return n;
    return {};
}

// The result is a snapshot in document order, so a caller may remove a returned node without
// disturbing a sibling walk.
std::vector<pugi::xml_node> children(pugi::xml_node parent, std::string_view local) {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_element && local_name(n.name()) == local) out.push_back(n);
    return out;
}

// Searches from the node outwards, so the nearest declaration wins, and returns the prefix without
// its colon. A default namespace is not considered, because it doesn't apply to attributes.
std::string prefix_for_namespace(pugi::xml_node node, std::string_view uri) {
    for (pugi::xml_node n = node; n; n = n.parent())
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
            std::string_view name = a.name();
            if (name.substr(0, 6) == "xmlns:" && uri == a.value()) return std::string(name.substr(6));
        }
    return {};
}

pugi::xml_attribute rel_attribute(pugi::xml_node node, std::string_view local) {
    std::string p = prefix_for_namespace(node, kRelNs);
    if (!p.empty()) {
        std::string name = p + ":" + std::string(local);
        if (auto a = node.attribute(name.c_str())) return a;
    }
    // Fall back to any prefixed attribute of that local name (r:id written under
    // another binding).
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        std::string_view name = a.name();
        // The colon test keeps a plain id attribute from being taken for the relationship id, and
        // the xmlns: test skips namespace declarations, whose local name could also match.
        if (name.find(':') != std::string_view::npos && name.substr(0, 6) != "xmlns:" && local_name(name) == local)
            return a;
    }
    return {};
}

std::string directory_of(const std::string& part) {
    auto slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash);
}

// An empty part name stands for the package itself. "xl/workbook.xml" gives
// "xl/_rels/workbook.xml.rels".
std::string rels_path_for(const std::string& part) {
    if (part.empty()) return "_rels/.rels";
    std::string dir = directory_of(part);
    std::string base = part.substr(dir.empty() ? 0 : dir.size() + 1);
    return (dir.empty() ? std::string() : dir + "/") + "_rels/" + base + ".rels";
}

namespace {
std::string normalise(const std::string& path) {
    std::vector<std::string> out;
    std::string seg;
    std::istringstream in(path);
    while (std::getline(in, seg, '/')) {
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // A ".." at the root is dropped, so the result can't climb out of the package.
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(seg);
    }
    std::string r;
    for (size_t i = 0; i < out.size(); ++i) r += (i ? "/" : "") + out[i];
    return r;
}
}  // namespace

// A target with a leading slash counts from the package root, any other from the source part's
// directory. From "xl/worksheets/sheet1.xml", "../drawings/drawing1.xml" becomes
// "xl/drawings/drawing1.xml".
std::string resolve_target(const std::string& source_part, const std::string& target) {
    if (!target.empty() && target[0] == '/') return normalise(target);
    std::string dir = directory_of(source_part);
    return normalise(dir.empty() ? target : dir + "/" + target);
}

// The reverse of resolve_target. From "xl/worksheets/sheet1.xml" to "xl/drawings/drawing1.xml" one
// segment is shared, so one "../" leaves worksheets and "drawings/drawing1.xml" follows.
std::string relative_target(const std::string& source_part, const std::string& part) {
    std::string dir = directory_of(source_part);
    std::vector<std::string> a, b;
    std::string seg;
    std::istringstream ia(dir), ib(part);
    while (std::getline(ia, seg, '/'))
        if (!seg.empty()) a.push_back(seg);
    while (std::getline(ib, seg, '/'))
        if (!seg.empty()) b.push_back(seg);
    // The count stops before the last segment of part, so the file name is always written even if
    // it equals a directory name.
    size_t common = 0;
    while (common < a.size() && common + 1 < b.size() && a[common] == b[common]) ++common;
    std::string r;
    for (size_t i = common; i < a.size(); ++i) r += "../";
    for (size_t i = common; i < b.size(); ++i) r += b[i] + (i + 1 < b.size() ? "/" : "");
    return r;
}

// ---- relationships -------------------------------------------------------------

Relationships::Relationships(const std::string& text, const std::string& part) {
    // Empty text means the part doesn't exist yet. The declaration is appended before the root,
    // since serialize looks for it as the first child.
    if (text.empty()) {
        doc_.append_child(pugi::node_declaration).append_attribute("version") = "1.0";
        doc_.first_child().append_attribute("encoding") = "UTF-8";
        doc_.first_child().append_attribute("standalone") = "yes";
        root_ = doc_.append_child("Relationships");
        root_.append_attribute("xmlns") = "http://schemas.openxmlformats.org/package/2006/relationships";
        return;
    }
    parse_part(doc_, text, part);
    root_ = doc_.document_element();
    if (local_name(root_.name()) != "Relationships") fail(PackageError::malformed_part, part + ": not a relationships part");
}

std::vector<Relationships::Rel> Relationships::all() const {
    std::vector<Rel> out;
    // Missing attributes read as empty strings, and a relationship without a TargetMode counts as
    // internal.
    for (pugi::xml_node n : children(root_, "Relationship"))
        out.push_back({n.attribute("Id").value(), n.attribute("Type").value(), n.attribute("Target").value(),
                       std::string_view(n.attribute("TargetMode").value()) == "External"});
    return out;
}

// Compares only the last segment of the type URI, so the transitional and strict forms both match.
// The slash check stops "sheet" from matching a type ending in "/worksheet". Pass the suffix
// without a slash; the first match in document order wins.
std::optional<Relationships::Rel> Relationships::find_type(std::string_view suffix) const {
    for (const Rel& r : all()) {
        std::string_view t = r.type;
        if (t.size() > suffix.size() && t.substr(t.size() - suffix.size()) == suffix &&
            t[t.size() - suffix.size() - 1] == '/')
            return r;
    }
    return std::nullopt;
}

std::optional<Relationships::Rel> Relationships::find_id(std::string_view id) const {
    for (const Rel& r : all())
        if (r.id == id) return r;
    return std::nullopt;
}

std::map<std::string, Relationships::Rel> Relationships::by_id() const {
    std::map<std::string, Rel> out;
    // emplace keeps the first of duplicate ids, which agrees with find_id.
    for (Rel& r : all()) out.emplace(r.id, std::move(r));
    return out;
}

// Takes one more than the highest number in use and doesn't fill gaps: rId1 and rId7 give rId8, an
// empty part gives rId1. Ids of another form, such as "rId7a", or with a number too large for long
// are skipped. No TargetMode is written, so the new relationship is internal.
std::string Relationships::add(std::string_view type, const std::string& target) {
    long max = 0;
    for (const Rel& r : all()) {
        if (r.id.size() > 3 && r.id.compare(0, 3, "rId") == 0) {
            long v = 0;
            auto [p, ec] = std::from_chars(r.id.data() + 3, r.id.data() + r.id.size(), v);
            if (ec == std::errc() && p == r.id.data() + r.id.size()) max = std::max(max, v);
        }
    }
    std::string id = "rId" + std::to_string(max + 1);
    // The new element repeats the root's prefix to land in the same namespace.
    std::string p = prefix_of(root_.name());
    pugi::xml_node n = root_.append_child((p + "Relationship").c_str());
    n.append_attribute("Id") = id.c_str();
    n.append_attribute("Type") = std::string(type).c_str();
    n.append_attribute("Target") = target.c_str();
    return id;
}

bool Relationships::remove_id(std::string_view id) {
    for (pugi::xml_node n : children(root_, "Relationship"))
        if (id == n.attribute("Id").value()) return root_.remove_child(n);
    return false;
}

// ---- content types -------------------------------------------------------------

namespace {
std::string lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // non-ASCII bytes can have as plain char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}
}  // namespace

ContentTypes::ContentTypes(const std::string& text) {
    parse_part(doc_, text, "[Content_Types].xml");
    root_ = doc_.document_element();
    if (local_name(root_.name()) != "Types")
        fail(PackageError::malformed_part, "[Content_Types].xml: not a content types part");
    // The index maps lower-case part names to nodes in the tree, because part names compare
    // without regard to case. Setting or removing an override must change tree and index together.
    for (pugi::xml_node n : children(root_, "Override")) overrides_.emplace(lower(n.attribute("PartName").value()), n);
}

// An override beats the extension's default. Parts are passed without the leading slash that
// PartName carries; an unknown type gives an empty string.
std::string ContentTypes::type_of(const std::string& part) const {
    auto it = overrides_.find(lower("/" + part));
    if (it != overrides_.end()) return it->second.attribute("ContentType").value();
    auto dot = part.rfind('.');
    if (dot != std::string::npos) {
        std::string ext = lower(part.substr(dot + 1));
        for (pugi::xml_node n : children(root_, "Default"))
            if (lower(n.attribute("Extension").value()) == ext) return n.attribute("ContentType").value();
    }
    return {};
}

void ContentTypes::set_override(const std::string& part, std::string_view type) {
    std::string name = "/" + part;
    auto it = overrides_.find(lower(name));
    if (it != overrides_.end()) {
        it->second.attribute("ContentType").set_value(std::string(type).c_str());
        return;
    }
    pugi::xml_node n = root_.append_child((prefix_of(root_.name()) + "Override").c_str());
    n.append_attribute("PartName") = name.c_str();
    n.append_attribute("ContentType") = std::string(type).c_str();
    // Only the key is lower-cased; the PartName in the document keeps the caller's spelling.
    overrides_.emplace(lower(name), n);
}

void ContentTypes::remove_override(const std::string& part) {
    auto it = overrides_.find(lower("/" + part));
    if (it == overrides_.end()) return;
    // The node goes first, as its handle is stored in the entry erased next.
    root_.remove_child(it->second);
    overrides_.erase(it);
}

void ContentTypes::ensure_default(std::string_view extension, std::string_view type) {
    std::string ext = lower(std::string(extension));
    // An existing default stays even if its type differs; a part needing another type then needs
    // an override.
    for (pugi::xml_node n : children(root_, "Default"))
        if (lower(n.attribute("Extension").value()) == ext) return;
    // Defaults go before the overrides.
    pugi::xml_node first_override = child(root_, "Override");
    std::string name = prefix_of(root_.name()) + "Default";
    pugi::xml_node n = first_override ? root_.insert_child_before(name.c_str(), first_override)
                                      : root_.append_child(name.c_str());
    n.append_attribute("Extension") = ext.c_str();
    n.append_attribute("ContentType") = std::string(type).c_str();
}

// Both quote characters are escaped, so the result fits text and attributes with either delimiter.
// Use it for XML assembled as strings: pugixml escapes node values itself on output, and escaping
// twice would show the entities as text.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace zeta::office::package::detail
