// The registry: hierarchical keys under HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE and
// HKEY_CURRENT_USER with string and DWORD values, kept in one SQLite database.
// Key and value names compare without regard to case; the default value of a key
// has the empty name. Paths use backslashes ("CLSID\\{...}\\InprocServer32").
//
// The database is ZETA_REGISTRY when set, else $XDG_CONFIG_HOME/zeta/registry.db
// (or ~/.config/zeta/registry.db). Several processes may use it at once.
//
// Names: a path is backslash-separated key names; one leading and one trailing
// backslash are ignored, an empty name between two backslashes ("a\\\\b" in C++
// source) is refused. Key and value names are UTF-8 of at most 255 characters
// (UTF-16 units) without NUL, and a path has at most 512 names. ASCII and Latin-1
// letters compare without regard to case, and a name keeps the letter case it was
// first created with. String values are stored byte for byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zeta::registry {

enum class Hive { ClassesRoot, LocalMachine, CurrentUser };

/// "HKEY_CLASSES_ROOT" etc.; parse_hive also takes the short forms "HKCR", "HKLM", "HKCU".
std::string_view hive_name(Hive h);
std::optional<Hive> parse_hive(std::string_view name);

/// Result of registry operations. Every value has a message (error_message).
enum class Error {
    Ok = 0,
    NotFound,        ///< key or value does not exist
    InvalidName,     ///< empty path segment, over-long name, or a bad character
    WrongType,       ///< value exists with another type
    HasSubkeys,      ///< non-recursive delete of a key with subkeys
    StoreFailed,     ///< the database could not be opened, read or written
};
std::string_view error_message(Error e);
/// "NotFound" etc., for logs and tools.
std::string_view error_name(Error e);

using Value = std::variant<std::string, std::uint32_t>;  ///< REG_SZ or REG_DWORD

struct ValueEntry {
    std::string name;  ///< "" for the default value
    Value value;
};

/// One registry database. Cheap to create; each call is one short transaction, so
/// other processes see a change as soon as the call returns. An object may be used
/// from several threads; a child process must open its own after fork. Out
/// parameters are left untouched on failure and may be null (to test existence).
class Registry {
public:
    /// Opens the database at path (created with its directory when missing). A file
    /// that is not a registry database, or one of a newer format, is refused with
    /// StoreFailed and left as it is. ":memory:" is a private database in memory.
    static std::unique_ptr<Registry> open(const std::string& path, Error* error = nullptr);
    /// As above; on failure detail says why (the path and the database's own message).
    static std::unique_ptr<Registry> open(const std::string& path, Error* error, std::string* detail);
    /// Opens the database the environment names (see the top of this header).
    static std::unique_ptr<Registry> open_default(Error* error = nullptr);
    static std::unique_ptr<Registry> open_default(Error* error, std::string* detail);
    /// Path open_default uses; empty when neither ZETA_REGISTRY nor a home directory is known.
    static std::string default_path();

    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    const std::string& path() const;
    /// What went wrong in the most recent failed call on this object (from any
    /// thread): the key or value concerned, or the database's message.
    std::string last_error() const;

    /// Creates the key and any missing parents; Ok when it exists already.
    Error create_key(Hive hive, std::string_view path);
    bool key_exists(Hive hive, std::string_view path);
    /// Deletes a key with its values; with recursive also every subkey, else
    /// HasSubkeys when it has any. A hive itself cannot be deleted (InvalidName).
    Error delete_key(Hive hive, std::string_view path, bool recursive = true);

    /// Sets a value, creating the key when missing. name "" is the default value.
    /// A value of another type under the same name is replaced.
    Error set_string(Hive hive, std::string_view path, std::string_view name, std::string_view value);
    Error set_dword(Hive hive, std::string_view path, std::string_view name, std::uint32_t value);
    Error set_value(Hive hive, std::string_view path, std::string_view name, const Value& value);
    Error get_string(Hive hive, std::string_view path, std::string_view name, std::string* out);
    Error get_dword(Hive hive, std::string_view path, std::string_view name, std::uint32_t* out);
    Error get_value(Hive hive, std::string_view path, std::string_view name, Value* out);
    Error delete_value(Hive hive, std::string_view path, std::string_view name);

    /// Names of the direct subkeys as stored (original letter case), sorted without
    /// regard to case.
    Error enum_subkeys(Hive hive, std::string_view path, std::vector<std::string>* out);
    /// Values of a key, sorted by name without regard to case.
    Error enum_values(Hive hive, std::string_view path, std::vector<ValueEntry>* out);

private:
    struct Impl;
    explicit Registry(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zeta::registry
