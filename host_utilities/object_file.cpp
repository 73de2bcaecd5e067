/*
 * Puts a length count in front of an object's bytes and moves them in and out of one named stream
 * of a compound file. Both read paths fetch that stream through the storage layer, stop at its
 * error, and otherwise pass the bytes to decode_object_stream, so input from memory and from disk
 * meets the same checks. Writing runs the other way: the bytes are framed first, and the file is
 * touched only if that worked.
 */
#include "host_utilities/object_file.h"

#include <limits>
#include <stdexcept>

namespace zeta::hostutil {

namespace {

// The default source is plain words and gets no quotes; a path does.
std::string named(const std::string& source) { return source == "the data" ? source : "\"" + source + "\""; }

// The text must not be empty: ok() looks only at error, so a failure without text would pass for
// an empty payload.
ObjectFileData failure(storage::StorageError e, std::string text) {
    ObjectFileData d;
    d.storage_error = e;
    d.error = std::move(text);
    return d;
}

}  // namespace

std::vector<std::uint8_t> encode_object_stream(std::span<const std::uint8_t> payload) {
    if (payload.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("an object file holds at most 4294967295 bytes");
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::vector<std::uint8_t> out;
    out.reserve(4 + payload.size());
    // Low byte first whatever the machine's byte order: for a payload of 258 bytes (0x102) the
    // stream starts 02 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

ObjectFileData decode_object_stream(std::span<const std::uint8_t> stream, const std::string& source) {
    if (stream.size() < 4)
        return failure(storage::StorageError::none,
                       "the stream \"Object\" of " + named(source) + " ends before its byte count (" +
                           std::to_string(stream.size()) + " bytes)");
    const std::uint32_t n = static_cast<std::uint32_t>(stream[0]) | static_cast<std::uint32_t>(stream[1]) << 8 |
                            static_cast<std::uint32_t>(stream[2]) << 16 | static_cast<std::uint32_t>(stream[3]) << 24;
    // At least 4 bytes are certain here, so the subtraction cannot wrap. A 10-byte stream passes
    // with a count of up to 6 and is refused with 7.
    if (n > stream.size() - 4)
        return failure(storage::StorageError::none,
                       "the stream \"Object\" of " + named(source) + " claims " + std::to_string(n) +
                           " bytes but holds only " + std::to_string(stream.size() - 4));
    ObjectFileData d;
    d.payload.assign(stream.begin() + 4, stream.begin() + 4 + n);
    return d;
}

ObjectFileData decode_object_file(std::span<const std::uint8_t> file, const std::string& source) {
    storage::StreamData s = storage::read_root_stream(file, kObjectStreamName, kMaxObjectFileSize, source);
    if (!s.status.ok()) return failure(s.status.error, s.status.detail);
    return decode_object_stream(s.bytes, source);
}

ObjectFileData read_object_file(const std::string& path) {
    storage::StreamData s = storage::read_root_stream_from_file(path, kObjectStreamName, kMaxObjectFileSize);
    if (!s.status.ok()) return failure(s.status.error, s.status.detail);
    return decode_object_stream(s.bytes, path);
}

storage::StorageResult write_object_file(const std::string& path, std::span<const std::uint8_t> payload,
                                         const storage::FileSystem& fs) {
    std::vector<storage::StreamEntry> streams(1);
    streams[0].name = kObjectStreamName;
    try {
        streams[0].bytes = encode_object_stream(payload);
    } catch (const std::length_error& e) {
        return storage::StorageResult::failure(storage::StorageError::too_large,
                                               "cannot write \"" + path + "\": " + e.what());
    }
    return storage::write_compound_file(path, streams, {}, fs);
}

}  // namespace zeta::hostutil
