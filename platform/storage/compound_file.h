// Compound files (MS-CFB, "structured storage"): the root storage's streams read
// from a file written by any compound-file writer, and whole new files written.
// libgsf does the sector work; it cannot update a file in place, so a write always
// makes a whole new file, which replace_file (user_file.h) puts in place atomically.
//
//   auto r = storage::read_root_stream_from_file(path, "Object", 64 << 20);
//   if (!r.status.ok()) return fail(r.status.detail);     // names the file and the fault
//
//   const storage::StreamEntry streams[] = {{"Object", bytes}};
//   storage::StorageResult w = storage::write_compound_file(path, streams);
//
// Stream names are UTF-8 and found without regard to ASCII letter case, as
// structured storage compares them. Every size the file announces is checked
// against the bytes present and the caller's bound before anything is reserved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/storage/storage_error.h"
#include "platform/storage/user_file.h"

namespace zeta::storage {

/// The first eight bytes of every compound file.
inline constexpr std::uint8_t kCompoundFileSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

/// A stream's name and content, as read or to be written.
struct StreamEntry {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

/// What a read gives: the outcome and, on success, the stream's bytes.
struct StreamData {
    StorageResult status;
    std::vector<std::uint8_t> bytes;
};

/// The stream `name` of the root storage of a compound file held in memory. The
/// stream may hold at most max_stream_size bytes (too_large otherwise). source names
/// the file in failure texts. Never throws.
StreamData read_root_stream(std::span<const std::uint8_t> file, std::string_view name, std::size_t max_stream_size,
                            const std::string& source = "the data");

/// The same from the file at path, which may hold at most max_file_size bytes (the
/// stream is bounded by the file).
StreamData read_root_stream_from_file(const std::string& path, std::string_view name, std::size_t max_file_size);

/// The names of the root storage's streams and storages, in the file's order.
StorageResult list_root(std::span<const std::uint8_t> file, std::vector<std::string>* names,
                        const std::string& source = "the data");

/// A whole compound file (512-byte sectors) whose root storage holds the given
/// streams, in memory. Fails with bad_name for an empty name, one longer than 31
/// UTF-16 units or one holding '/', '\\', ':' or '!'.
StorageResult build_compound_file(std::span<const StreamEntry> streams, std::vector<std::uint8_t>* out);

/// Builds the file and replaces the one at path with it (replace_file).
StorageResult write_compound_file(const std::string& path, std::span<const StreamEntry> streams,
                                  const ReplaceOptions& options = {}, const FileSystem& fs = posix_file_system());

}  // namespace zeta::storage
