/*
 * Maps StorageError values to fixed texts through one table and maps errno values to StorageError.
 * The name and message lookups share one search and fall back to an "unknown" text when it finds
 * no row.
 */
#include "platform/storage/storage_error.h"

#include <cerrno>

namespace zeta::storage {

namespace {

struct ErrorText {
    StorageError error;
    std::string_view name;
    std::string_view message;
};

// An enumerator added to StorageError needs a row here; without one both lookups report it as
// unknown. Rows are matched by value, so their order is free.
constexpr ErrorText kTexts[] = {
    {StorageError::none, "none", "no error"},
    {StorageError::not_found, "not_found", "file not found"},
    {StorageError::access_denied, "access_denied", "access denied"},
    {StorageError::io_error, "io_error", "input/output error"},
    {StorageError::too_large, "too_large", "file or stream too large"},
    {StorageError::not_compound_file, "not_compound_file", "not a compound file"},
    {StorageError::truncated, "truncated", "truncated compound file"},
    {StorageError::corrupt, "corrupt", "damaged compound file"},
    {StorageError::no_such_stream, "no_such_stream", "no such stream"},
    {StorageError::bad_name, "bad_name", "invalid stream name"},
};

const ErrorText* find(StorageError e) noexcept {
    for (const ErrorText& t : kTexts)
        if (t.error == e) return &t;
    return nullptr;
}

}  // namespace

std::string_view storage_error_name(StorageError e) noexcept {
    const ErrorText* t = find(e);
    return t ? t->name : "unknown";
}

std::string_view storage_error_message(StorageError e) noexcept {
    const ErrorText* t = find(e);
    return t ? t->message : "unknown storage error";
}

StorageError storage_error_from_errno(int err) noexcept {
    switch (err) {
        case ENOENT:
        // ENOTDIR means that something used as a directory in the path is not one, so the named
        // file cannot exist either.
        case ENOTDIR:
            return StorageError::not_found;
        case EACCES:
        case EPERM:
        case EROFS:
            return StorageError::access_denied;
        default:
            return StorageError::io_error;
    }
}

}  // namespace zeta::storage
