// State files of the older product. Layout:
//
//   - at least 100 bytes; the first 100 are a text header;
//   - header lines end with a line feed; carriage returns are ignored, and a line
//     feed right after another one does not end a further line;
//   - the fourth line names the instrument: the model is the text after its first
//     blank, or the whole line when it has none;
//   - the first "#" of the header opens a definite-length block head ("#", one digit
//     n, n digits giving the length L), which lies wholly within the first 100 bytes;
//   - the L bytes right after the last length digit are the instrument state data.
//
// The file records no version. A file whose head promises more bytes than the file
// holds after it is no state file: nothing is allocated for the promise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/automation/bstr.h"
#include "platform/automation/hresult.h"
#include "platform/automation/idispatch.h"

namespace zeta::state {

inline constexpr std::size_t kLegacyHeaderSize = 100;

/// Where a file's state data lies, as its header tells.
struct LegacyHeader {
    std::string model;
    std::uint64_t data_offset = 0;  ///< first byte after the last length digit
    std::uint64_t data_length = 0;  ///< L
};

/// Reads the header (the first bytes of a file; only the first 100 are looked at) of
/// a file of file_size bytes. Nothing when the file is shorter than 100 bytes, has no
/// "#" in its header, a block head that is malformed or does not end within the
/// header, or a length larger than the bytes after the head.
std::optional<LegacyHeader> parse_legacy_header(std::span<const std::uint8_t> first_bytes,
                                                std::uint64_t file_size) noexcept;

struct LegacyStateFile {
    std::string model;
    std::vector<std::uint8_t> data;
};

/// A whole file in memory.
std::optional<LegacyStateFile> parse_legacy_state_file(std::span<const std::uint8_t> file);
/// Reads a file from disk: a regular file, opened for reading only and closed on
/// every path; nothing when it is no older-product state file or cannot be read.
std::optional<LegacyStateFile> read_legacy_state_file(const std::string& path);

/// What ISetupInterface GetLegacyTessaroFileInfo answers: a new object of the class
/// returnObjectProgID (created by program identifier) with Model, Version "*" and
/// data set from the file, or null (S_OK) when the file is no such file. Fails only
/// when the object cannot be created or filled.
automation::HRESULT get_legacy_tessaro_file_info(const automation::Bstr& fileName,
                                                 const automation::Bstr& returnObjectProgID,
                                                 automation::IDispatch** result) noexcept;

}  // namespace zeta::state
