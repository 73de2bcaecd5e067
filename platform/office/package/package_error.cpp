/*
 * Turns package error codes into a symbolic name and an English message. Both lookups go through
 * one table by linear search, and PackageStatus::message builds on the message lookup by adding
 * the detail.
 */
#include "platform/office/package/package_error.h"

#include <array>
#include <utility>

namespace zeta::office::package {
namespace {

// The views point at string literals, so what the lookups return stays valid for the whole run of
// the program.
struct ErrorText {
    PackageError error;
    std::string_view name;
    std::string_view message;
};

// Rows are found by their error field, not by position, so their order is free. A new code needs a
// row here and an entry in kAllPackageErrors.
constexpr std::array kErrorTexts{
    ErrorText{PackageError::none, "none", "no error"},
    ErrorText{PackageError::file_not_found, "file_not_found", "the file does not exist"},
    ErrorText{PackageError::read_failed, "read_failed", "the file cannot be read"},
    ErrorText{PackageError::not_a_zip, "not_a_zip", "not an office package (not a zip archive)"},
    ErrorText{PackageError::truncated, "truncated", "the package is truncated"},
    ErrorText{PackageError::corrupt_zip, "corrupt_zip", "the package's zip structure is damaged"},
    ErrorText{PackageError::encrypted, "encrypted", "the package is encrypted (password protected)"},
    ErrorText{PackageError::legacy_binary, "legacy_binary",
              "an old binary (compound-file) workbook or document, not an office package"},
    ErrorText{PackageError::not_a_workbook, "not_a_workbook", "the package is not a workbook"},
    ErrorText{PackageError::not_a_document, "not_a_document", "the package is not a word-processor document"},
    ErrorText{PackageError::missing_part, "missing_part", "a part of the package is missing"},
    ErrorText{PackageError::malformed_part, "malformed_part", "a part of the package is malformed"},
    ErrorText{PackageError::part_too_large, "part_too_large", "a part of the package is too large"},
    ErrorText{PackageError::sheet_name_taken, "sheet_name_taken", "a sheet of that name exists already"},
    ErrorText{PackageError::invalid_sheet_name, "invalid_sheet_name", "the sheet name is not valid"},
    ErrorText{PackageError::no_such_sheet, "no_such_sheet", "no such sheet"},
    ErrorText{PackageError::invalid_argument, "invalid_argument", "invalid argument"},
    ErrorText{PackageError::unsupported_picture, "unsupported_picture",
              "the picture is not PNG, JPEG, GIF, BMP, WMF or EMF"},
    ErrorText{PackageError::generator_failed, "generator_failed", "the sheet could not be generated"},
    ErrorText{PackageError::write_failed, "write_failed", "the file could not be written"},
};

// Compares the two counts at compile time, so a code added to only one of the lists stops the
// build.
static_assert(kErrorTexts.size() == std::size(kAllPackageErrors));

// Returns a pointer into the constant table, which nobody has to free, or nullptr for a value
// outside the enum. Both callers turn that nullptr into an "unknown" text.
const ErrorText* find(PackageError e) noexcept {
    for (const auto& t : kErrorTexts)
        if (t.error == e) return &t;
    return nullptr;
}

}  // namespace

std::string_view package_error_name(PackageError e) noexcept {
    const ErrorText* t = find(e);
    return t ? t->name : "unknown";
}

std::string_view package_error_message(PackageError e) noexcept {
    const ErrorText* t = find(e);
    return t ? t->message : "unknown error";
}

// The separator appears only with a detail: file_not_found with "a.xlsx" gives "the file does not
// exist: a.xlsx", and without a detail just the first part.
std::string PackageStatus::message() const {
    std::string m(package_error_message(error));
    if (!detail.empty()) {
        m += ": ";
        m += detail;
    }
    return m;
}

}  // namespace zeta::office::package
