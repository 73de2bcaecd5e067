// Object files: a compound file whose root storage holds the stream "Object", which
// holds a 32-bit little-endian byte count N and then N bytes (an object's
// PropertyBagHack bytes). The state manager's .sta files have this layout.
//
// Readers use only the counted bytes; anything after them in the stream is ignored,
// so files whose stream was overwritten in place by an older writer (new data at the
// start, the longer old content behind it) still read. A count larger than the
// stream is refused before anything is reserved for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/storage/compound_file.h"

namespace zeta::hostutil {

/// The stream of the root storage that holds the object's bytes.
inline constexpr char kObjectStreamName[] = "Object";
/// The largest object file read (state files are a few kilobytes to a few megabytes).
inline constexpr std::size_t kMaxObjectFileSize = std::size_t{64} << 20;

/// What reading an object file gives.
struct ObjectFileData {
    /// Why the compound file could not be read (storage::StorageError::none when it
    /// could, even if its stream was refused).
    storage::StorageError storage_error = storage::StorageError::none;
    /// Empty on success, else a sentence naming the file and the fault.
    std::string error;
    /// The counted bytes.
    std::vector<std::uint8_t> payload;

    bool ok() const noexcept { return error.empty(); }
};

/// The content of the stream "Object" for payload: the count, then the bytes.
/// Throws std::length_error for a payload of 2^32 bytes or more.
std::vector<std::uint8_t> encode_object_stream(std::span<const std::uint8_t> payload);

/// The counted bytes of a stream "Object"; source names the file in the error.
ObjectFileData decode_object_stream(std::span<const std::uint8_t> stream, const std::string& source);

/// An object file held in memory, read as a file would be.
ObjectFileData decode_object_file(std::span<const std::uint8_t> file, const std::string& source = "the data");

/// The object file at path (at most kMaxObjectFileSize bytes).
ObjectFileData read_object_file(const std::string& path);

/// Writes a whole new object file holding payload and puts it in place of the file
/// at path atomically (storage::write_compound_file).
storage::StorageResult write_object_file(const std::string& path, std::span<const std::uint8_t> payload,
                                         const storage::FileSystem& fs = storage::posix_file_system());

}  // namespace zeta::hostutil
