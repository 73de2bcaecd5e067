// Files kept for the user and temporary files, written so that nothing already saved
// is lost:
//   - replace_file writes the new content to a fresh file beside the old one (a name
//     nobody can guess, created exclusively), syncs it, and renames it over the old
//     one, so a failure or a crash leaves either the old file or the new one, never
//     half of either. A new file gets the permissions the user's umask allows; a
//     replaced file keeps its own, and one the user may not write is not replaced.
//     A symbolic link is followed to the file it names.
//   - read_file reads a whole file up to a bound, refusing larger ones before
//     reading them.
//   - private_temp_directory is this process's own temporary directory (made with
//     mkdtemp under $TMPDIR or /tmp, readable by the user only, removed at exit): the
//     place for temporary files instead of a predictable name in a shared directory.
//
// Every system call goes through a FileSystem, so that tests can make a write come
// up short, a sync fail or a rename be refused and see that the old file survives.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/storage/storage_error.h"

namespace zeta::storage {

/// The system calls the file helpers make; each has the POSIX contract (a negative
/// result with errno set on failure).
class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual int open(const char* path, int flags, mode_t mode) const;
    virtual ssize_t write(int fd, const void* data, std::size_t size) const;
    virtual ssize_t read(int fd, void* data, std::size_t size) const;
    virtual int fsync(int fd) const;
    virtual int fchmod(int fd, mode_t mode) const;
    virtual int close(int fd) const;
    virtual int rename(const char* from, const char* to) const;
    virtual int unlink(const char* path) const;
    virtual int access(const char* path, int mode) const;
};

/// The real system calls.
const FileSystem& posix_file_system() noexcept;

struct ReplaceOptions {
    /// Sync the new file and its directory before and after the rename, so that the
    /// replacement survives a power failure (user files). Temporary files may skip it.
    bool durable = true;
};

/// Replaces (or creates) the file at path with bytes, atomically, as described above.
/// Failures name the file and the system error; the file at path is then untouched
/// and no temporary file is left behind.
StorageResult replace_file(const std::string& path, std::span<const std::uint8_t> bytes,
                           const ReplaceOptions& options = {}, const FileSystem& fs = posix_file_system());

/// Reads the whole file at path into *out. A file larger than max_size fails with
/// too_large before anything is read.
StorageResult read_file(const std::string& path, std::size_t max_size, std::vector<std::uint8_t>* out,
                        const FileSystem& fs = posix_file_system());

/// This process's private temporary directory, made on first use (mode 0700) and
/// removed with its contents when the process exits. Fails with the system error
/// when no directory can be made.
StorageResult private_temp_directory(std::string* path);

}  // namespace zeta::storage
