// What opening any office package shares (internal): reading the file, checking it
// is the kind of package the caller wants, and finding its main part.
#pragma once

#include <memory>
#include <string>

#include "platform/office/package/xml_part.h"
#include "platform/office/package/zip_io.h"

namespace zeta::office::package::detail {

enum class PackageKind { workbook, document };

struct OpenedPackage {
    std::unique_ptr<ZipReader> zip;
    std::string main_part;     ///< "xl/workbook.xml", "word/document.xml"
};

/// Checks the archive and its main part's content type; throws not_a_workbook /
/// not_a_document for another kind of package, missing_part, malformed_part.
OpenedPackage check_package(std::unique_ptr<ZipReader> zip, PackageKind want, const std::string& what);

/// The current time as the document properties write it ("2026-12-19T09:50:00Z").
std::string w3c_now();

/// Sets dcterms:modified in a core properties part; the text unchanged when it has none.
std::string touch_core_properties(const std::string& text);

/// Runs f, turning a Failure (or any other exception) into status; true on success.
template <class F>
bool guarded(PackageStatus& status, F&& f) {
    try {
        f();
        status = {};
        return true;
    } catch (const Failure& e) {
        status = {e.error, e.what()};
    } catch (const std::bad_alloc&) {
        status = {PackageError::part_too_large, "out of memory"};
    } catch (const std::exception& e) {
        status = {PackageError::malformed_part, e.what()};
    }
    return false;
}

}  // namespace zeta::office::package::detail
