// XML parts of a package (internal): parsing without document type declarations
// (so no entity of any kind beyond XML's own is expanded), element lookup by local
// name whatever prefix a writer chose, relationships, content types and part paths.
#pragma once

#include <pugixml.hpp>

#include <map>
#include <optional>

#include <string>
#include <string_view>
#include <vector>

namespace zeta::office::package::detail {

/// Parses a part; malformed_part on bad XML or a DOCTYPE.
void parse_part(pugi::xml_document& doc, const std::string& text, const std::string& part);
/// The document as written, without added indentation.
std::string serialize(const pugi::xml_document& doc);

/// The local part of an element or attribute name ("x:sheet" -> "sheet").
std::string_view local_name(std::string_view qname) noexcept;
/// The prefix with its colon ("x:" for "x:sheet", "" for "sheet").
std::string prefix_of(std::string_view qname);
/// First child element with that local name.
pugi::xml_node child(pugi::xml_node parent, std::string_view local);
std::vector<pugi::xml_node> children(pugi::xml_node parent, std::string_view local);
/// The attribute with that local name in the relationships namespace (r:id, ...).
pugi::xml_attribute rel_attribute(pugi::xml_node node, std::string_view local);
/// The prefix (without colon) bound to a namespace on node or its ancestors; empty
/// when none is.
std::string prefix_for_namespace(pugi::xml_node node, std::string_view uri);

inline constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kRelTypeBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

/// Part paths: no leading slash inside the archive ("xl/workbook.xml").
std::string directory_of(const std::string& part);
/// "xl/_rels/workbook.xml.rels" for "xl/workbook.xml"; "_rels/.rels" for "".
std::string rels_path_for(const std::string& part);
/// The part a relationship of source names (relative or absolute target).
std::string resolve_target(const std::string& source_part, const std::string& target);
/// The relative target from source_part's directory to part.
std::string relative_target(const std::string& source_part, const std::string& part);

/// A relationships part.
class Relationships {
public:
    /// Parses text (empty: a new relationships part).
    Relationships(const std::string& text, const std::string& part);
    struct Rel {
        std::string id, type, target;
        bool external = false;
    };
    std::vector<Rel> all() const;
    /// The first relationship whose type ends in "/" + type_suffix.
    std::optional<Rel> find_type(std::string_view type_suffix) const;
    std::optional<Rel> find_id(std::string_view id) const;
    /// Every relationship by its id, for looking up many.
    std::map<std::string, Rel> by_id() const;
    /// Adds a relationship with a fresh id ("rId<n>") and returns the id.
    std::string add(std::string_view type, const std::string& target);
    bool remove_id(std::string_view id);
    std::string text() const { return serialize(doc_); }

private:
    pugi::xml_document doc_;
    pugi::xml_node root_;
};

/// The [Content_Types].xml part.
class ContentTypes {
public:
    ContentTypes(const std::string& text);
    /// The content type of a part (override, else the default of its extension).
    std::string type_of(const std::string& part) const;
    void set_override(const std::string& part, std::string_view type);
    void remove_override(const std::string& part);
    void ensure_default(std::string_view extension, std::string_view type);
    std::string text() const { return serialize(doc_); }

private:
    pugi::xml_document doc_;
    pugi::xml_node root_;
    std::map<std::string, pugi::xml_node> overrides_;   // by lower-case part name
};

/// Text with XML's five special characters escaped.
std::string xml_escape(std::string_view text);

}  // namespace zeta::office::package::detail
