/*
 * Decides whether an archive is the kind of office package the caller asked for, and stamps the
 * modification time of core properties. The check follows the package's own chain: content types,
 * root relationships, main part, then the type of that part. Each broken link ends in fail with
 * the caller's label in front.
 */
#include "platform/office/package/package_open.h"

#include <ctime>

namespace zeta::office::package::detail {
namespace {

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Only words the error text, so a broad substring match is enough; the type is quoted when no
// family fits.
std::string kind_of(const std::string& type) {
    if (contains(type, "wordprocessingml") || contains(type, "ms-word")) return "a word-processor document";
    if (contains(type, "spreadsheetml") || contains(type, "ms-excel")) return "a workbook";
    if (contains(type, "presentationml") || contains(type, "ms-powerpoint")) return "a presentation";
    return type.empty() ? "a package without a main part type" : "a package of type " + type;
}

}  // namespace

OpenedPackage check_package(std::unique_ptr<ZipReader> zip, PackageKind want, const std::string& what) {
    const PackageError wrong = want == PackageKind::workbook ? PackageError::not_a_workbook : PackageError::not_a_document;
    if (!zip->has("[Content_Types].xml")) {
        // An OpenDocument archive has a "mimetype" entry and no content types list, so it is
        // reported as the wrong kind, not as a damaged package.
        if (zip->has("mimetype")) fail(wrong, what + ": an OpenDocument file");
        fail(PackageError::missing_part, what + ": [Content_Types].xml");
    }
    ContentTypes types(zip->read("[Content_Types].xml"));
    if (!zip->has("_rels/.rels")) fail(PackageError::missing_part, what + ": _rels/.rels");
    Relationships rels(zip->read("_rels/.rels"), "_rels/.rels");
    auto main = rels.find_type("officeDocument");
    if (!main) fail(PackageError::missing_part, what + ": no main part in _rels/.rels");
    OpenedPackage p;
    // Targets in the root relationships are relative to the package root, hence the empty base.
    p.main_part = resolve_target("", main->target);
    std::string type = types.type_of(p.main_part);
    bool ok = false;
    if (want == PackageKind::workbook) {
        // Tested first for a precise message: kind_of would call this type "a workbook", since it
        // contains "ms-excel".
        if (contains(type, "sheet.binary")) fail(wrong, what + ": a binary workbook (.xlsb)");
        ok = contains(type, "spreadsheetml.sheet.main") || contains(type, "spreadsheetml.template.main") ||
             contains(type, "ms-excel.sheet.macroEnabled.main") || contains(type, "ms-excel.template.macroEnabled.main");
    } else {
        ok = contains(type, "wordprocessingml.document.main") || contains(type, "wordprocessingml.template.main") ||
             contains(type, "ms-word.document.macroEnabled.main") || contains(type, "ms-word.template.macroEnabledTemplate.main");
    }
    if (!ok) fail(wrong, what + ": " + kind_of(type));
    if (!zip->has(p.main_part)) fail(PackageError::missing_part, what + ": " + p.main_part);
    // Ownership moves last, because the checks above still read through zip.
    p.zip = std::move(zip);
    return p;
}

std::string w3c_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // The trailing Z in the format below promises UTC, so local time would be wrong here.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string touch_core_properties(const std::string& text) {
    pugi::xml_document doc;
    parse_part(doc, text, "docProps/core.xml");
    pugi::xml_node m = child(doc.document_element(), "modified");
    // Without the element the original text goes back as it came, not reserialized.
    if (!m) return text;
    m.text().set(w3c_now().c_str());
    return serialize(doc);
}

}  // namespace zeta::office::package::detail
