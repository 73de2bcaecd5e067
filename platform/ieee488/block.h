// IEEE 488.2 arbitrary block data: the one decoder and encoder that every I/O
// object, the response parser, the analyzer server and the simulator share.
//
//   definite block    "#" n d1..dn payload      n is 1..9, d1..dn the payload length
//   indefinite block  "#0" payload up to the end of the message; the line feed sent
//                     with END that closes the message is not payload
//
// The decoder is strict and works in place: the payload is a span into the input,
// and `consumed` tells how far the block reaches, so a caller steps over a ";" and
// decodes the next block of a compound answer. It never reads past the input and
// never allocates more than the input holds (an announced length that the input does
// not cover fails before anything is allocated).
//
//   auto b = ieee488::decode_block(bytes, 4);      // payload must be whole 4-byte reals
//   if (!b.ok()) return fail(ieee488::describe(b));
//   std::vector<float> values = ieee488::decode_elements<float>(b.payload, ieee488::ByteOrder::big);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zeta::ieee488 {

/// Why a block could not be decoded.
enum class BlockError : int {
    none = 0,
    empty,              ///< no data at all
    not_a_block,        ///< the first byte is not "#"
    truncated_header,   ///< the data ends inside the header
    bad_header_digit,   ///< the byte after "#" is not a decimal digit
    bad_length_digit,   ///< a byte of the length field is not a decimal digit
    length_exceeds_data,///< the announced length is larger than the data that follows
    bad_element_size,   ///< the payload is not a whole number of elements
    trailing_data,      ///< something other than a line terminator follows the block
};

/// Every value of BlockError, for tables and tests.
inline constexpr BlockError kAllBlockErrors[] = {
    BlockError::none,           BlockError::empty,           BlockError::not_a_block,
    BlockError::truncated_header, BlockError::bad_header_digit, BlockError::bad_length_digit,
    BlockError::length_exceeds_data, BlockError::bad_element_size, BlockError::trailing_data,
};

/// Symbolic name ("length_exceeds_data"); "unknown" for a value outside the enum.
std::string_view block_error_name(BlockError e) noexcept;
/// Short English message ("announced length is larger than the data").
std::string_view block_error_message(BlockError e) noexcept;

/// The result of decoding one block.
struct Block {
    BlockError error = BlockError::none;
    /// The payload, a view into the decoded input (empty on error).
    std::span<const std::uint8_t> payload;
    /// Bytes of the input that the block takes, header included; for an indefinite
    /// block everything (the closing line feed included). 0 on error.
    std::size_t consumed = 0;
    /// True for a "#0" block.
    bool indefinite = false;
    /// On error: offset of the offending byte (for truncation: the input size).
    std::size_t error_offset = 0;
    /// Payload length the header announced (for "#0" the payload length); also set
    /// for length_exceeds_data, bad_element_size and trailing_data.
    std::uint64_t announced = 0;
    /// Bytes of the header ("#", the digit, the length digits) once it was read.
    std::size_t header_size = 0;

    bool ok() const noexcept { return error == BlockError::none; }
};

/// Decodes the block at the start of data. element_size (1 or more) is the size of
/// one payload element: a payload that is not a multiple of it fails with
/// bad_element_size. Bytes after a definite block are left to the caller.
Block decode_block(std::span<const std::uint8_t> data, std::size_t element_size = 1) noexcept;
Block decode_block(std::string_view data, std::size_t element_size = 1) noexcept;

/// Decodes a message that must hold exactly one block, optionally followed by a line
/// terminator (LF, CR LF or CR); anything else after the block fails with
/// trailing_data. This is what a single-block query answer must look like.
Block decode_single_block(std::span<const std::uint8_t> data, std::size_t element_size = 1) noexcept;

/// Position after a ";" between two message units: steps over blanks, tabs, CR and LF,
/// one ";", and blanks and tabs after it. Returns pos unchanged when no ";" is there.
std::size_t skip_unit_separator(std::span<const std::uint8_t> data, std::size_t pos) noexcept;

/// "IEEE 488.2 block: announced length is larger than the data (1000 bytes announced,
/// 12 present)" and the like; "IEEE 488.2 block: no error" for a good block.
std::string describe(const Block& b);

// ---- typed payloads --------------------------------------------------------------

enum class ByteOrder { big, little };

/// Converts a payload into elements of T (std::int8_t, std::uint8_t, std::int16_t,
/// std::uint16_t, std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, float,
/// double; reals are IEEE 754). A payload that is not a multiple of sizeof(T) loses its
/// last partial element; decode the block with element_size sizeof(T) to refuse it.
template <class T>
std::vector<T> decode_elements(std::span<const std::uint8_t> payload, ByteOrder order);
/// The same appended to out (reserved first, never cleared), so that the caller's
/// storage of a large block is written once.
template <class T>
void append_elements(std::span<const std::uint8_t> payload, ByteOrder order, std::vector<T>& out);

/// One block of elements of T decoded from the start of data, with the block's
/// outcome (error, consumed, ...) beside the values.
template <class T>
struct TypedBlock {
    Block block;
    std::vector<T> values;
    bool ok() const noexcept { return block.ok(); }
};

template <class T>
TypedBlock<T> decode_typed_block(std::span<const std::uint8_t> data, ByteOrder order) {
    TypedBlock<T> r;
    r.block = decode_block(data, sizeof(T));
    if (r.block.ok()) r.values = decode_elements<T>(r.block.payload, order);
    return r;
}

inline TypedBlock<float> decode_real32_block(std::span<const std::uint8_t> data, ByteOrder order = ByteOrder::big) {
    return decode_typed_block<float>(data, order);
}
inline TypedBlock<double> decode_real64_block(std::span<const std::uint8_t> data, ByteOrder order = ByteOrder::big) {
    return decode_typed_block<double>(data, order);
}
inline TypedBlock<std::int32_t> decode_int32_block(std::span<const std::uint8_t> data,
                                                   ByteOrder order = ByteOrder::big) {
    return decode_typed_block<std::int32_t>(data, order);
}
inline TypedBlock<std::int64_t> decode_int64_block(std::span<const std::uint8_t> data,
                                                   ByteOrder order = ByteOrder::big) {
    return decode_typed_block<std::int64_t>(data, order);
}
inline TypedBlock<std::uint8_t> decode_byte_block(std::span<const std::uint8_t> data) {
    return decode_typed_block<std::uint8_t>(data, ByteOrder::big);
}

// ---- encoder ---------------------------------------------------------------------

/// Largest payload a definite block can announce (nine length digits).
inline constexpr std::size_t kMaxDefiniteLength = 999'999'999;

/// "#" + digit count + length + the length digits: "#3100" for 100 bytes, "#10" for
/// none. Throws std::length_error above kMaxDefiniteLength.
std::string block_header(std::size_t length);
/// Appends a definite block holding payload to out.
void append_block(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload);
void append_block(std::string& out, std::span<const std::uint8_t> payload);
/// A definite block holding payload.
std::vector<std::uint8_t> encode_block(std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> encode_block(std::string_view payload);

/// The bytes of values in the given order (the inverse of decode_elements).
template <class T>
std::vector<std::uint8_t> encode_elements(std::span<const T> values, ByteOrder order);

/// A definite block of values in the given order.
template <class T>
std::vector<std::uint8_t> encode_typed_block(std::span<const T> values, ByteOrder order) {
    return encode_block(encode_elements<T>(values, order));
}

/// The bytes of a text, for passing string literals to the decoder.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace zeta::ieee488
