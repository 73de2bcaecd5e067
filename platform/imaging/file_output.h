// Writing a finished picture file: into a temporary file beside the target, then
// renamed over it, so a reader never sees half a picture and a failed save leaves
// an older file untouched.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zeta::imaging {

/// Writes bytes to filename (UTF-8). Returns a kit code: KIT_ERROR_INVALID_FILENAME
/// for an empty name or one naming a directory, KIT_ERROR_FILE_OPEN when the
/// temporary file cannot be created (no such directory, no permission),
/// KIT_ERROR_FILE_WRITE when writing, flushing or renaming fails. A new file gets
/// the permissions the process's umask allows; a replaced file keeps its own.
int write_file_replacing(const std::string& filename, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace zeta::imaging
