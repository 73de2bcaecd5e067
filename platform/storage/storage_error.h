// Why a compound file or a user's file could not be read or written: one error enum
// with a name and message table, and the result every storage call returns (the
// error and a sentence that names the file and the cause).
#pragma once

#include <string>
#include <string_view>

namespace zeta::storage {

enum class StorageError : int {
    none = 0,
    not_found,          ///< the file (or its directory) does not exist
    access_denied,      ///< the file system refuses access
    io_error,           ///< reading, writing, syncing or renaming failed
    too_large,          ///< the file or stream is larger than the caller's bound
    not_compound_file,  ///< the file does not start with the compound file signature
    truncated,          ///< the file ends before the sectors its header announces
    corrupt,            ///< the file's allocation tables or directory are damaged
    no_such_stream,     ///< the root storage holds no stream of that name
    bad_name,           ///< a stream name that compound files cannot hold
};

/// Every value of StorageError, for tables and tests.
inline constexpr StorageError kAllStorageErrors[] = {
    StorageError::none,         StorageError::not_found, StorageError::access_denied,
    StorageError::io_error,     StorageError::too_large, StorageError::not_compound_file,
    StorageError::truncated,    StorageError::corrupt,   StorageError::no_such_stream,
    StorageError::bad_name,
};

/// Symbolic name ("not_compound_file"); "unknown" for a value outside the enum.
std::string_view storage_error_name(StorageError e) noexcept;
/// Short English message ("not a compound file").
std::string_view storage_error_message(StorageError e) noexcept;

/// The outcome of one storage call.
struct StorageResult {
    StorageError error = StorageError::none;
    /// On failure: a whole sentence naming the file and the cause, e.g.
    /// "\"/home/u/s.sta\" is not a compound file" or
    /// "cannot write \"/home/u/s.sta\": No space left on device".
    std::string detail;

    bool ok() const noexcept { return error == StorageError::none; }
    static StorageResult success() { return {}; }
    static StorageResult failure(StorageError e, std::string text) { return {e, std::move(text)}; }
};

/// The StorageError of an errno value (ENOENT not_found, EACCES/EPERM/EROFS
/// access_denied, anything else io_error).
StorageError storage_error_from_errno(int err) noexcept;

}  // namespace zeta::storage
