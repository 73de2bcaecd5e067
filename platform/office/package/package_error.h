// Errors of the office package layer (.xlsx workbooks and .docx documents).
//
// Every public operation of WorkbookPackage and DocumentPackage reports through a
// PackageStatus: an error code from the table below and a detail naming the part,
// the file or the value concerned. A failed operation leaves the file on disk as it
// was; a failed open leaves nothing behind.
//
//   PackageStatus st;
//   auto wb = WorkbookPackage::open("traces.xlsx", st);
//   if (!wb) std::cerr << st.message() << '\n';   // "not a workbook: ... (traces.xlsx)"
#pragma once

#include <string>
#include <string_view>

namespace zeta::office::package {

/// Why a package operation failed.
enum class PackageError : int {
    none = 0,
    file_not_found,      ///< the file does not exist
    read_failed,         ///< the file exists but cannot be read (permissions, I/O error)
    not_a_zip,           ///< not a zip archive (and not a compound file)
    truncated,           ///< a zip archive that ends early (no central directory)
    corrupt_zip,         ///< a zip archive with an inconsistent directory or a bad entry
    encrypted,           ///< a password-protected package or zip entry
    legacy_binary,       ///< an old binary (compound-file) workbook or document
    not_a_workbook,      ///< a package of another kind (a document, a presentation, OpenDocument)
    not_a_document,      ///< a package of another kind (a workbook, ...)
    missing_part,        ///< a part the package needs is absent
    malformed_part,      ///< a part that is not well-formed XML or lacks what it must hold
    part_too_large,      ///< a part that decompresses to more than the layer accepts
    sheet_name_taken,    ///< a sheet of that name (compared ignoring case) exists already
    invalid_sheet_name,  ///< empty, longer than 31 characters, or holding : \ / ? * [ ]
    no_such_sheet,       ///< no sheet of that name, or no sheet behind that handle
    invalid_argument,    ///< a cell outside the sheet, a bad range, an unknown value, ...
    unsupported_picture, ///< picture data that is not PNG, JPEG, GIF, BMP, WMF or EMF
    generator_failed,    ///< the sheet generator refused the sheet or chart
    write_failed,        ///< the temporary file could not be written, flushed or renamed
};

/// Every value of PackageError, for tables and tests.
inline constexpr PackageError kAllPackageErrors[] = {
    PackageError::none,           PackageError::file_not_found,  PackageError::read_failed,
    PackageError::not_a_zip,      PackageError::truncated,       PackageError::corrupt_zip,
    PackageError::encrypted,      PackageError::legacy_binary,   PackageError::not_a_workbook,
    PackageError::not_a_document, PackageError::missing_part,    PackageError::malformed_part,
    PackageError::part_too_large, PackageError::sheet_name_taken, PackageError::invalid_sheet_name,
    PackageError::no_such_sheet,  PackageError::invalid_argument, PackageError::unsupported_picture,
    PackageError::generator_failed, PackageError::write_failed,
};

/// Symbolic name ("sheet_name_taken"); "unknown" for a value outside the enum.
std::string_view package_error_name(PackageError e) noexcept;
/// Short English message ("a sheet of that name exists already").
std::string_view package_error_message(PackageError e) noexcept;

/// The outcome of one operation.
struct PackageStatus {
    PackageError error = PackageError::none;
    /// What was concerned: a part name, a file, a sheet name, the system's reason.
    std::string detail;

    bool ok() const noexcept { return error == PackageError::none; }
    /// The message, then ": " and the detail when there is one.
    std::string message() const;
};

}  // namespace zeta::office::package
